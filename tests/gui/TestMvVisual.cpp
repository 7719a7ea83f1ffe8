// The window's framework: editing on a copy (cancel leaves no trace, "ОК" writes and saves, a
// failing form leaves the wrapper as it was), the field check, greying controls, help pages, the
// folder picker, the tray icon and the shared images.
#include "gui/MvVisual.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>
#include <string>
#include <vector>

namespace mv {
namespace {

// ---- A small component with a list, and its wrappers.

class TTestItem : public TMvCollectionItem {
public:
    // Ids and operations match TVTestItem, so the records of an item and of its wrapper can be
    // compared byte for byte.
    void Describe(TMvFiler& filer) override {
        filer.PropString(1, Name);
        filer.PropBoolean(2, Enabled);
        filer.PropString(3, Value);
    }
    std::string Value;
};

// Stands in for a real component: a text, a number and a list.
class TTestComponent : public TMvComponent {
public:
    void Describe(TMvFiler& filer) override {
        filer.PropString(1, Text);
        filer.PropInteger(2, Number);
        filer.PropCollection(3, &Items);
    }
    // Counts loads so the cancel test can prove that "Отмена" does not reload the component.
    void LoadFromStream(TMvStream& stream) override {
        ++Loads;
        TMvComponent::LoadFromStream(stream);
    }
    // These defaults differ from the wrapper's empty text and 0, so a field that was never copied
    // shows up.
    std::string Text = "first";
    int32_t Number = 7;
    TMvCollection<TTestItem> Items;
    int Loads = 0;
};

class TVTestItem : public TMvVCollectionItem {
public:
    void Describe(TMvFiler& filer) override {
        filer.PropString(1, Name);
        filer.PropBoolean(2, Enabled);
        filer.PropString(3, Value);
    }
    // Counters show whether Edit moved data to or from the form, and how often.
    void ItemToForm() override { ++ToForm; }
    void FormToItem() override { ++FromForm; }
    // Exposes the protected Backup. A value that is not null means an edit is still in progress.
    bool HasBackup() const { return Backup != nullptr; }
    std::string Value;
    int ToForm = 0;
    int FromForm = 0;
};

class TVTestObject : public TMvVObject {
public:
    // The title "Тест" and the form are passed on as given.
    TVTestObject(TMvComponent* component, TMvVForm* form) : TMvVObject("Тест", component, form) {}
    // Same ids and operations as TTestComponent, so Records of the wrapper and of the component
    // are equal once the wrapper has read the component.
    void Describe(TMvFiler& filer) override {
        filer.PropString(1, Text);
        filer.PropInteger(2, Number);
        filer.PropCollection(3, &Items);
    }
    void ObjectToForm() override { ++ToForm; }
    // The fixed Text lets okWritesTheComponentAndSaves see that FormToObject ran and that its
    // result reached the component.
    void FormToObject() override {
        ++FromForm;
        Text = "from the form";
    }
    bool HasBackup() const { return Backup != nullptr; }
    std::string Text;
    int32_t Number = 0;
    TMvCollection<TVTestItem> Items;
    int ToForm = 0;
    int FromForm = 0;
};

// Saved stream form, used for exact before-and-after comparisons.
std::string Records(TMvPersistent& object) {
    TMvStream stream;
    object.SaveToStream(stream);
    return stream.Data;
}

// Adds an enabled item with the given name and value to a component's list.
void AddItem(TMvCollection<TTestItem>& items, const std::string& name, const std::string& value) {
    TTestItem& item = items.Add();
    item.Name = name;
    item.Enabled = true;
    item.Value = value;
}

// What the message box hook saw.
struct TBoxes {
    std::vector<TMvMessageBoxRequest> Shown;
    // The button the hook returns for every box.
    QMessageBox::StandardButton Answer = QMessageBox::Ok;
    // Runs before the request is recorded, so a test can sample the widgets at the moment the box
    // would appear.
    std::function<void()> OnShow;
};

} // namespace

class TestMvVisual : public QObject {
    Q_OBJECT

private:
    TBoxes Boxes;
    int Saves = 0;

