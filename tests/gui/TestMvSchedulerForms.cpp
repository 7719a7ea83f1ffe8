// The scheduler's task list form and task form: the task form's checks and enabling rules, the
// rows in words, the time fields, new tasks, and Cancel undoing every change of the list.
#include "gui/MvSchedulerForms.h"
#include "gui/MvVComponents.h"
#include "gui/fSchedule.h"
#include "gui/fScheduler.h"

#include "scheduler/MvDialUp.h"
#include "scheduler/MvRASAPI.h"
#include "scheduler/MvScheduler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace mv;

namespace {

// A dial-up service that exists and has no connections.
class TAvailableRas final : public IMvRasApi {
public:
    // Reports the dial-up service as present, so TMvDialUp treats dial-up as available; every
    // lookup of an entry fails with not found and Dial cannot start.
    bool Available() const override { return true; }
    // Zero entries with a success code.
    int EnumEntries(std::vector<std::string>& names) override {
        names.clear();
        return 0;
    }
    int GetEntryProperties(const std::string&, TMvRasEntryProperties&) override {
        return RasErrorEntryNotFound;
    }
    int GetEntryDialParams(const std::string&, TMvRasDialParams&) override { return RasErrorEntryNotFound; }
    // An empty name with success: no connection is up.
    int EnumConnections(std::string& entryName) override {
        entryName.clear();
        return 0;
    }
    int Dial(const TMvRasDialParams&, TMvRasNotify, TMvRasHandle&) override { return RasErrorCannotStart; }
    int HangUp(TMvRasHandle) override { return 0; }
    int GetConnectStatus(TMvRasHandle, int&, int&) override { return RasErrorInvalidHandle; }
    std::string GetErrorString(int code) override { return RasErrorText(code); }
};

// Serialises object into a fresh stream and returns its bytes; two snapshots compare equal only
// when every saved field is the same, which is how the Cancel test proves nothing changed.
std::string Bytes(TMvPersistent& object) {
    TMvStream stream;
    object.SaveToStream(stream);
    return stream.Data;
}

// Looks a child up by object name; qFatal stops the whole run when the name is absent, so a
// renamed control fails at once instead of through a null pointer.
template <class T>
T* Find(QWidget& form, const char* name) {
    T* control = form.findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr)
        qFatal("no control %s", name);
    return control;
}

QLineEdit* Edit(QWidget& form, const char* name) {
    return Find<QLineEdit>(form, name);
}
QAbstractButton* Button(QWidget& form, const char* name) {
    return Find<QAbstractButton>(form, name);
}
// A box set as the user would, so the enabling rules follow.
void Tick(QWidget& form, const char* name, bool checked) {
    QAbstractButton* box = Button(form, name);
    // A click toggles the box and goes through the button's own click path, unlike setChecked;
    // clicking only on a mismatch ends at the asked state whatever the box showed before.
    if (box->isChecked() != checked)
        box->click();
}

using TChange = std::function<void(TMvVSchedule&)>;

// A periodic task from 08:00 to 18:00 every 30 minutes on the local net, changed as asked.
std::unique_ptr<TMvVSchedule> MakeTask(const TChange& change = {}) {
    // Times are milliseconds from midnight: 8 * 3600000 = 28800000 is 08:00, 18 * 3600000 =
    // 64800000 is 18:00, and 30 * 60000 = 1800000 is a 30-minute period.
    auto task = std::make_unique<TMvVSchedule>();
    task->Name = "Почта";
    task->TimeFrom = 8 * 3600000;
    task->TimeTo = 18 * 3600000;
    task->Period = 30 * 60000;
    task->UseRAS = false;
    task->UseRASConnection = false;
    task->RASConnection.clear();
    task->UseAnyRASConnection = true;
    // The change runs last, so it overrides any of the defaults set above.
    if (change)
        change(*task);
    return task;
}