    // Clears the boxes, the answer, OnShow and the save count between tests.
    void Reset() {
        Boxes = TBoxes{};
        Saves = 0;
    }

private slots:
    void init() {
        Reset();
        // Every message box is recorded instead of shown, and its answer is taken from Boxes.
        SetMessageBoxHook([this](const TMvMessageBoxRequest& request) {
            if (Boxes.OnShow)
                Boxes.OnShow();
            Boxes.Shown.push_back(request);
            return Boxes.Answer;
        });
        // Saves are counted and always reported as successful.
        SetSaveHook([this] {
            ++Saves;
            return true;
        });
    }
    void cleanup() {
        // Clears every hook, including the modal, help and folder hooks that single tests set.
        SetMessageBoxHook({});
        SetSaveHook({});
        SetModalHook({});
        SetHelpHook({});
        SetFolderHook({});
    }

    // ---- Editing on a copy

    void cancelAfterListChangesLeavesWrapperAndComponentExactly() {
        TTestComponent component;
        AddItem(component.Items, "one", "1");
        AddItem(component.Items, "two", "2");
        AddItem(component.Items, "three", "3");
        TMvVForm form;
        TVTestObject wrapper(&component, &form);
        wrapper.ReadComponent();
        // The wrapper starts with the component's three items.
        QCOMPARE(wrapper.Items.Count(), size_t(3));
        const std::string wrapperBefore = Records(wrapper);
        const std::string componentBefore = Records(component);
        // Lets the test check below that the component was not loaded again.
        const int loadsBefore = component.Loads;

        // The hook works on the wrapper while the form is "open". It adds, changes and deletes
        // items, moves one to the end, and edits both fields, then answers "Отмена".
        SetModalHook([&wrapper](TMvVForm&) {
            // A list editor at work: add, change, delete, move; then the fields.
            TVTestItem& added = wrapper.Items.Add();
            added.Name = "four";
            wrapper.Items.Items(0).Value = "changed";
            wrapper.Items.Delete(1);
            const TVTestItem& first = wrapper.Items.Items(0);
            TVTestItem& moved = wrapper.Items.Add();
            moved.Name = first.Name;
            moved.Value = first.Value;
            wrapper.Items.Delete(0);
            wrapper.Text = "edited";
            wrapper.Number = 99;
            return int(QDialog::Rejected);
        });
        // A rejected edit returns false.
        QVERIFY(!wrapper.Edit(true));

        QCOMPARE(Records(wrapper), wrapperBefore);
        // Item "two", deleted inside the hook, is back in second place.
        QCOMPARE(wrapper.Items.Items(1).Name, std::string("two"));
        QCOMPARE(Records(component), componentBefore);
        // Cancelling must leave the component untouched, without even a reload.
        QCOMPARE(component.Loads, loadsBefore);
        QCOMPARE(Saves, 0);
        // No backup may outlive the edit, and FormToObject must not run on cancel.
        QVERIFY(!wrapper.HasBackup());
        QCOMPARE(wrapper.FromForm, 0);
    }

    void okWritesTheComponentAndSaves() {
        TTestComponent component;
        AddItem(component.Items, "one", "1");
        TMvVForm form;
        TVTestObject wrapper(&component, &form);
        wrapper.ReadComponent();
        bool backupDuringForm = false;
        SetModalHook([&](TMvVForm& shown) {
            // A backup must exist while the form is showing.
            backupDuringForm = wrapper.HasBackup();
            // QCOMPARE returns from the function it sits in, and this hook must return an int. The
            // immediately-invoked lambda gives QCOMPARE a function of its own to return from.
            [&] { QCOMPARE(&shown, &form); }();
            wrapper.Items.Add().Name = "two";
            wrapper.Number = 42;
            return int(QDialog::Accepted);
        });
        // Edit(false) is an edit of an item that does not exist yet; after it, Existing is false.
        QVERIFY(wrapper.Edit(false));

        QVERIFY(backupDuringForm);
        QVERIFY(!wrapper.HasBackup());
        QVERIFY(!wrapper.Existing);
        // On "ОК", ObjectToForm and FormToObject run exactly once each.
        QCOMPARE(wrapper.ToForm, 1);
        QCOMPARE(wrapper.FromForm, 1);
        QCOMPARE(component.Text, std::string("from the form"));
        QCOMPARE(component.Number, 42);
        QCOMPARE(component.Items.Count(), size_t(2));
        QCOMPARE(component.Items.Items(1).Name, std::string("two"));
        // After an accepted edit the component's records equal the wrapper's, and one save
        // happens.
        QCOMPARE(Records(component), Records(wrapper));
        QCOMPARE(Saves, 1);
    }

    void aFailingFormLeavesNoBackupAndTheWrapperAsItWas() {
        TTestComponent component;
        AddItem(component.Items, "one", "1");
        TMvVForm form;
        TVTestObject wrapper(&component, &form);
        wrapper.ReadComponent();
        const std::string before = Records(wrapper);
        const std::string componentBefore = Records(component);
        // The hook adds an item and then throws, as a form that fails mid-edit.
        SetModalHook([&wrapper](TMvVForm&) -> int {
            wrapper.Items.Add().Name = "half-made";
            throw std::runtime_error("form failed");
        });
        // Edit lets the exception through. The backup is gone, and the wrapper's records are back
        // to what they were.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, wrapper.Edit(true));
        QVERIFY(!wrapper.HasBackup());
        QCOMPARE(Records(wrapper), before);
        QCOMPARE(Records(component), componentBefore);
        QCOMPARE(Saves, 0);

        // Still usable: the next edit works as ever.
        SetModalHook([&wrapper](TMvVForm&) {
            wrapper.Number = 5;
            return int(QDialog::Accepted);
        });
        QVERIFY(wrapper.Edit(true));
        QCOMPARE(component.Number, 5);
        QCOMPARE(component.Items.Count(), size_t(1));
    }

    void itemEditChangesOnlyTheItem() {
        TMvVForm form;
        TVTestItem item;
        // An item edited on its own, with a form but no owning wrapper.
        item.Form = &form;
        item.Name = "alice";
        item.Value = "old";
        const std::string before = Records(item);

        SetModalHook([&item](TMvVForm&) {
            item.Value = "typed";
            return int(QDialog::Rejected);
        });
        // Cancelling restores the item's records and skips FormToItem.
        QVERIFY(!item.Edit(true));
        QCOMPARE(Records(item), before);
        QCOMPARE(item.FromForm, 0);

        SetModalHook([&item](TMvVForm&) {
            item.Value = "kept";
            return int(QDialog::Accepted);
        });
        // Accepting keeps the typed value and runs FormToItem once, but saves nothing.
        QVERIFY(item.Edit(false));
        QVERIFY(!item.Existing);
        QCOMPARE(item.Value, std::string("kept"));
        QCOMPARE(item.FromForm, 1);
        QCOMPARE(Saves, 0);
        QVERIFY(!item.HasBackup());

        // A failing item form leaves no backup and keeps the value accepted before.
        SetModalHook([](TMvVForm&) -> int { throw std::runtime_error("item form failed"); });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, item.Edit(true));
        QVERIFY(!item.HasBackup());
        QCOMPARE(item.Value, std::string("kept"));
    }

    // ---- The field check

    void checkField_data() {
        // One row per case. result is true only when condition holds, valid is false, and the user
        // either is not asked or answers Yes. "invalid, accept it" answers No, so CheckField
        // returns false.
        QTest::addColumn<bool>("condition");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("askToFix");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("result");
        const int yes = QMessageBox::Yes;
        const int no = QMessageBox::No;
        QTest::newRow("no condition, invalid") << false << false << false << yes << false << false;
        QTest::newRow("no condition, invalid, ask") << false << false << true << yes << false << false;
        QTest::newRow("no condition, valid") << false << true << true << yes << false << false;
        QTest::newRow("valid") << true << true << false << yes << false << false;
        QTest::newRow("invalid") << true << false << false << yes << true << true;
        QTest::newRow("invalid, fix it") << true << false << true << yes << true << true;
        QTest::newRow("invalid, accept it") << true << false << true << no << true << false;
    }