// The source's literals are UTF-8, so Cyrillic texts are turned into QString with fromUtf8, not
// Latin-1.
QString Q(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace

// One scheduler component, its wrapper, a domain and a dial-up wrapper live for the whole run; the
// forms are built once and reused by every case, so each case reloads the form it uses.
class TestMvSchedulerForms : public QObject {
    Q_OBJECT

    QTemporaryDir FFolder;
    // The working folder is moved to a temporary one for the run and restored from this in
    // cleanupTestCase.
    QString FOldFolder;
    std::unique_ptr<QWidget> FParent;
    std::unique_ptr<TMvScheduler> FScheduler;
    std::unique_ptr<TMvVScheduler> FVScheduler;
    std::unique_ptr<TMvVDomain> FVDomain;
    std::unique_ptr<TMvVDialUp> FVDialUp;
    std::vector<TMvMessageBoxRequest> FBoxes;
    // What the message-box hook answers to a box that offers Yes; every other box gets Ok.
    QMessageBox::StandardButton FAnswer = QMessageBox::Yes;
    // Counts calls of the save hook, which reports success without writing anything.
    int FSaves = 0;
    // Each ShowModal takes the next step; a step fills the form and gives its result.
    std::deque<std::function<int(TMvVForm&)>> FSteps;

    // The list form that CreateSchedulerForms attached to the wrapper; initTestCase checks this
    // cast succeeds.
    TfrmScheduler& ListForm() { return *dynamic_cast<TfrmScheduler*>(FVScheduler->Form); }
    TfrmSchedule& TaskForm() { return *ListForm().TaskForm(); }
    QTreeWidget& List() { return *Find<QTreeWidget>(ListForm(), "livItems"); }

    // "ОК" pressed: the checks run, the result says whether the form closed.
    static int PressOK(TMvVForm& form) {
        form.accept();
        return form.result();
    }
    // Queues the next modal show: fill runs on the form, then either OK is pressed or Rejected is
    // returned without touching the form, as Cancel would. Steps run in queue order, so a step for
    // the list form may queue steps for the task forms it opens.
    void Then(std::function<void(TMvVForm&)> fill, bool ok) {
        FSteps.emplace_back([fill = std::move(fill), ok](TMvVForm& form) {
            fill(form);
            return ok ? PressOK(form) : int(QDialog::Rejected);
        });
    }

    // The task form shown with task, edited, then "ОК": the message it gave ("" when it closed).
    std::string CheckTask(const TMvVSchedule& task, const std::function<void(TfrmSchedule&)>& edit,
                          int* page) {
        // The single shared task form, reloaded from task so earlier cases leave nothing behind.
        TfrmSchedule& form = TaskForm();
        form.ItemToForm(task);
        edit(form);
        // Only boxes raised by this press of OK are counted.
        FBoxes.clear();
        const int result = PressOK(form);
        *page = form.Pages()->currentIndex();
        // Four outcomes: closed silently gives "", closed with a box and still open without
        // exactly one box give marker texts that match no expected message, and still open with
        // one box gives that box's text.
        if (result == QDialog::Accepted)
            return FBoxes.empty() ? std::string() : "closed with a message";
        return FBoxes.size() == 1 ? FBoxes.front().Text : "kept open without one message";
    }

private slots:
    void initTestCase() {
        QVERIFY(FFolder.isValid());
        FOldFolder = QDir::currentPath();
        QDir::setCurrent(FFolder.path());
        // Counts saves and reports success, so OK paths can be checked without a file being
        // written.
        SetSaveHook([this] {
            ++FSaves;
            return true;
        });
        SetMessageBoxHook([this](const TMvMessageBoxRequest& request) {
            FBoxes.push_back(request);
            // Only a box that offers Yes takes FAnswer, so delete confirmations follow the case's
            // choice.
            return request.Buttons.testFlag(QMessageBox::Yes) ? FAnswer : QMessageBox::Ok;
        });
        // Replaces ShowModal: each show pops and runs the next planned step and returns its
        // result. With no step left the run stops with qFatal, so an unplanned form cannot block
        // the test.
        SetModalHook([this](TMvVForm& form) {
            if (FSteps.empty())
                qFatal("a form was shown with no step left");
            auto step = std::move(FSteps.front());
            FSteps.pop_front();
            return step(form);
        });
        FScheduler = std::make_unique<TMvScheduler>();
        FVScheduler = std::make_unique<TMvVScheduler>(FScheduler.get(), nullptr);
        FVDomain = std::make_unique<TMvVDomain>(nullptr, nullptr);
        FVDialUp = std::make_unique<TMvVDialUp>(nullptr, nullptr);
        // Two dial-up entries: the combo box is expected to hold both, "Запасной" is matched
        // regardless of letter case, and "Провайдер" is the name new tasks take from the domain.
        FVDialUp->Entries.Add().Name = "Провайдер";
        FVDialUp->Entries.Add().Name = "Запасной";
        // The global pointers refer to the test's own objects; cleanupTestCase clears them before
        // those objects are destroyed.
        VScheduler = FVScheduler.get();
        VDomain = FVDomain.get();
        VDialUp = FVDialUp.get();
        FParent = std::make_unique<QWidget>();
        CreateSchedulerForms(FParent.get());
        QVERIFY(dynamic_cast<TfrmScheduler*>(VScheduler->Form) != nullptr);
    }

    // Per-test state is reset, so a leftover answer, save count or message from one case cannot
    // leak into the next.
    void init() {
        FBoxes.clear();
        FSteps.clear();
        FAnswer = QMessageBox::Yes;
        FSaves = 0;
    }

    // Every step a case planned must have been consumed by a shown form.
    void cleanup() { QVERIFY2(FSteps.empty(), "a planned form was never shown"); }

    // Globals are cleared first, DialUp included since EnablingRules sets it, then the parent
    // widget goes before the hooks are removed and the old folder is restored.
    void cleanupTestCase() {
        VScheduler = nullptr;
        VDomain = nullptr;
        VDialUp = nullptr;
        DialUp = nullptr;
        FParent.reset();
        SetModalHook({});
        SetMessageBoxHook({});
        SetSaveHook({});
        QDir::setCurrent(FOldFolder);
    }

    // TimeOf parses to milliseconds and TimeText shows hours and minutes: 07:30 is 7 * 3600000 +
    // 30 * 60000 = 27000000, 10:00:30 is 36000000 + 30000 = 36030000, and 23:59:59 is 86340000 +
    // 59000 = 86399000, each shown without seconds.
    void TimeFieldsConvertBothWays() {
        const struct {
            const char* text;
            int32_t ms;
            const char* shown;
        } cases[] = {
            {"00:00", 0, "00:00"},           {"07:30", 27000000, "07:30"},    {"7:30", 27000000, "07:30"},
            {"23:59", 86340000, "23:59"},    {"10:00:30", 36030000, "10:00"}, // seconds kept, not shown
            {"23:59:59", 86399000, "23:59"},
        };
        for (const auto& c : cases) {
            QCOMPARE(TimeOf(Q(c.text)), c.ms);
            QCOMPARE(TimeText(c.ms), Q(c.shown));
        }
        // Non-time text and an empty string both give -1.
        QCOMPARE(TimeOf(Q("утро")), -1);
        QCOMPARE(TimeOf(QString()), -1);
    }

    // A periodic task leaves several of these fields disabled, so each is enabled by hand before
    // typing.
    void TimeAndNumberFieldsDropOtherKeys() {
        TfrmSchedule& form = TaskForm();
        form.ItemToForm(*MakeTask());
        for (const char* name : {"edtAt", "edtFrom", "edtTo", "edtPeriod", "edtMsgWait"}) {
            QLineEdit* field = Edit(form, name);
            field->setEnabled(true);
            field->clear();
            // Letters are dropped and digits and colons kept: "1a2:3x4567" becomes "12:34" once
            // the five-character limit is reached.
            QTest::keyClicks(field, "1a2:3x4567");
            QCOMPARE(field->text(), Q("12:34")); // five characters at most
        }
        for (const char* name : {"edtMsgCount", "edtMsgSize"}) {
            QLineEdit* field = Edit(form, name);
            field->setEnabled(true);
            field->clear();
            // Colons and letters are dropped as well; of the digits 123456789 only the first six
            // fit.
            QTest::keyClicks(field, "1:2b3456789");
            QCOMPARE(field->text(), Q("123456"));
        }
    }

    // Each case starts from a fresh MakeTask, applies its edits and presses OK; the expected
    // message, page and focused field show which check fired first.
    void ChecksInOrderWithTheirMessages() {
        using F = TfrmSchedule;
        auto set = [](const char* name, const char* text) {
            return [=](F& f) { Edit(f, name)->setText(Q(text)); };
        };
        // Runs two edits in order, so a case can combine settings or show which of two faults is
        // reported.
        auto both = [](std::function<void(F&)> a, std::function<void(F&)> b) {
            return [=](F& f) {
                a(f);
                b(f);
            };
        };
        auto tick = [](const char* name, bool on) { return [=](F& f) { Tick(f, name, on); }; };
        // Switches to a single run and types its start time into edtAt.
        auto once = [](const char* at) {
            return [=](F& f) {
                Button(f, "rbtOnce")->click();
                Edit(f, "edtAt")->setText(Q(at));
            };
        };
        auto window = [](const char* from, const char* to, const char* period) {
            return [=](F& f) {
                Edit(f, "edtFrom")->setText(Q(from));
                Edit(f, "edtTo")->setText(Q(to));
                Edit(f, "edtPeriod")->setText(Q(period));
            };
        };
        // Ticks the around-the-clock box and puts junk into edtFrom, showing the start field is
        // not read then.
        auto allDay = [](const char* period) {
            return [=](F& f) {
                Tick(f, "chbAllDay", true);
                Edit(f, "edtFrom")->setText(Q("xx")); // not looked at around the clock
                Edit(f, "edtPeriod")->setText(Q(period));
            };
        };
        auto noDays = [](F& f) {
            for (const char* day : {"chbMonday", "chbTuesday", "chbWednesday", "chbThursday", "chbFriday",
                                    "chbSaturday", "chbSunday"})
                Tick(f, day, false);
        };
        // DialUp is null in this test, so rbtUseRAS is disabled and a click would be ignored;
        // setChecked plus UpdateControls sets the choice and lets the named-connection box follow.
        // An entry of -1 leaves no connection selected.
        auto ras = [](bool named, int entry) {
            return [=](F& f) {
                Tick(f, "chbOwnConnectSettings", true);
                Find<QRadioButton>(f, "rbtUseRAS")->setChecked(true); // disabled without dial-up
                f.UpdateControls();
                Tick(f, "chbRASConnection", named);
                Find<QComboBox>(f, "cobRASConnection")->setCurrentIndex(entry);
            };
        };
        // A bad time's message is this prefix, the typed text and a full stop; an empty period
        // gives the prefix followed by "." alone.
        const char* badTime = "Некорректное значение времени: ";
        // Pages are 0 for the general settings, 1 for the conditions and 2 for the connection;
        // focus is the field that must hold the keyboard focus after the message, empty when the
        // form closes.
        const struct {
            const char* name;
            std::function<void(F&)> edit;
            std::string message; // empty: the form closes
            int page;
            const char* focus; // the field that takes the focus
        } cases[] = {
            {"valid task", [](F&) {}, "", 0, ""},
            {"no name", set("edtName", ""), "Не указано имя.", 0, "edtName"},
            {"no name comes first", both(set("edtName", ""), window("25:00", "1", "x")), "Не указано имя.", 0,
             "edtName"},
            {"once at a valid time", once("07:30"), "", 0, ""},
            {"once with seconds", once("7:30"), "", 0, ""},
            {"once at 24:00", once("24:00"), std::string(badTime) + "24:00.", 0, "edtAt"},
            {"once ignores a bad period", both(once("07:30"), set("edtPeriod", "99:99")), "", 0, ""},
            {"bad start", window("8:0", "18:00", "00:30"), std::string(badTime) + "8:0.", 0, "edtFrom"},
            {"bad end", window("08:00", "18:60", "00:30"), std::string(badTime) + "18:60.", 0, "edtTo"},
            {"start after end", window("10:00", "09:00", "01:00"),
             "Время начала должно быть меньше времени окончания.", 0, "edtFrom"},
            {"start equals end", window("10:00", "10:00", "00:00"),
             "Время начала должно быть меньше времени окончания.", 0, "edtFrom"},
            {"period equal to the window", window("10:00", "11:00", "01:00"), "", 0, ""},
            {"period longer than the window", window("10:00", "11:00", "01:01"),
             "Период должен быть меньше интервала выполнения.", 0, "edtPeriod"},
            {"empty period", window("10:00", "11:00", ""), std::string(badTime) + ".", 0, "edtPeriod"},
            {"zero period", window("10:00", "11:00", "00:00"), "Период должен быть > 0.", 0, "edtPeriod"},
            {"around the clock, zero period", allDay("00:00"), "Период должен быть > 0.", 0, "edtPeriod"},
            {"around the clock, long period", allDay("23:59"), "", 0, ""},
            {"no count", both(tick("chbMsgCount", true), set("edtMsgCount", "0")),
             "Количество должно быть > 0.", 1, "edtMsgCount"},
            {"count", both(tick("chbMsgCount", true), set("edtMsgCount", "5")), "", 0, ""},
            {"no size", both(tick("chbMsgSize", true), set("edtMsgSize", "")), "Количество должно быть > 0.",
             1, "edtMsgSize"},
            {"bad wait", both(tick("chbMsgWait", true), set("edtMsgWait", "1:75")),
             std::string(badTime) + "1:75.", 1, "edtMsgWait"},
            {"zero wait", both(tick("chbMsgWait", true), set("edtMsgWait", "00:00")),
             "Период должен быть > 0.", 1, "edtMsgWait"},
            {"no flag file", tick("chbFlagFile", true), "Не указано имя файла.", 1, "edtFlagFile"},
            {"flag file before the wait",
             both(tick("chbFlagFile", true), both(tick("chbMsgWait", true), set("edtMsgWait", "00:00"))),
             "Не указано имя файла.", 1, "edtFlagFile"},
            {"unchecked conditions are not looked at",
             both(set("edtMsgCount", "0"), both(set("edtMsgWait", "x"), set("edtFlagFile", ""))), "", 0, ""},
            {"no day", noDays, "Не указаны дни выполнения.", 0, "chbMonday"},
            {"dial-up without an entry", ras(true, -1), "Не указано соединение.", 2, "cobRASConnection"},
            {"dial-up with an entry", ras(true, 1), "", 2, ""},
            {"dial-up, any connection", ras(false, -1), "", 2, ""},
            {"no entry but the domain's settings", both(ras(true, -1), tick("chbOwnConnectSettings", false)),
             "", 0, ""},
        };
        for (const auto& c : cases) {
            int page = -1;
            const std::string message = CheckTask(*MakeTask(), c.edit, &page);
            QVERIFY2(message == c.message, (std::string(c.name) + ": " + message).c_str());
            // Page, focus and box are checked only when a message is expected, since Find on an
            // empty name would stop the run.
            if (!c.message.empty()) {
                QVERIFY2(page == c.page, c.name);
                QVERIFY2(TaskForm().focusWidget() == Find<QWidget>(TaskForm(), c.focus), c.name);
                // The caption is "Свойства: " followed by the name MakeTask gives.
                QCOMPARE(Q(FBoxes.front().Caption.c_str()), Q("Свойства: Почта"));
                QCOMPARE(FBoxes.front().Icon, TMvBoxIcon::Warning);
            }
        }
    }

    // Each case clicks through the task form and reads the enabled state of the watched controls;
    // the expected string lines up with watched letter by letter, so "once" giving
    // 1000000000000000 means only edtAt is enabled.
    void EnablingRules() {
        using F = TfrmSchedule;
        const std::vector<const char*> watched = {"edtAt",
                                                  "lblFrom",
                                                  "edtFrom",
                                                  "lblTo",
                                                  "edtTo",
                                                  "chbAllDay",
                                                  "lblPeriod",
                                                  "edtPeriod",
                                                  "edtMsgCount",
                                                  "edtMsgSize",
                                                  "edtMsgWait",
                                                  "edtFlagFile",
                                                  "chbDeleteFlagFile",
                                                  "chbRASConnection",
                                                  "cobRASConnection",
                                                  "chbUseAnyRASConnection"};
        // Each case starts from a periodic 08:00-18:00 task without conditions on the local net;
        // the expected string has one letter per watched control: 1 enabled, 0 disabled.
        const struct {
            const char* name;
            std::function<void(F&)> clicks;
            const char* enabled;
        } cases[] = {
            {"periodic window", [](F&) {}, "0111111100000000"},
            {"once", [](F& f) { Button(f, "rbtOnce")->click(); }, "1000000000000000"},
            {"around the clock", [](F& f) { Button(f, "chbAllDay")->click(); }, "0000011100000000"},
            {"back to a window",
             [](F& f) {
                 Button(f, "rbtOnce")->click();
                 Button(f, "rbtPeriodic")->click();
             },
             "0111111100000000"},
            {"count", [](F& f) { Button(f, "chbMsgCount")->click(); }, "0111111110000000"},
            {"size", [](F& f) { Button(f, "chbMsgSize")->click(); }, "0111111101000000"},
            {"wait", [](F& f) { Button(f, "chbMsgWait")->click(); }, "0111111100100000"},
            {"flag file", [](F& f) { Button(f, "chbFlagFile")->click(); }, "0111111100011000"},
            {"dial-up, any connection", [](F& f) { Button(f, "rbtUseRAS")->click(); }, "0111111100000100"},
            {"dial-up, named and any",
             [](F& f) {
                 Button(f, "rbtUseRAS")->click();
                 Button(f, "chbRASConnection")->click();
             },
             "0111111100000111"},
            {"dial-up, named only",
             [](F& f) {
                 Button(f, "rbtUseRAS")->click();
                 Button(f, "chbRASConnection")->click();
                 Button(f, "chbUseAnyRASConnection")->click();
             },
             "0111111100000011"},
            {"local net again",
             [](F& f) {
                 Button(f, "rbtUseRAS")->click();
                 Button(f, "chbRASConnection")->click();
                 Button(f, "rbtUseLocalNet")->click();
             },
             "0111111100000000"},
        };
        // A dial-up object over the fake service, installed only for this test; the unique_ptr
        // frees it when the test ends.
        auto dialUp = std::make_unique<TMvDialUp>(std::make_unique<TAvailableRas>());
        DialUp = dialUp.get(); // the connection radio buttons take clicks only with dial-up
        // Own connection settings make the connection controls live, so the dial-up cases can
        // change them.
        const auto task = MakeTask([](TMvVSchedule& t) { t.OwnConnectSettings = true; });
        for (const auto& c : cases) {
            // The form is reloaded for each case, so clicks of an earlier case do not add up.
            TaskForm().ItemToForm(*task);
            c.clicks(TaskForm());
            std::string states;
            for (const char* name : watched)
                states += Find<QWidget>(TaskForm(), name)->isEnabled() ? '1' : '0';
            QVERIFY2(states == c.enabled, (std::string(c.name) + ": " + states).c_str());
        }
        // Cleared so the following tests run without dial-up, as their disabled connection buttons
        // expect.
        DialUp = nullptr;
    }

    // Tab 2, the connection page, is shown only while the own-settings box is checked.
    void ConnectionPageAndDialUpChoice() {
        TfrmSchedule& form = TaskForm();
        QTabWidget& pages = *form.Pages();
        const auto made = MakeTask();
        TMvVSchedule& task = *made;
        form.ItemToForm(task);
        QVERIFY(!pages.isTabVisible(2));
        Button(form, "chbOwnConnectSettings")->click();
        QVERIFY(pages.isTabVisible(2));
        Button(form, "chbOwnConnectSettings")->click();
        QVERIFY(!pages.isTabVisible(2));

        // Without dial-up the choice is shown but cannot be changed.
        task.UseRAS = true;
        task.UseRASConnection = true;
        task.RASConnection = "запасной"; // letter case ignored
        task.UseAnyRASConnection = false;
        form.ItemToForm(task);
        QVERIFY(Button(form, "rbtUseRAS")->isChecked());
        // DialUp is null here, so both connection radio buttons are disabled even though the
        // task's choice is shown.
        QVERIFY(!Button(form, "rbtUseRAS")->isEnabled() && !Button(form, "rbtUseLocalNet")->isEnabled());
        auto* entries = Find<QComboBox>(form, "cobRASConnection");
        // The two entries come from the dial-up wrapper set up in initTestCase.
        QCOMPARE(entries->count(), 2);
        QCOMPARE(entries->currentText(), Q("Запасной"));
        QVERIFY(!Button(form, "chbUseAnyRASConnection")->isChecked());
        task.RASConnection = "Другой";
        form.ItemToForm(task);
        // A name not among the entries selects nothing, leaving index -1.
        QCOMPARE(entries->currentIndex(), -1);

        // Both boxes clear would leave both disabled: the any-connection box is shown checked.
        task.UseRASConnection = false;
        form.ItemToForm(task);
        QVERIFY(Button(form, "chbUseAnyRASConnection")->isChecked());
        // Showing the any-connection box checked leaves the named-connection box enabled as well.
        QVERIFY(Button(form, "chbRASConnection")->isEnabled());
    }

    void FormRoundTrip() {
        TfrmSchedule& form = TaskForm();
        const auto made = MakeTask();
        TMvVSchedule& task = *made;

        // A task around the clock, its box cleared: the fields show the whole day.
        task.TimeFrom = 0;
        task.TimeTo = EndOfDay;
        task.Period = 3600000;
        form.ItemToForm(task);
        QVERIFY(Button(form, "rbtPeriodic")->isChecked() && Button(form, "chbAllDay")->isChecked());
        Button(form, "chbAllDay")->click();
        QCOMPARE(Edit(form, "edtFrom")->text(), Q("00:00"));
        QCOMPARE(Edit(form, "edtTo")->text(), Q("23:59"));
        // OK must pass its checks before FormToItem is called; the same order is kept below.
        QCOMPARE(PressOK(form), int(QDialog::Accepted));
        form.FormToItem(task);
        QCOMPARE(task.TimeFrom, 0);
        QCOMPARE(task.TimeTo, 86340000);
        QCOMPARE(task.Period, 3600000);

        // Once at 07:30, receive only, conditions, weekend off, own dial-up settings.
        form.ItemToForm(task);
        QCOMPARE(form.windowTitle(), Q("Свойства: Почта"));
        QCOMPARE(Find<QLabel>(form, "lblTitle")->text(), Q("Почта"));
        Edit(form, "edtName")->setText(Q("Утро"));
        // Index 2 of cobTask stores receive only, as the later checks show; index 1 stores send
        // only.
        Find<QComboBox>(form, "cobTask")->setCurrentIndex(2);
        Button(form, "rbtOnce")->click();
        Edit(form, "edtAt")->setText(Q("07:30"));
        Tick(form, "chbMsgCount", true);
        Edit(form, "edtMsgCount")->setText(Q("12"));
        Tick(form, "chbMsgWait", true);
        Edit(form, "edtMsgWait")->setText(Q("1:05"));
        Tick(form, "chbFlagFile", true);
        Edit(form, "edtFlagFile")->setText(Q("/tmp/флаг*"));
        Tick(form, "chbDeleteFlagFile", false);
        Tick(form, "chbSaturday", false);
        Tick(form, "chbSunday", false);
        Tick(form, "chbEnabled", false);
        QCOMPARE(PressOK(form), int(QDialog::Accepted));
        form.FormToItem(task);
        QCOMPARE(Q(task.Name.c_str()), Q("Утро"));
        QVERIFY(!task.Send && task.Receive && !task.Enabled);
        // A single run stores the same start and end, 27000000 for 07:30, and a period of 0.
        QCOMPARE(task.TimeFrom, 27000000);
        QCOMPARE(task.TimeTo, 27000000);
        QCOMPARE(task.Period, 0);
        QCOMPARE(task.MsgCount, 12);
        // The size box was never ticked, so its value stays 0.
        QCOMPARE(task.MsgSize, 0);
        // 1:05 is 3600000 + 5 * 60000 = 3900000 ms.
        QCOMPARE(task.MsgWait, 3900000);
        QCOMPARE(Q(task.FlagFile.c_str()), Q("/tmp/флаг*"));
        QVERIFY(!task.DeleteFlagFile);
        // Days run Monday to Sunday, so clearing Saturday and Sunday leaves the last two false.
        QVERIFY((task.Days == std::array<bool, 7>{true, true, true, true, true, false, false}));

        // Shown again: the conditions' boxes follow the values; cleared boxes store nothing.
        form.ItemToForm(task);
        QVERIFY(Button(form, "rbtOnce")->isChecked());
        QCOMPARE(Edit(form, "edtAt")->text(), Q("07:30"));
        QCOMPARE(Edit(form, "edtMsgWait")->text(), Q("01:05"));
        QVERIFY(Button(form, "chbMsgCount")->isChecked() && !Button(form, "chbMsgSize")->isChecked());
        QCOMPARE(Find<QComboBox>(form, "cobTask")->currentIndex(), 2);
        Tick(form, "chbMsgCount", false);
        Tick(form, "chbMsgWait", false);
        Tick(form, "chbFlagFile", false);
        Find<QComboBox>(form, "cobTask")->setCurrentIndex(1);
        QCOMPARE(PressOK(form), int(QDialog::Accepted));
        form.FormToItem(task);
        QVERIFY(task.Send && !task.Receive);
        QCOMPARE(task.MsgCount, 0);
        QCOMPARE(task.MsgWait, 0);
        QVERIFY(task.FlagFile.empty());
    }

    // Each case builds a task, turns it into one list row and compares every column's text; make
    // sets the window and with chains a second change after it.
    void RowsInWords() {
        auto make = [](int32_t from, int32_t to, int32_t period) -> TChange {
            return [=](TMvVSchedule& task) {
                task.TimeFrom = from;
                task.TimeTo = to;
                task.Period = period;
            };
        };
        auto with = [](TChange first, TChange then) -> TChange {
            return [=](TMvVSchedule& task) {
                first(task);
                then(task);
            };
        };
        // One hour in milliseconds, the unit of every time field.
        const int32_t h = 3600000;
        const struct {
            const char* name;
            TChange task;
            std::vector<const char*> texts; // every column, "Имя" first
        } cases[] = {
            {"periodic",
             make(8 * h, 18 * h, h / 2),
             {"Почта", "Отпр./прием", "08:00-18:00", "00:30", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет",
              "<стандартное>"}},
            {"once",
             make(27000000, 27000000, 0),
             {"Почта", "Отпр./прием", "07:30", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет", "<стандартное>"}},
            {"once keeps no period",
             make(27000000, 27000000, h),
             {"Почта", "Отпр./прием", "07:30", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет", "<стандартное>"}},
            {"around the clock",
             make(0, EndOfDay, h),
             {"Почта", "Отпр./прием", "24 ч.", "01:00", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет",
              "<стандартное>"}},
            {"whole day to 23:59",
             make(0, 86340000, h),
             {"Почта", "Отпр./прием", "00:00-23:59", "01:00", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет",
              "<стандартное>"}},
            {"seconds not shown",
             make(36030000, 36030000, 0),
             {"Почта", "Отпр./прием", "10:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет", "<стандартное>"}},
            {"zero period",
             make(8 * h, 9 * h, 0),
             {"Почта", "Отпр./прием", "08:00-09:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет",
              "<стандартное>"}},
            {"send only, some days",
             with(make(8 * h, 8 * h, 0),
                  [](TMvVSchedule& t) {
                      t.Receive = false;
                      t.Days = {true, false, true, false, false, false, true};
                  }),
             {"Почта", "Отправка", "08:00", "", "Пн, Ср, Вс", "Нет", "<стандартное>"}},
            {"receive only, no day",
             with(make(8 * h, 8 * h, 0),
                  [](TMvVSchedule& t) {
                      t.Send = false;
                      t.Days = {};
                  }),
             {"Почта", "Прием", "08:00", "", "", "Нет", "<стандартное>"}},
            {"flag file only",
             with(make(8 * h, 8 * h, 0), [](TMvVSchedule& t) { t.FlagFile = "/tmp/go"; }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Да", "<стандартное>"}},
            {"count only",
             with(make(8 * h, 8 * h, 0), [](TMvVSchedule& t) { t.MsgCount = 1; }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Да", "<стандартное>"}},
            {"size only",
             with(make(8 * h, 8 * h, 0), [](TMvVSchedule& t) { t.MsgSize = 1; }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Да", "<стандартное>"}},
            {"wait only",
             with(make(8 * h, 8 * h, 0), [](TMvVSchedule& t) { t.MsgWait = 60000; }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Да", "<стандартное>"}},
            {"own: local net",
             with(make(8 * h, 8 * h, 0), [](TMvVSchedule& t) { t.OwnConnectSettings = true; }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет", "Локальная сеть"}},
            {"own: entry or any",
             with(make(8 * h, 8 * h, 0),
                  [](TMvVSchedule& t) {
                      t.OwnConnectSettings = t.UseRAS = t.UseRASConnection = t.UseAnyRASConnection = true;
                      t.RASConnection = "Провайдер";
                  }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет",
              "Провайдер или установленное"}},
            {"own: entry only",
             with(make(8 * h, 8 * h, 0),
                  [](TMvVSchedule& t) {
                      t.OwnConnectSettings = t.UseRAS = t.UseRASConnection = true;
                      t.UseAnyRASConnection = false;
                      t.RASConnection = "Провайдер";
                  }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет", "Провайдер"}},
            {"own: established",
             with(make(8 * h, 8 * h, 0), [](TMvVSchedule& t) { t.OwnConnectSettings = t.UseRAS = true; }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет",
              "Установленное соединение"}},
            {"not own: dial-up ignored",
             with(make(8 * h, 8 * h, 0),
                  [](TMvVSchedule& t) {
                      t.UseRAS = true;
                      t.RASConnection = "Провайдер";
                  }),
             {"Почта", "Отпр./прием", "08:00", "", "Пн, Вт, Ср, Чт, Пт, Сб, Вс", "Нет", "<стандартное>"}},
        };
        // A fresh row per case, so no text from an earlier case can remain.
        for (const auto& c : cases) {
            QTreeWidgetItem row;
            ItemToListItem(*MakeTask(c.task), row);
            QCOMPARE(row.columnCount(), int(c.texts.size()));
            for (int column = 0; column < row.columnCount(); ++column)
                QVERIFY2(row.text(column) == Q(c.texts[size_t(column)]),
                         (std::string(c.name) + ": " + row.text(column).toStdString()).c_str());
        }

        // A disabled task is greyed; enabled again, it is not.
        QTreeWidgetItem row;
        const auto task = MakeTask([](TMvVSchedule& t) { t.Enabled = false; });
        ItemToListItem(*task, row);
        // A disabled task sets a foreground colour on its columns; filling the same row again for
        // an enabled task removes it, so ItemToListItem also clears what it set before.
        QVERIFY(row.data(colName, Qt::ForegroundRole).isValid());
        QVERIFY(row.data(colConnection, Qt::ForegroundRole).isValid());
        task->Enabled = true;
        ItemToListItem(*task, row);
        QVERIFY(!row.data(colName, Qt::ForegroundRole).isValid());
    }

    // With two tasks in the list, the new one is named "Задание 3"; its dial-up settings follow
    // the domain's, set just below.
    void NewTaskHasItsDefaults() {
        FVScheduler->Tasks.Clear();
        FVScheduler->Tasks.Add().Name = "Первое";
        FVScheduler->Tasks.Add().Name = "Второе";
        FVDomain->UseDialUp = true;
        FVDomain->DialNamed = true;
        FVDomain->ConnectionName = "Провайдер";
        FVDomain->UseAnyConnection = false;
        ListForm().ObjectToForm(*FVScheduler);
        QCOMPARE(List().topLevelItemCount(), 2);
        // Nothing is selected yet, so edit and delete are disabled.
        QVERIFY(!Button(ListForm(), "btnEdit")->isEnabled() && !Button(ListForm(), "btnDelete")->isEnabled());

        // This step checks the form as the new task is first shown, then presses OK; a period of
        // 00:01 is 60000 ms.
        Then(
            [](TMvVForm& form) {
                QCOMPARE(form.windowTitle(), Q("Свойства: Задание 3"));
                QCOMPARE(Edit(form, "edtName")->text(), Q("Задание 3"));
                QCOMPARE(Find<QComboBox>(form, "cobTask")->currentIndex(), 0);
                QVERIFY(Button(form, "rbtPeriodic")->isChecked() && Button(form, "chbAllDay")->isChecked());
                QCOMPARE(Edit(form, "edtPeriod")->text(), Q("00:01"));
                QVERIFY(Button(form, "chbMonday")->isChecked() && Button(form, "chbSunday")->isChecked());
                QVERIFY(Button(form, "chbEnabled")->isChecked() &&
                        !Button(form, "chbOwnConnectSettings")->isChecked());
                QVERIFY(!Button(form, "chbMsgCount")->isChecked() &&
                        !Button(form, "chbFlagFile")->isChecked());
                QVERIFY(Button(form, "chbDeleteFlagFile")->isChecked());
                QVERIFY(Button(form, "rbtUseRAS")->isChecked());
                QCOMPARE(Find<QComboBox>(form, "cobRASConnection")->currentText(), Q("Провайдер"));
            },
            true);
        // The click shows the task form modally, which runs the step queued above.
        Button(ListForm(), "btnAdd")->click();
        QCOMPARE(FVScheduler->Tasks.Count(), size_t(3));
        const TMvVSchedule& added = FVScheduler->Tasks.Items(2);
        QCOMPARE(Q(added.Name.c_str()), Q("Задание 3"));
        QVERIFY(added.Enabled && added.Send && added.Receive && added.DeleteFlagFile &&
                !added.OwnConnectSettings);
        QCOMPARE(added.TimeFrom, 0);
        QCOMPARE(added.TimeTo, EndOfDay);
        QCOMPARE(added.Period, 60000);
        QVERIFY(added.MsgCount == 0 && added.MsgSize == 0 && added.MsgWait == 0 && added.FlagFile.empty());
        QVERIFY((added.Days == std::array<bool, 7>{true, true, true, true, true, true, true}));
        QVERIFY(added.UseRAS && added.UseRASConnection && !added.UseAnyRASConnection);
        QCOMPARE(Q(added.RASConnection.c_str()), Q("Провайдер"));
        // New tasks are edited in the single shared task form.
        QCOMPARE(added.Form, static_cast<TMvVForm*>(&TaskForm()));
        QCOMPARE(List().topLevelItemCount(), 3);
        // The new row is selected, which enables edit and delete.
        QVERIFY(List().topLevelItem(2)->isSelected());
        QCOMPARE(List().topLevelItem(2)->text(colTime), Q("24 ч."));
        QVERIFY(Button(ListForm(), "btnEdit")->isEnabled() && Button(ListForm(), "btnDelete")->isEnabled());

        // A new task cancelled is never added.
        Then([](TMvVForm&) {}, false);
        Button(ListForm(), "btnAdd")->click();
        QCOMPARE(FVScheduler->Tasks.Count(), size_t(3));
        QCOMPARE(List().topLevelItemCount(), 3);
        // One that fails a check stays out as well.
        Then([](TMvVForm& form) { Edit(form, "edtName")->clear(); }, true);
        Button(ListForm(), "btnAdd")->click();
        QCOMPARE(FVScheduler->Tasks.Count(), size_t(3));
        // The domain is set back so later tests see it without dial-up.
        FVDomain->UseDialUp = false;
        FVDomain->DialNamed = false;
        FVDomain->ConnectionName.clear();
        FVDomain->UseAnyConnection = true;
    }

    void DoubleClickEditsAndDeleteAsks() {
        FVScheduler->Tasks.Clear();
        FVScheduler->Tasks.Add().Name = "Первое";
        FVScheduler->Tasks.Add().Name = "Второе";
        ListForm().ObjectToForm(*FVScheduler);
        QTreeWidgetItem* second = List().topLevelItem(1);
        second->setSelected(true);
        Then([](TMvVForm& form) { Edit(form, "edtName")->setText(Q("Ночное")); }, true);
        // Emitting the signal acts as a double click on the second row, opening it for editing.
        emit List().itemDoubleClicked(second, 0);
        QCOMPARE(Q(FVScheduler->Tasks.Items(1).Name.c_str()), Q("Ночное"));
        QCOMPARE(List().topLevelItem(1)->text(colName), Q("Ночное"));

        // With No as the answer the task stays; the box names the selected task.
        FAnswer = QMessageBox::No;
        Button(ListForm(), "btnDelete")->click();
        QCOMPARE(FBoxes.size(), size_t(1));
        QCOMPARE(Q(FBoxes[0].Caption.c_str()), Q("Подтверждение"));
        QCOMPARE(Q(FBoxes[0].Text.c_str()), Q("Удалить задание 'Ночное'?"));
        QCOMPARE(FBoxes[0].Icon, TMvBoxIcon::Question);
        QCOMPARE(FVScheduler->Tasks.Count(), size_t(2));

        FAnswer = QMessageBox::Yes;
        // Deleting with the first row current removes "Первое" and leaves only the renamed task.
        List().setCurrentItem(List().topLevelItem(0));
        Button(ListForm(), "btnDelete")->click();
        QCOMPARE(FVScheduler->Tasks.Count(), size_t(1));
        QCOMPARE(Q(FVScheduler->Tasks.Items(0).Name.c_str()), Q("Ночное"));
        QCOMPARE(List().topLevelItemCount(), 1);
        QCOMPARE(List().topLevelItem(0)->text(colName), Q("Ночное"));
    }

    // FScheduler is the component and FVScheduler its wrapper; ReadComponent copies the component
    // into the wrapper, and byte snapshots of both are taken before editing.
    void CancelUndoesAddEditAndDelete() {
        FScheduler->Tasks.Clear();
        for (const char* name : {"Утро", "День", "Вечер"}) {
            TMvSchedule& task = FScheduler->Tasks.Add();
            task.Name = name;
            task.Period = 600000;
        }
        FScheduler->Enabled = true;
        FVScheduler->ReadComponent();
        const std::string wrapperBefore = Bytes(*FVScheduler);
        const std::string componentBefore = Bytes(*FScheduler);

        // The outer step runs inside the list form and queues nested steps for the task forms it
        // opens; it returns Rejected, as Cancel on the list would.
        Then(
            [this](TMvVForm&) {
                QCOMPARE(List().topLevelItemCount(), 3);
                Then([](TMvVForm&) {}, true); // add
                Button(ListForm(), "btnAdd")->click();
                List().setCurrentItem(List().topLevelItem(1));
                Then([](TMvVForm& form) { Edit(form, "edtPeriod")->setText(Q("00:05")); }, true); // edit
                Button(ListForm(), "btnEdit")->click();
                List().setCurrentItem(List().topLevelItem(0));
                // Four tasks after the add, one deleted, leaves three; "День" is first after
                // "Утро" goes, with 00:05 stored as 300000.
                Button(ListForm(), "btnDelete")->click(); // delete
                Tick(ListForm(), "chbEnabled", false);
                QCOMPARE(FVScheduler->Tasks.Count(), size_t(3));
                QCOMPARE(FVScheduler->Tasks.Items(0).Period, 300000);
            },
            false);
        // Cancel makes Edit return false; both snapshots match and no save happened.
        QVERIFY(!FVScheduler->Edit(true));
        QVERIFY(Bytes(*FVScheduler) == wrapperBefore);
        QVERIFY(Bytes(*FScheduler) == componentBefore);
        QCOMPARE(FSaves, 0);

        // Cancel in the task form alone leaves the task as it was.
        ListForm().ObjectToForm(*FVScheduler);
        List().setCurrentItem(List().topLevelItem(2));
        // Cancel in the task form alone leaves the third task's name as it was.
        Then([](TMvVForm& form) { Edit(form, "edtName")->setText(Q("Иное")); }, false);
        Button(ListForm(), "btnEdit")->click();
        QVERIFY(Bytes(*FVScheduler) == wrapperBefore);
        QCOMPARE(List().topLevelItem(2)->text(colName), Q("Вечер"));
    }

    void OKWritesTheComponent() {
        FScheduler->Tasks.Clear();
        FScheduler->Tasks.Add().Name = "Утро";
        FScheduler->Enabled = true;
        FVScheduler->ReadComponent();
        Then(
            [this](TMvVForm& form) {
                QCOMPARE(form.windowTitle(), Q("Свойства: Планировщик"));
                QCOMPARE(Find<QLabel>(form, "lblTitle")->text(), Q("Планировщик"));
                Then(
                    [](TMvVForm& task) {
                        Edit(task, "edtName")->setText(Q("Ночь"));
                        Button(task, "rbtOnce")->click();
                        Edit(task, "edtAt")->setText(Q("23:15"));
                    },
                    true);
                Button(ListForm(), "btnAdd")->click();
                Tick(ListForm(), "chbEnabled", false);
            },
            true);
        // OK on the list form makes Edit return true, calls the save hook once and writes the
        // changes into the component.
        QVERIFY(FVScheduler->Edit(true));
        QCOMPARE(FSaves, 1);
        QVERIFY(!FScheduler->Enabled);
        QCOMPARE(FScheduler->Tasks.Count(), size_t(2));
        const TMvSchedule& added = FScheduler->Tasks.Items(1);
        QCOMPARE(Q(added.Name.c_str()), Q("Ночь"));
        // 23:15 is 23 * 3600000 + 15 * 60000 = 83700000 ms.
        QCOMPARE(added.TimeFrom, 23 * 3600000 + 15 * 60000);
        QCOMPARE(added.TimeTo, added.TimeFrom);
        QCOMPARE(added.Period, 0);
    }

    // Pictures of the two forms for a person to look at, when asked for.
    void Screenshots() {
        // Runs only when MV_SCREENSHOT_DIR is set; otherwise the test passes without doing
        // anything.
        const QByteArray folder = qgetenv("MV_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        FVScheduler->Tasks.Clear();
        const TChange second = [](TMvVSchedule& t) {
            t.Name = "Задание 2";
            t.TimeFrom = t.TimeTo = 27000000;
            t.Days = {true, false, true, false, true, false, false};
            t.FlagFile = "/tmp/go";
            t.OwnConnectSettings = t.UseRAS = t.UseRASConnection = true;
            t.RASConnection = "Провайдер";
            t.Enabled = false;
        };
        // Each task is built by MakeTask, saved into a stream and loaded into a new list entry;
        // Seek(0) moves back to the start before the read.
        for (const TChange& change : {TChange{}, second}) {
            TMvStream copy;
            MakeTask(change)->SaveToStream(copy);
            copy.Seek(0);
            FVScheduler->Tasks.Add().LoadFromStream(copy);
        }
        ListForm().ObjectToForm(*FVScheduler);
        ListForm().show();
        QVERIFY(ListForm().grab().save(QString::fromUtf8(folder) + "/fScheduler.png"));
        ListForm().hide();
        TaskForm().ItemToForm(*MakeTask(second));
        TaskForm().show();
        // One picture per page of the task form: general, conditions, connection.
        for (int page = 0; page < 3; ++page) {
            TaskForm().Pages()->setCurrentIndex(page);
            QVERIFY(TaskForm().grab().save(QString::fromUtf8(folder) + "/fSchedule" + QString::number(page) +
                                           ".png"));
        }
        TaskForm().hide();
    }
};

// QTEST_MAIN creates the application object that the widgets need.
QTEST_MAIN(TestMvSchedulerForms)
#include "TestMvSchedulerForms.moc"