    void checkField() {
        QFETCH(bool, condition);
        QFETCH(bool, valid);
        QFETCH(bool, askToFix);
        QFETCH(int, answer);
        QFETCH(bool, shown);
        QFETCH(bool, result);
        TMvVForm form;
        // The form's title is expected as the box caption.
        form.setWindowTitle(QStringLiteral("Журнал"));
        // The edit is a child of the form, so CheckField can find the form as the control's
        // window.
        auto* edit = new QLineEdit(&form);
        // The hook returns this button, as if the user had pressed it.
        Boxes.Answer = static_cast<QMessageBox::StandardButton>(answer);

        QCOMPARE(CheckField(condition, valid, edit, "Укажите имя файла.", askToFix), result);
        QCOMPARE(Boxes.Shown.size(), size_t(shown ? 1 : 0));
        if (!shown)
            return;
        const TMvMessageBoxRequest& box = Boxes.Shown.front();
        QCOMPARE(box.Caption, std::string("Журнал"));
        QCOMPARE(box.Icon, TMvBoxIcon::Warning);
        if (askToFix) {
            // Asking adds a second line, joined with "\r\n", and offers Yes and No instead of Ok.
            QCOMPARE(box.Text, std::string("Укажите имя файла.\r\nЖелаете исправить?"));
            QCOMPARE(box.Buttons, QMessageBox::Yes | QMessageBox::No);
        } else {
            QCOMPARE(box.Text, std::string("Укажите имя файла."));
            QCOMPARE(box.Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        }
    }

    // The edit sits on the second page of an inner tab widget, which sits on the second page of an
    // outer one. Both start on their first page.
    void checkFieldBringsNestedHiddenPagesForwardBeforeTheBox() {
        TMvVForm form;
        form.setWindowTitle(QStringLiteral("SMTP сервер"));
        auto* layout = new QVBoxLayout(&form);
        auto* outer = new QTabWidget(&form);
        layout->addWidget(outer);
        outer->addTab(new QWidget, QStringLiteral("Общие"));
        auto* outerPage = new QWidget;
        outer->addTab(outerPage, QStringLiteral("Ограничения"));
        auto* inner = new QTabWidget(outerPage);
        (new QVBoxLayout(outerPage))->addWidget(inner);
        inner->addTab(new QWidget, QStringLiteral("Первая"));
        auto* innerPage = new QWidget;
        inner->addTab(innerPage, QStringLiteral("Вторая"));
        auto* edit = new QLineEdit(innerPage);
        (new QVBoxLayout(innerPage))->addWidget(edit);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(outer->currentIndex(), 0);
        QCOMPARE(inner->currentIndex(), 0);
        QSignalSpy outerChanged(outer, &QTabWidget::currentChanged);
        QSignalSpy innerChanged(inner, &QTabWidget::currentChanged);

        // Start at -1 and false so a box that never appears fails the checks below.
        int outerAtBox = -1;
        int innerAtBox = -1;
        bool visibleAtBox = false;
        // Samples the tabs and the edit at the moment the box would appear, which proves the pages
        // were switched before it.
        Boxes.OnShow = [&] {
            outerAtBox = outer->currentIndex();
            innerAtBox = inner->currentIndex();
            visibleAtBox = edit->isVisible();
        };
        QVERIFY(CheckField(true, false, edit, "Неверный порт.", false));
        QCOMPARE(outerAtBox, 1);
        QCOMPARE(innerAtBox, 1);
        QVERIFY(visibleAtBox);
        // Each tab widget changed page exactly once, and focus ended on the edit.
        QCOMPARE(outerChanged.count(), 1);
        QCOMPARE(innerChanged.count(), 1);
        QCOMPARE(Boxes.Shown.front().Caption, std::string("SMTP сервер"));
        QCOMPARE(form.focusWidget(), edit);

        // Pages already in front: their change handlers still run, so the title panel follows.
        QVERIFY(CheckField(true, false, edit, "Неверный порт.", false));
        QCOMPARE(outerChanged.count(), 2);
        QCOMPARE(innerChanged.count(), 2);
        QCOMPARE(outerChanged.last().at(0).toInt(), 1);
    }

    // ---- Greying controls

    void enableControlGreysTextControlsOnly() {
        QWidget window;
        auto* edit = new QLineEdit(&window);
        auto* memo = new QPlainTextEdit(&window);
        auto* check = new QCheckBox(&window);
        // Expected colours come from the style's standard palette: button face for a disabled text
        // control, base for an enabled one.
        const QPalette standard = window.style()->standardPalette();
        const QColor windowColour = standard.color(QPalette::Active, QPalette::Base);
        const QColor faceColour = standard.color(QPalette::Active, QPalette::Button);

        // A line edit and a plain text edit each grey out and come back.
        for (QWidget* control : {static_cast<QWidget*>(edit), static_cast<QWidget*>(memo)}) {
            EnableControl(control, false);
            QVERIFY(!control->isEnabled());
            QCOMPARE(control->palette().color(QPalette::Base), faceColour);
            EnableControl(control, true);
            QVERIFY(control->isEnabled());
            QCOMPARE(control->palette().color(QPalette::Base), windowColour);
        }
        // A check box is only disabled; no palette of its own is set on it.
        EnableControl(check, false);
        QVERIFY(!check->isEnabled());
        QVERIFY(!check->testAttribute(Qt::WA_SetPalette));

        // An unchanged state does nothing: a colour set by the form stays.
        QPalette own = edit->palette();
        own.setColor(QPalette::Base, Qt::yellow);
        edit->setPalette(own);
        EnableControl(edit, true);
        QCOMPARE(edit->palette().color(QPalette::Base), QColor(Qt::yellow));
    }

    void enableControlActsOnTheControlsOwnStateUnderADisabledParent() {
        QWidget window;
        auto* group = new QGroupBox(&window);
        auto* edit = new QLineEdit(group);
        // With the parent disabled, the edit already reports itself disabled. EnableControl(edit,
        // false) must still set the edit's own flag and colour.
        group->setEnabled(false);
        EnableControl(edit, false);
        group->setEnabled(true);
        // After the group is enabled again, the edit stays disabled and grey, so the call acted on
        // the edit's own state.
        QVERIFY(!edit->isEnabled());
        QCOMPARE(edit->palette().color(QPalette::Base),
                 window.style()->standardPalette().color(QPalette::Active, QPalette::Button));
    }

    void publishObjectNamesFillsEmptyDescriptions() {
        QWidget window;
        window.setObjectName(QStringLiteral("frmTest"));
        auto* named = new QLineEdit(&window);
        named->setObjectName(QStringLiteral("edtHost"));
        auto* described = new QLineEdit(&window);
        described->setObjectName(QStringLiteral("edtPort"));
        described->setAccessibleDescription(QStringLiteral("own words"));
        auto* unnamed = new QLineEdit(&window);
        // An empty accessible description gets the object name. One already set is kept, and a
        // widget without a name stays empty.
        PublishObjectNames(&window);
        QCOMPARE(window.accessibleDescription(), QStringLiteral("frmTest"));
        QCOMPARE(named->accessibleDescription(), QStringLiteral("edtHost"));
        QCOMPARE(described->accessibleDescription(), QStringLiteral("own words"));
        QVERIFY(unnamed->accessibleDescription().isEmpty());
    }

    // ---- Help

    void showHelp_data() {
        // Per row: the topic asked for, whether help/index.htm exists, what the viewer hook
        // answers, the page expected to be opened (empty for none), and the expected message.
        QTest::addColumn<QString>("topic");
        QTest::addColumn<bool>("startPage");
        QTest::addColumn<bool>("viewer");
        QTest::addColumn<QString>("openedPage");
        QTest::addColumn<QString>("message");
        QTest::newRow("topic") << "s_log.htm" << true << true << "help/s_log.htm"
                               << "";
        QTest::newRow("start page") << "" << true << true << "help/index.htm"
                                    << "";
        QTest::newRow("place in a page") << "s_log.htm#rotate" << true << true << "help/s_log.htm#rotate"
                                         << "";
        // Without a start page nothing is opened, even for an existing topic page.
        QTest::newRow("no help folder")
            << "s_log.htm" << false << true << "" << QStringLiteral("Не найден файл справки help/index.htm.");
        // A viewer that answers false still gets one open request, then a message follows.
        QTest::newRow("no viewer") << "" << true << false << "help/index.htm"
                                   << QStringLiteral("Невозможно открыть файл справки help/index.htm.\r\n"
                                                     "Отсутствует программа просмотра HTML файлов.");
        // A topic whose page is missing opens nothing and reports an error with a code.
        QTest::newRow("no page for the topic")
            << "missing.htm" << true << true << ""
            << QStringLiteral("Не удается открыть файл справки help/missing.htm (ошибка 2).");
    }

    void showHelp() {
        QFETCH(QString, topic);
        QFETCH(bool, startPage);
        QFETCH(bool, viewer);
        QFETCH(QString, openedPage);
        QFETCH(QString, message);
        // Each row builds its own help folder in a temporary directory. help/s_log.htm always
        // exists; help/index.htm exists only when startPage is set.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QDir(folder.path()).mkdir(QStringLiteral("help"));
        if (startPage)
            QVERIFY(QFile(folder.filePath(QStringLiteral("help/index.htm"))).open(QIODevice::WriteOnly));
        QVERIFY(QFile(folder.filePath(QStringLiteral("help/s_log.htm"))).open(QIODevice::WriteOnly));
        const QString previous = QDir::currentPath();
        // ShowHelp runs with the temporary folder as the current directory. The old directory is
        // restored right after, before any check can end the test.
        QVERIFY(QDir::setCurrent(folder.path()));
        std::vector<std::string> opened;
        SetHelpHook([&](const std::string& url) {
            opened.push_back(url);
            return viewer;
        });
        ShowHelp(FromQ(topic));
        QVERIFY(QDir::setCurrent(previous));

        if (openedPage.isEmpty())
            QVERIFY(opened.empty());
        else {
            QCOMPARE(opened.size(), size_t(1));
            // The expected URL is a local file URL under the temporary folder, with any part after
            // "#" carried as the fragment.
            QUrl expected = QUrl::fromLocalFile(folder.filePath(openedPage.section('#', 0, 0)));
            if (openedPage.contains('#'))
                expected.setFragment(openedPage.section('#', 1));
            QCOMPARE(ToQ(opened.front()), expected.toString());
        }
        if (message.isEmpty())
            QVERIFY(Boxes.Shown.empty());
        else {
            QCOMPARE(Boxes.Shown.size(), size_t(1));
            QCOMPARE(ToQ(Boxes.Shown.front().Text), message);
            // Help messages use the application title as their caption.
            QCOMPARE(Boxes.Shown.front().Caption, std::string(ApplicationTitle));
        }
    }

    void f1OpensTheFormsTopicWhereverTheFocusIs() {
        // The topic given to the form is the page F1 must open.
        TMvVForm form(nullptr, "s_log.htm");
        auto* layout = new QVBoxLayout(&form);
        auto* edit = new QLineEdit(&form);
        auto* memo = new QPlainTextEdit(&form);
        layout->addWidget(edit);
        layout->addWidget(memo);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        std::vector<std::string> opened;
        SetHelpHook([&](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        QTemporaryDir folder;
        QDir(folder.path()).mkdir(QStringLiteral("help"));
        for (const char* page : {"help/index.htm", "help/s_log.htm"})
            QVERIFY(QFile(folder.filePath(QString::fromUtf8(page))).open(QIODevice::WriteOnly));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder.path()));
        // F1 is pressed in each control, followed by "a". Each press must open the form's topic,
        // and the "a" must still reach the control.
        for (QWidget* focus : {static_cast<QWidget*>(edit), static_cast<QWidget*>(memo)}) {
            focus->setFocus();
            QTest::keyClick(focus, Qt::Key_F1);
            QTest::keyClick(focus, Qt::Key_A);
        }
        QVERIFY(QDir::setCurrent(previous));
        // Two F1 presses give two opens of s_log.htm, and each control holds only "a", so F1 typed
        // nothing.
        QCOMPARE(opened.size(), size_t(2));
        for (const auto& url : opened)
            QVERIFY(ToQ(url).endsWith(QStringLiteral("/help/s_log.htm")));
        QCOMPARE(edit->text(), QStringLiteral("a"));
        QCOMPARE(memo->toPlainText(), QStringLiteral("a"));
    }

    // ---- The folder picker

    void browseForFolderThroughTheHook() {
        std::string seenTitle;
        std::string seenStart;
        // The hook sees the title and the starting folder, and picks "/srv/mail".
        SetFolderHook([&](const std::string& title, std::string& folder) {
            seenTitle = title;
            seenStart = folder;
            folder = "/srv/mail";
            return true;
        });
        std::string folder = "/var/spool/";
        QVERIFY(BrowseForFolder("Папка входящих", folder));
        // The chosen folder comes back with a trailing "/" added.
        QCOMPARE(folder, std::string("/srv/mail/"));
        QCOMPARE(seenTitle, std::string("Папка входящих"));
        QCOMPARE(seenStart, std::string("/var/spool/"));

        // A declined choice leaves the caller's folder as it was, although the hook wrote
        // "/elsewhere".
        SetFolderHook([](const std::string&, std::string& folder) {
            folder = "/elsewhere";
            return false;
        });
        QVERIFY(!BrowseForFolder("Папка", folder));
        QCOMPARE(folder, std::string("/srv/mail/"));
    }

    void browseForFolderUsesQtsOwnDialog() {
        QTemporaryDir start;
        QTemporaryDir target;
        QWidget owner;
        owner.show();
        QVERIFY(QTest::qWaitForWindowActive(&owner));
        bool native = true;
        QString startSeen;
        QWidget* parentSeen = nullptr;
        QString titleSeen;
        // Runs once the event loop turns inside the modal dialog. It records how the dialog was
        // set up, points it at the target folder and accepts it.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr)
                return;
            native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
            startSeen = dialog->directory().absolutePath();
            parentSeen = dialog->parentWidget();
            titleSeen = dialog->windowTitle();
            dialog->setDirectory(target.path());
            static_cast<QDialog*>(dialog)->accept();
        });
        std::string folder = FromQ(start.path());
        const bool chosen = BrowseForFolder("Выберите папку", folder);
        // The dialog must be Qt's own, not the native one. It must start in the given folder, have
        // the active window as parent, and show the title given.
        QVERIFY(!native);
        QCOMPARE(startSeen, QDir(start.path()).absolutePath());
        QCOMPARE(parentSeen, &owner);
        QCOMPARE(titleSeen, QStringLiteral("Выберите папку"));
        QVERIFY(chosen);
        // The accepted folder comes back as an absolute path ending in "/".
        QCOMPARE(ToQ(folder), QDir(target.path()).absolutePath() + "/");
    }

    // ---- Tray icon and images

    void trayIconAddsOnceAndRemovesOnce() {
        TMvTrayIcon tray;
        QVERIFY(!tray.Visible());
        tray.SetVisible(false);
        // Hiding an icon that is not shown sends no request.
        QCOMPARE(tray.ShellRequests(), 0);
        tray.SetVisible(true);
        tray.SetVisible(true);
        // A second SetVisible(true) adds nothing: requests count only real changes. Showing then
        // hiding gives 2.
        QCOMPARE(tray.ShellRequests(), 1);
        QVERIFY(tray.Visible());
        QVERIFY(tray.Icon()->isVisible());
        tray.SetVisible(false);
        tray.SetVisible(false);
        QCOMPARE(tray.ShellRequests(), 2);
        QVERIFY(!tray.Icon()->isVisible());
        // The tooltip is at most the first 63 characters of the application title, and the icon
        // has pixmaps at both 16 and 32.
        QCOMPARE(tray.Icon()->toolTip(), QString::fromUtf8(ApplicationTitle).left(63));
        QVERIFY(!tray.Icon()->icon().pixmap(16, 16).isNull());
        QVERIFY(!tray.Icon()->icon().pixmap(32, 32).isNull());
    }

    void configImages() {
        // Indices 0 to 8 each give a 16×16 pixmap, while -1 and 9 give null icons.
        for (int index = 0; index <= 8; ++index) {
            const QPixmap pixmap = ConfigImage(index).pixmap(16, 16);
            QVERIFY2(!pixmap.isNull(), qPrintable(QString::number(index)));
            QCOMPARE(pixmap.size(), QSize(16, 16));
        }
        QVERIFY(ConfigImage(-1).isNull());
        QVERIFY(ConfigImage(9).isNull());
        // Two images that differ show that the indices do not all share one picture.
        QVERIFY(ConfigImage(3).pixmap(16).toImage() != ConfigImage(7).pixmap(16).toImage());
    }

    void dayNamesStartOnMonday() {
        // The first day name is Monday's and the last is Sunday's.
        QCOMPARE(QString::fromUtf8(DayNames.front()), QStringLiteral("Пн"));
        QCOMPARE(QString::fromUtf8(DayNames.back()), QStringLiteral("Вс"));
    }
};

} // namespace mv

QTEST_MAIN(mv::TestMvVisual)
#include "TestMvVisual.moc"
