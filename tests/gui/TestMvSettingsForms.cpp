// The five settings editors through their wrappers' Edit, as a person would use them: values typed
// into the controls by their documented names, "ОК" pressed, the boxes that come up answered.
#include "gui/MvSettingsForms.h"

#include "codec/MvMIMECoder.h"
#include "gui/MvPropertyForm.h"
#include "gui/MvVComponents.h"
#include "gui/fDomain.h"
#include "gui/fLog.h"
#include "gui/fPOP3Server.h"
#include "gui/fSMTPClient.h"
#include "gui/fSMTPServer.h"
#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "net/client/MvSMTPClient.h"
#include "net/server/MvPOP3Server.h"
#include "net/server/MvSMTPServer.h"
#include "platform/MvSocket.h"
#include "scheduler/MvDialUp.h"

#include "MvRASScripted.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

using namespace mv;

namespace {

enum TEditor { edDomain, edLog, edSMTPServer, edPOP3Server, edSMTPClient };

// The editor must be one of the five TEditor values, because the array is indexed without a check.
// The names must stay in enum order, since data rows use them to build their titles.
const char* EditorName(int editor) {
    static const char* const names[] = {"domain", "log", "smtpserver", "pop3server", "smtpclient"};
    return names[editor];
}

// Gives the base filer a stream to hold. The overrides in TDumpFiler write only to Out, so this
// stream is never filled.
TMvStream& UnusedStream() {
    static TMvStream stream;
    return stream;
}

// What a Describe lists, one line per record, encoded strings in plain (their stream form has
// random padding). The settings objects have no lists or nested components.
class TDumpFiler final : public TMvFiler {
public:
    // Every Prop override below turns the value into text and leaves the referenced value
    // untouched, so a Describe through this filer does not change the object.
    TDumpFiler() : TMvFiler(UnusedStream()) {}
    void PropBoolean(uint8_t id, bool& value) override { Line(id, value ? "1" : "0"); }
    void PropByte(uint8_t id, uint8_t& value) override { Line(id, std::to_string(value)); }
    void PropInteger(uint8_t id, int32_t& value) override { Line(id, std::to_string(value)); }
    void PropDateTime(uint8_t id, double& value) override { Line(id, std::to_string(value)); }
    void PropString(uint8_t id, std::string& value) override { Line(id, value); }
    void PropEncodedString(uint8_t id, std::string& value) override { Line(id, value); }
    void PropCollection(uint8_t id, TMvCollectionBase*) override { Line(id, "collection"); }
    void PropComponent(uint8_t id, TMvComponent*) override { Line(id, "component"); }
    void PropStrings(uint8_t id, std::vector<std::string>*) override { Line(id, "strings"); }
    // Declared a writer: the overrides only read the values they are handed.
    bool IsReader() const override { return false; }
    // Holds the accumulated dump. Two dumps compare equal exactly when every described property
    // printed the same text.
    std::string Out;

private:
    // One record per line, as id, space, value. For example, id 3 holding true gives "3 1\n".
    void Line(uint8_t id, const std::string& value) { Out += std::to_string(id) + " " + value + "\n"; }
};

// Takes a snapshot of a component's properties. Tests compare one taken before an edit with one
// taken after to show that nothing, or something, changed.
std::string Bytes(TMvComponent& component) {
    TDumpFiler dump;
    component.Describe(dump);
    return dump.Out;
}

// findChild searches all descendants by object name. A missing control aborts the whole run
// through qFatal, so a renamed control fails at once instead of being dereferenced as null.
template <class T>
T* Control(QWidget& form, const QString& name) {
    T* control = form.findChild<T*>(name);
    if (control == nullptr)
        qFatal("no control %s", qPrintable(name));
    return control;
}

// Types "name=value" into a control: a field gets the text, a box or radio button is clicked
// when its state differs (a disabled one ignores the click, as it would the mouse), a list
// selects the item ("" selects none).
void Type(QWidget& form, const QString& assignment) {
    // The name is the text before the first '=', and the value is everything after it. For
    // example, "edtPort=25" gives "edtPort" and "25", and any later '=' stays in the value.
    const QString name = assignment.section(u'=', 0, 0);
    const QString value = assignment.section(u'=', 1);
    // A missing name gives null, which matches none of the casts below, so it reaches the qFatal
    // at the end.
    QObject* control = form.findChild<QObject*>(name);
    if (auto* field = qobject_cast<QLineEdit*>(control))
        field->setText(value);
    else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        // Only "1" means checked, and anything else means cleared. click() toggles a check box and
        // checks a radio button. QAbstractButton::click does nothing on a disabled button, which
        // is how a disabled control keeps its state.
        if (button->isChecked() != (value == u"1"))
            button->click();
    } else if (auto* list = qobject_cast<QComboBox*>(control))
        list->setCurrentIndex(list->findText(value));
    else
        qFatal("cannot type into %s", qPrintable(name));
}

// A relay on loopback for the relay check: greets, offers PLAIN, takes any login and keeps the
// lines it received; a silent one says nothing until the client leaves. Every wait is bounded.
class TRelay {
public:
    // Port 0 lets the system choose a free port, which Port() reports so a test can type it into
    // the form. The thread serves a single connection.
    explicit TRelay(bool silent) {
        std::string error;
        if (!FListener.Open(0, error))
            qFatal("no listener: %s", error.c_str());
        FThread = std::thread([this, silent] {
            int errorCode = 0;
            // If no client connects within 5 s, the thread ends and Lines stays empty.
            auto connection = FListener.Accept(5000, errorCode);
            if (!connection)
                return;
            // A silent relay never greets. It blocks in one ReadLine until the client leaves or 5
            // s pass, so a check waiting for the greeting gets no answer.
            if (silent) {
                ReadLine(*connection);
                return;
            }
            connection->Write("220 relay\r\n", 5000);
            // The loop ends when ReadLine returns empty, that is, when the client left or was
            // silent for 5 s. An empty line sent by the client also ends it.
            for (std::string line; !(line = ReadLine(*connection)).empty();) {
                // Lines is written only by this thread and read by the test only after Join, so
                // the two never touch it at the same time.
                Lines.push_back(line);
                // rfind(prefix, 0) == 0 is a prefix test. EHLO gets a two-line reply announcing
                // AUTH PLAIN, AUTH is accepted whatever the credentials, and any other command,
                // such as QUIT, is answered with 221.
                const char* reply = line.rfind("EHLO", 0) == 0   ? "250-relay\r\n250 AUTH PLAIN\r\n"
                                    : line.rfind("AUTH", 0) == 0 ? "235 ok\r\n"
                                                                 : "221 bye\r\n";
                connection->Write(reply, 5000);
            }
        });
    }
    // Joining here matters: destroying a std::thread that is still joinable calls std::terminate,
    // and the thread uses the members that are destroyed next.
    ~TRelay() { Join(); }
    // Safe to call twice, because the second call finds the thread no longer joinable.
    void Join() {
        if (FThread.joinable())
            FThread.join();
    }
    int Port() const { return FListener.BoundPort(); }
    std::vector<std::string> Lines; // after Join

private:
    // A line without CR LF; empty when the client left or nothing came in 5 s.
    std::string ReadLine(TMvConnection& connection) {
        for (;;) {
            // Bytes after the first CR LF stay in FBuffer for the next call. For example, "EHLO
            // x\r\nAUTH" returns "EHLO x" and keeps "AUTH" waiting for its line end.
            if (const size_t end = FBuffer.find("\r\n"); end != std::string::npos) {
                std::string line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 2);
                return line;
            }
            char chunk[1024];
            size_t received = 0;
            // Any status other than Data, such as a time-out, a closed connection or an error,
            // returns an empty line. A partial line already buffered stays in FBuffer.
            if (connection.Read(chunk, sizeof chunk, 5000, received) != TMvReadStatus::Data)
                return {};
            FBuffer.append(chunk, received);
        }
    }

    // Opened in the constructor body before the thread starts. The thread reads FBuffer and Lines,
    // and only the thread uses FBuffer.
    TMvListener FListener;
    std::string FBuffer;
    std::thread FThread;
};

} // namespace

// Replaces the global DialUp, AccountManager and VDialUp, plus the save and message-box hooks, for
// the whole run, and puts them back in cleanupTestCase. The settings forms are created once, and
// each test rebinds fresh wrappers to them.
class TestMvSettingsForms : public QObject {
    Q_OBJECT

private:
    // Made the current folder, so the relative folder names the tests type (afile/box,
    // new/deep/box) resolve inside it and vanish with it.
    QTemporaryDir FFolder;
    QString FPreviousFolder;
    std::unique_ptr<QWidget> FMainWindow;
    // Created once in initTestCase and reused by every test. This is why tests call ObjectToForm
    // before typing: it resets what the previous test left in the controls.
    TMvSettingsForms FForms;
    // The globals as they were before the run, restored in cleanupTestCase.
    TMvDialUp* FPreviousDialUp = nullptr;
    TMvAccountManager* FPreviousAccounts = nullptr;
    std::unique_ptr<TMvDialUp> FDialUp;
    std::unique_ptr<TMvAccountManager> FAccounts;
    // The live components and their wrappers.
    std::unique_ptr<TMvDomain> FDomain;
    std::unique_ptr<TMvLog> FLog;
    std::unique_ptr<TMvSMTPServer> FSMTPServer;
    std::unique_ptr<TMvPOP3Server> FPOP3Server;
    std::unique_ptr<TMvSMTPClient> FSMTPClient;
    std::unique_ptr<TMvVDomain> FVDomain;
    std::unique_ptr<TMvVLog> FVLog;
    std::unique_ptr<TMvVSMTPServer> FVSMTPServer;
    std::unique_ptr<TMvVPOP3Server> FVPOP3Server;
    std::unique_ptr<TMvVSMTPClient> FVSMTPClient;
    // Assigned to the global VDialUp. Its two entries are what the domain form's connection list
    // offers.
    std::unique_ptr<TMvVDialUp> FVDialUp;
    // The boxes shown during one edit, and how question boxes are answered.
    QStringList FBoxes;
    // Parallel to FBoxes: the caption of each box, in the same order.
    QStringList FBoxCaptions;
    // Returned for every box that offers a Yes button. init resets it, so a test answering No does
    // not leak into the next one.
    QMessageBox::StandardButton FAnswer = QMessageBox::Yes;

    // The default branch serves edSMTPClient and any value outside the enum.
    TMvVObject& Wrapper(int editor) {
        switch (editor) {
        case edDomain:
            return *FVDomain;
        case edLog:
            return *FVLog;
        case edSMTPServer:
            return *FVSMTPServer;
        case edPOP3Server:
            return *FVPOP3Server;
        default:
            return *FVSMTPClient;
        }
    }

    // Fresh components and wrappers with the defaults, bound to the forms.
    void MakeObjects() {
        FDomain = std::make_unique<TMvDomain>();
        FLog = std::make_unique<TMvLog>();
        FSMTPServer = std::make_unique<TMvSMTPServer>();
        FPOP3Server = std::make_unique<TMvPOP3Server>();
        FSMTPClient = std::make_unique<TMvSMTPClient>();
        FVDomain = std::make_unique<TMvVDomain>(FDomain.get(), FForms.Domain);
        FVLog = std::make_unique<TMvVLog>(FLog.get(), FForms.Log);
        FVSMTPServer = std::make_unique<TMvVSMTPServer>(FSMTPServer.get(), FForms.SMTPServer);
        FVPOP3Server = std::make_unique<TMvVPOP3Server>(FPOP3Server.get(), FForms.POP3Server);
        FVSMTPClient = std::make_unique<TMvVSMTPClient>(FSMTPClient.get(), FForms.SMTPClient);
    }

    // Edits a wrapper: the form filled from it, the assignments typed, then "ОК" (or "Отмена").
    // True when the form closed with "ОК".
    bool Edit(TMvVObject& wrapper, const QStringList& typed, bool cancel = false) {
        FBoxes.clear();
        FBoxCaptions.clear();
        bool closed = false;
        SetModalHook([&](TMvVForm& form) {
            for (const QString& assignment : typed)
                Type(form, assignment);
            if (cancel)
                form.reject();
            else
                form.accept();
            // Read after accept or reject, because a refused accept leaves the result unchanged
            // rather than Accepted.
            closed = form.result() == QDialog::Accepted;
            return form.result();
        });
        wrapper.Edit(true);
        // The hook is cleared before returning, because its lambda refers to closed, typed and
        // cancel, which die with this call.
        SetModalHook({});
        return closed;
    }

    // The editor must be a TEditor value. For example, edLog gives the "Свойства: " prefix
    // followed by the log title; message boxes are expected to carry this same caption.
    static QString Caption(int editor) {
        static const char* const titles[] = {"Домен", "Журнал", "SMTP сервер", "POP3 сервер", "SMTP клиент"};
        return QStringLiteral("Свойства: ") + QString::fromUtf8(titles[editor]);
    }

    // The scripted RAS stands in for the system dial-up, with available choosing whether dial-up
    // exists. DialUp is repointed at once because the old object is destroyed by the reset.
    void UseDialUp(bool available) {
        FDialUp = std::make_unique<TMvDialUp>(std::make_unique<TMvRasScripted>(available));
        DialUp = FDialUp.get();
    }

private slots:
    // The order matters: the current folder changes first so "afile" lands in the temporary
    // folder, and the globals and hooks are in place before CreateSettingsForms builds the forms.
    void initTestCase() {
        QVERIFY(FFolder.isValid());
        FPreviousFolder = QDir::currentPath();
        QVERIFY(QDir::setCurrent(FFolder.path()));
        // An empty plain file. Typing "afile/box" or "afile/log" then names a folder beneath a
        // file, which cannot be created.
        QFile file(QStringLiteral("afile"));
        QVERIFY(file.open(QIODevice::WriteOnly));

        FPreviousDialUp = DialUp;
        UseDialUp(true);
        FPreviousAccounts = AccountManager;
        FAccounts = std::make_unique<TMvAccountManager>();
        // Three accounts whose names differ in letter case, so domainLists can tell a
        // case-insensitive sort from a plain one.
        for (const char* name : {"postmaster", "Boss", "anna"})
            FAccounts->Accounts.Add().MailboxName = name;
        AccountManager = FAccounts.get();
        // A wrapper with no component and no form, used only as the holder of the dial-up entry
        // list the domain form reads.
        FVDialUp = std::make_unique<TMvVDialUp>(nullptr, nullptr);
        for (const char* name : {"Провайдер", "Backup"})
            FVDialUp->Entries.Add().Name = name;
        VDialUp = FVDialUp.get();

        // Every save request reports success.
        SetSaveHook([] { return true; });
        SetMessageBoxHook([this](const TMvMessageBoxRequest& request) {
            FBoxes << QString::fromStdString(request.Text);
            FBoxCaptions << QString::fromStdString(request.Caption);
            // Question boxes (those offering Yes) get FAnswer. Plain messages get Ok, which simply
            // closes them. Text and caption are recorded either way, in the order shown.
            return (request.Buttons & QMessageBox::Yes) ? FAnswer : QMessageBox::Ok;
        });

        FMainWindow = std::make_unique<QWidget>();
        FForms = CreateSettingsForms(FMainWindow.get());
    }

    // Hooks are cleared before the globals return to their previous values. Resetting the main
    // window destroys the forms parented to it. The old current folder is restored before
    // QTemporaryDir removes its folder.
    void cleanupTestCase() {
        SetMessageBoxHook({});
        SetSaveHook({});
        VDialUp = nullptr;
        DialUp = FPreviousDialUp;
        AccountManager = FPreviousAccounts;
        FMainWindow.reset();
        QDir::setCurrent(FPreviousFolder);
    }

    // Runs before each test function and each data row.
    void init() {
        FAnswer = QMessageBox::Yes;
        UseDialUp(true);
        MakeObjects();
    }

    // The global wrappers get their forms; every form opens on its first page with the title panel
    // on it, its caption and help topic, its first control focused.
    void createAttachesForms() {
        // A stack wrapper is made the global VLog only while the forms are created, then reset to
        // null so the global never points at it after the function returns. The checks expect
        // CreateSettingsForms to attach the new log form to that wrapper and to parent it to the
        // given widget.
        TMvVLog wrapper(nullptr, nullptr);
        VLog = &wrapper;
        QWidget parent;
        const TMvSettingsForms forms = CreateSettingsForms(&parent);
        VLog = nullptr;
        QVERIFY(wrapper.Form == forms.Log);
        QVERIFY(forms.Log->parent() == &parent);
    }

    // The log form's first focused control is its page control, pgcProperties, not a field.
    void openShowsTitle_data() {
        QTest::addColumn<int>("editor");
        QTest::addColumn<QString>("help");
        QTest::addColumn<QString>("firstControl");
        QTest::newRow("domain") << int(edDomain) << "s_domain.htm"
                                << "edtLocalDomain";
        QTest::newRow("log") << int(edLog) << "s_log.htm"
                             << "pgcProperties";
        QTest::newRow("smtpserver") << int(edSMTPServer) << "s_smtppop3.htm"
                                    << "edtPort";
        QTest::newRow("pop3server") << int(edPOP3Server) << "s_smtppop3.htm"
                                    << "edtPort";
        QTest::newRow("smtpclient") << int(edSMTPClient) << "s_smtpclnt.htm"
                                    << "edtHost";
    }
    void openShowsTitle() {
        QFETCH(int, editor);
        QFETCH(QString, help);
        QFETCH(QString, firstControl);
        // Every settings form is expected to be a TMvVPropertyForm, as the static_cast assumes.
        auto& form = static_cast<TMvVPropertyForm&>(*Wrapper(editor).Form);
        // Leaving the last page current is what lets the page-0 check below show that ObjectToForm
        // turns back to the first page.
        form.Pages()->setCurrentIndex(form.Pages()->count() - 1); // left on the last page
        Wrapper(editor).ObjectToForm();
        QCOMPARE(form.windowTitle(), Caption(editor));
        // The title label shows the caption without its prefix, for example only the log title for
        // edLog.
        QCOMPARE(form.TitleLabel()->text(), Caption(editor).mid(QStringLiteral("Свойства: ").size()));
        QCOMPARE(form.Pages()->currentIndex(), 0);
        QVERIFY(form.TitlePanel()->parentWidget() == form.Pages()->widget(0));
        // The 46-pixel height is required only when the form is visible, since a hidden widget
        // need not have its final geometry.
        QCOMPARE(form.TitlePanel()->height() == 46 || !form.isVisible(), true);
        QCOMPARE(QString::fromStdString(form.HelpKeyword()), help);
        QWidget* first = Control<QWidget>(form, firstControl);
        // A control with a focus proxy passes focus to it, so the proxy is what must hold focus.
        QVERIFY(form.focusWidget() == (first->focusProxy() != nullptr ? first->focusProxy() : first));
        // The OK button must be the default one, so Enter confirms the form.
        QVERIFY(form.findChild<QPushButton*>(QStringLiteral("btnOK"))->isDefault());
        // The panel follows the page the user turns to.
        if (form.Pages()->count() > 1) {
            form.Pages()->setCurrentIndex(1);
            QVERIFY(form.TitlePanel()->parentWidget() == form.Pages()->widget(1));
        }
    }

    // Each check in its order with its message; "ОК" closes only when none keeps the form open.
    void checks_data() {
        QTest::addColumn<int>("editor");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<bool>("answerNo");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("closes");
        // Suffix of the messages that ask whether to correct a value. Those boxes offer Yes and
        // No, so FAnswer decides them.
        const QString fix = QStringLiteral("\r\nЖелаете исправить?");
        const QString port = QString::fromUtf8(PortRangeMessage);
        const QString noTimeOut = QString::fromUtf8(NoTimeOutMessage);
        const QString badFolder = QStringLiteral("Некорректное имя папки.");
        // Shorthand so each row reads as its name followed by its five columns.
        auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
        row("domain defaults") << int(edDomain) << QStringList{} << false << QStringList{} << true;
        // With Yes, the form stays open for correction. The next row answers No and expects the
        // form to close with the value kept.
        row("domain bad name, fix") << int(edDomain) << QStringList{"edtLocalDomain=our domain"} << false
                                    << QStringList{"Некорректное имя домена." + fix} << false;
        row("domain bad name, keep") << int(edDomain) << QStringList{"edtLocalDomain=our domain"} << true
                                     << QStringList{"Некорректное имя домена." + fix} << true;
        // A kept value does not end the checks: the empty administrator is still reported after
        // the question, and that plain message keeps the form open.
        row("domain bad name kept, no admin")
            << int(edDomain) << QStringList{"edtLocalDomain=our domain", "cobAdmin="} << true
            << QStringList{"Некорректное имя домена." + fix, "Не указан администратор."} << false;
        row("domain no admin") << int(edDomain) << QStringList{"cobAdmin="} << false
                               << QStringList{"Не указан администратор."} << false;
        row("domain mailbox folder under a file")
            << int(edDomain) << QStringList{"edtFolderMailbox=afile/box"} << false << QStringList{badFolder}
            << false;
        row("domain log folder under a file") << int(edDomain) << QStringList{"edtFolderLog=afile/log"}
                                              << false << QStringList{badFolder} << false;
        row("domain inbound folder empty")
            << int(edDomain) << QStringList{"edtFolderInbound="} << false << QStringList{badFolder} << false;
        // A named connection is chosen, but the list selects nothing, so the connection message is
        // expected.
        row("domain named connection without a name")
            << int(edDomain) << QStringList{"rbtUseRAS=1", "chbRASConnection=1", "cobRASConnection="} << false
            << QStringList{"Не указано соединение."} << false;
        row("domain named connection")
            << int(edDomain) << QStringList{"rbtUseRAS=1", "chbRASConnection=1", "cobRASConnection=Backup"}
            << false << QStringList{} << true;
        // Switching to the local net is expected to skip the connection checks, even with an empty
        // named connection left in the controls.
        row("domain local net ignores the connection")
            << int(edDomain)
            << QStringList{"rbtUseRAS=1", "chbRASConnection=1", "cobRASConnection=", "rbtUseLocalNet=1"}
            << false << QStringList{} << true;
        row("log one file without a name") << int(edLog) << QStringList{"rbtLogToOneFile=1", "edtFileName="}
                                           << false << QStringList{"Не указано имя файла."} << false;
        // Logging by date is expected to need no file name, unlike logging to one file.
        row("log by date without a name")
            << int(edLog) << QStringList{"rbtLogByDate=1", "edtFileName="} << false << QStringList{} << true;
        row("log size 0") << int(edLog) << QStringList{"chbLimitLogSize=1", "edtMaxLogSize=0"} << false
                          << QStringList{"Количество должно быть > 0."} << false;
        // Empty text counts as 0, as DecimalOf("") == 0 in conversions shows.
        row("log size empty") << int(edLog) << QStringList{"chbLimitLogSize=1", "edtMaxLogSize="} << false
                              << QStringList{"Количество должно быть > 0."} << false;
        row("log size 0 unlimited") << int(edLog) << QStringList{"chbLimitLogSize=0", "edtMaxLogSize=0"}
                                    << false << QStringList{} << true;
        // 0, empty text and 65536 lie outside the range 1..65535, whose ends are accepted by the
        // rows that follow. Each is tried in all three editors that have a port.
        for (const char* text : {"0", "", "65536"}) {
            QTest::addRow("smtpserver port '%s'", text)
                << int(edSMTPServer) << QStringList{"edtPort=" + QString(text)} << false << QStringList{port}
                << false;
            QTest::addRow("pop3server port '%s'", text)
                << int(edPOP3Server) << QStringList{"edtPort=" + QString(text)} << false << QStringList{port}
                << false;
            QTest::addRow("smtpclient port '%s'", text)
                << int(edSMTPClient) << QStringList{"edtPort=" + QString(text)} << false << QStringList{port}
                << false;
        }
        for (const char* text : {"1", "65535"})
            for (int editor : {edSMTPServer, edPOP3Server, edSMTPClient})
                QTest::addRow("%s port %s", EditorName(editor), text)
                    << editor << QStringList{"edtPort=" + QString(text)} << false << QStringList{} << true;
        // A missing time-out is refused only while idle closing is checked. The port row shows
        // that a failing plain message ends the checks: with both fields empty, only the port
        // message appears.
        for (int editor : {edSMTPServer, edPOP3Server}) {
            QTest::addRow("%s no time-out", EditorName(editor))
                << editor << QStringList{"edtTimeOut="} << false << QStringList{noTimeOut} << false;
            QTest::addRow("%s idle kept open", EditorName(editor))
                << editor << QStringList{"chbIdleClose=0", "edtTimeOut="} << false << QStringList{} << true;
            QTest::addRow("%s port before time-out", EditorName(editor))
                << editor << QStringList{"edtPort=", "edtTimeOut="} << false << QStringList{port} << false;
            // A failure count above 0 needs both a period and a blocking duration above 0. With
            // all three at 0, nothing is asked.
            QTest::addRow("%s ban without period", EditorName(editor))
                << editor << QStringList{"edtBanFailures=3", "edtBanWindowMinutes=0"} << false
                << QStringList{"Период должен быть > 0."} << false;
            QTest::addRow("%s ban without duration", EditorName(editor))
                << editor << QStringList{"edtBanFailures=3", "edtBanMinutes="} << false
                << QStringList{"Срок блокировки должен быть > 0."} << false;
            QTest::addRow("%s no ban", EditorName(editor))
                << editor << QStringList{"edtBanFailures=0", "edtBanWindowMinutes=0", "edtBanMinutes=0"}
                << false << QStringList{} << true;
        }
        for (int editor : {edSMTPServer, edPOP3Server}) {
            // These are the default plain ports of the two servers, so typing them as the TLS port
            // is expected to clash.
            const QString port = editor == edSMTPServer ? "25" : "110";
            QTest::addRow("%s TLS port is the plain port", EditorName(editor))
                << editor << QStringList{"chbTlsEnabled=1", "edtTlsPort=" + port} << false
                << QStringList{"Порт TLS должен отличаться от основного порта."} << false;
            QTest::addRow("%s TLS key without certificate", EditorName(editor))
                << editor << QStringList{"chbTlsEnabled=1", "edtTlsKeyFile=/etc/mail.key"} << false
                << QStringList{"Файл сертификата и файл ключа указываются вместе (или ни один из них)."}
                << false;
            // TLS with port 0 and neither a certificate nor a key file is expected to be accepted.
            QTest::addRow("%s TLS self-signed", EditorName(editor))
                << editor << QStringList{"chbTlsEnabled=1", "edtTlsPort=0"} << false << QStringList{} << true;
            QTest::addRow("%s TLS off, fields not asked", EditorName(editor))
                << editor << QStringList{"chbTlsEnabled=0"} << false << QStringList{} << true;
        }
        // 2097151 KB is the largest size allowed. As bytes, 2097151 × 1024 = 2147482624, while
        // 2097152 × 1024 = 2147483648, that is 2^31.
        row("smtpserver message too large")
            << int(edSMTPServer) << QStringList{"edtMaxMessageSize=2097152"} << false
            << QStringList{"Размер письма должен быть не больше 2097151 Кб."} << false;
        // Limits of 0, an empty free-space field and the largest message size are all expected to
        // pass.
        row("smtpserver limits off") << int(edSMTPServer)
                                     << QStringList{"edtMaxRecipients=0",         "edtMaxMessageSize=2097151",
                                                    "edtMinFreeSpaceMB=",         "edtMaxSessions=0",
                                                    "edtMaxSessionsPerAddress=0", "edtMaxLoginFailures=0"}
                                     << false << QStringList{} << true;
        row("smtpclient bad host, fix") << int(edSMTPClient) << QStringList{"edtHost=relay host"} << false
                                        << QStringList{"Некорректный адрес сервера." + fix} << false;
        // The kept host is followed by the time-out check, whose plain message keeps the form
        // open.
        row("smtpclient bad host kept, no time-out")
            << int(edSMTPClient) << QStringList{"edtHost=relay host", "edtTimeout="} << true
            << QStringList{"Некорректный адрес сервера." + fix, noTimeOut} << false;
        // "000" is expected to pass, while empty time-out text is refused in the row above.
        row("smtpclient time-out 000")
            << int(edSMTPClient) << QStringList{"edtTimeout=000"} << false << QStringList{} << true;
        // An EHLO name with a space gets the same domain-name question as the domain editor.
        row("smtpclient bad EHLO name")
            << int(edSMTPClient) << QStringList{"chbEHLOName=1", "edtEHLOName=a b"} << false
            << QStringList{"Некорректное имя домена." + fix} << false;
        row("smtpclient EHLO name unused")
            << int(edSMTPClient) << QStringList{"chbEHLOName=0", "edtEHLOName=a b"} << false << QStringList{}
            << true;
        row("smtpclient no user") << int(edSMTPClient) << QStringList{"chbUseAuth=1", "edtUserName="} << false
                                  << QStringList{QString::fromUtf8(NoUserNameMessage)} << false;
        const QString badPin =
            QStringLiteral("Некорректный отпечаток сертификата (SHA-256: 64 шестнадцатеричные цифры).");
        // A fingerprint needs 64 hex digits. "AB:CD" has four, and a leading colon followed by 64
        // digits is refused as well.
        row("smtpclient short fingerprint") << int(edSMTPClient) << QStringList{"edtTlsFingerprint=AB:CD"}
                                            << false << QStringList{badPin} << false;
        row("smtpclient fingerprint with a stray colon")
            << int(edSMTPClient) << QStringList{"edtTlsFingerprint=:" + QString(64, u'a')} << false
            << QStringList{badPin} << false;
        // Upper-case hex digits are accepted.
        row("smtpclient fingerprint")
            << int(edSMTPClient) << QStringList{"edtTlsFingerprint=" + QString(64, u'A')} << false
            << QStringList{} << true;
        // A missing CA file is a question, so answering No keeps the path and lets the form close.
        row("smtpclient missing CA file, fix")
            << int(edSMTPClient) << QStringList{"edtTlsCAFile=/nonexistent/ca.pem"} << false
            << QStringList{"Файл /nonexistent/ca.pem не найден." + fix} << false;
        row("smtpclient missing CA file kept")
            << int(edSMTPClient) << QStringList{"edtTlsCAFile=/nonexistent/ca.pem"} << true
            << QStringList{"Файл /nonexistent/ca.pem не найден." + fix} << true;
    }
    // When the form stays open, the component's dump must be unchanged, showing that a refused
    // "ОК" writes nothing. Every box must carry the editor's caption.
    void checks() {
        QFETCH(int, editor);
        QFETCH(QStringList, typed);
        QFETCH(bool, answerNo);
        QFETCH(QStringList, messages);
        QFETCH(bool, closes);
        FAnswer = answerNo ? QMessageBox::No : QMessageBox::Yes;
        TMvComponent& component = *Wrapper(editor).Component;
        const std::string before = Bytes(component);
        QCOMPARE(Edit(Wrapper(editor), typed), closes);
        QCOMPARE(FBoxes, messages);
        for (const QString& caption : FBoxCaptions)
            QCOMPARE(caption, Caption(editor));
        if (!closes)
            QVERIFY(Bytes(component) == before);
    }

    // A kept value is stored as typed.
    void keptValueIsStored() {
        // Answering No to the domain-name question keeps the text exactly as typed, space
        // included, in the component's Name.
        FAnswer = QMessageBox::No;
        QVERIFY(Edit(*FVDomain, {"edtLocalDomain=our domain"}));
        QCOMPARE(QString::fromStdString(FDomain->Name), QStringLiteral("our domain"));
    }

    // ForceFolder creates the folder when the form is confirmed, also when a later check fails.
    void folderCreatedEvenWhenALaterCheckFails() {
        // Relative to the temporary folder made current in initTestCase.
        QVERIFY(!QDir(QStringLiteral("new/deep/box")).exists());
        // The mailbox folder passes its check, and the log folder under the file "afile" fails, so
        // the form stays open.
        QVERIFY(!Edit(*FVDomain, {"edtFolderMailbox=new/deep/box", "edtFolderLog=afile/log"}));
        QCOMPARE(FBoxes, QStringList{QStringLiteral("Некорректное имя папки.")});
        QVERIFY(QDir(QStringLiteral("new/deep/box")).exists());
        // Read back with a trailing separator; a backslash counts as one.
        QVERIFY(Edit(*FVDomain, {"edtFolderMailbox=new/deep/box", "edtFolderLog=logs\\"}));
        QCOMPARE(QString::fromStdString(FVDomain->MailboxFolder), QStringLiteral("new/deep/box/"));
        QCOMPARE(QString::fromStdString(FVDomain->LogFolder), QStringLiteral("logs\\"));
    }

    // The enabling rules: after the toggles are clicked, which controls are enabled.
    void updateControls_data() {
        QTest::addColumn<int>("editor");
        QTest::addColumn<QStringList>("typed");
        // A name followed by "=1" expects the control enabled, and by "=0" expects it disabled.
        QTest::addColumn<QStringList>("enabled"); // name=1 enabled, name=0 disabled
        auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
        const QStringList domainControls{"chbRASConnection", "cobRASConnection", "chbUseAnyRASConnection"};
        // The local net disables all three connection controls, while both radio buttons stay
        // enabled.
        row("domain local net") << int(edDomain) << QStringList{"rbtUseLocalNet=1"}
                                << QStringList{"rbtUseRAS=1", "rbtUseLocalNet=1", "chbRASConnection=0",
                                               "cobRASConnection=0", "chbUseAnyRASConnection=0"};
        row("domain dial-up, any connection")
            << int(edDomain) << QStringList{"rbtUseRAS=1"}
            << QStringList{"chbRASConnection=1", "cobRASConnection=0", "chbUseAnyRASConnection=0"};
        row("domain dial-up, named and any")
            << int(edDomain) << QStringList{"rbtUseRAS=1", "chbRASConnection=1"}
            << QStringList{"chbRASConnection=1", "cobRASConnection=1", "chbUseAnyRASConnection=1"};
        // Clearing "any connection" leaves only the named one, whose box is then expected to be
        // disabled.
        row("domain dial-up, named only")
            << int(edDomain) << QStringList{"rbtUseRAS=1", "chbRASConnection=1", "chbUseAnyRASConnection=0"}
            << QStringList{"chbRASConnection=0", "cobRASConnection=1", "chbUseAnyRASConnection=1"};
        row("domain named cleared") << int(edDomain)
                                    << QStringList{"rbtUseRAS=1", "chbRASConnection=1", "chbRASConnection=0"}
                                    << QStringList{"chbRASConnection=1", "cobRASConnection=0",
                                                   "chbUseAnyRASConnection=0"};
        // Not saving disables the file name, the limit box and the size, even with the limit box
        // checked.
        row("log no files") << int(edLog) << QStringList{"chbLimitLogSize=1", "rbtDontSave=1"}
                            << QStringList{"edtFileName=0", "chbLimitLogSize=0", "edtMaxLogSize=0"};
        // By date, the name field is disabled, and the size follows the limit box.
        row("log by date, limited") << int(edLog) << QStringList{"rbtLogByDate=1", "chbLimitLogSize=1"}
                                    << QStringList{"edtFileName=0", "chbLimitLogSize=1", "edtMaxLogSize=1"};
        row("log one file, unlimited")
            << int(edLog) << QStringList{"rbtLogToOneFile=1", "chbLimitLogSize=0"}
            << QStringList{"edtFileName=1", "chbLimitLogSize=1", "edtMaxLogSize=0"};
        // A cleared idle box disables the time-out. Without required authentication, both
        // mechanism boxes are disabled.
        row("smtpserver idle open, no auth required")
            << int(edSMTPServer) << QStringList{"chbIdleClose=0", "chbAuthRequired=0"}
            << QStringList{"edtTimeOut=0", "chbAuthPlainLogin=0", "chbAuthCRAM_MD5=0"};
        row("smtpserver auth required")
            << int(edSMTPServer) << QStringList{"chbAuthRequired=1"}
            << QStringList{"edtTimeOut=1", "chbAuthPlainLogin=1", "chbAuthCRAM_MD5=1"};
        row("smtpserver only PLAIN/LOGIN left")
            << int(edSMTPServer) << QStringList{"chbAuthRequired=1", "chbAuthCRAM_MD5=0"}
            << QStringList{"chbAuthPlainLogin=0", "chbAuthCRAM_MD5=1"};
        // Clearing USER/PASS leaves APOP as the only method, so APOP is disabled and the cleared
        // box stays enabled.
        row("pop3server USER/PASS cleared")
            << int(edPOP3Server) << QStringList{"chbBasicAuth=0", "chbIdleClose=0"}
            << QStringList{"chbBasicAuth=1", "chbAPOPAuth=0", "edtTimeOut=0"};
        row("pop3server both") << int(edPOP3Server) << QStringList{}
                               << QStringList{"chbBasicAuth=1", "chbAPOPAuth=1", "edtTimeOut=1"};
        // The TLS box turns its four controls on or off together in both servers.
        for (int editor : {edSMTPServer, edPOP3Server}) {
            const QStringList tls{"edtTlsCertificateFile", "edtTlsKeyFile", "edtTlsPort",
                                  "chbPlainLoginsOnlyOverTls"};
            // Builds "name=state" for each of the four TLS controls.
            auto all = [&](const char* state) {
                QStringList list;
                for (const QString& name : tls)
                    list << name + "=" + state;
                return list;
            };
            QTest::addRow("%s TLS off", EditorName(editor))
                << editor << QStringList{"chbTlsEnabled=0"} << all("0");
            QTest::addRow("%s TLS on", EditorName(editor))
                << editor << QStringList{"chbTlsEnabled=1"} << all("1");
        }
        // With the defaults, both the EHLO box and the login box are expected unchecked, since
        // their fields are disabled.
        row("smtpclient defaults") << int(edSMTPClient) << QStringList{}
                                   << QStringList{"edtEHLOName=0", "edtUserName=0", "edtPassword=0"};
        row("smtpclient EHLO name and login")
            << int(edSMTPClient) << QStringList{"chbEHLOName=1", "chbUseAuth=1"}
            << QStringList{"edtEHLOName=1", "edtUserName=1", "edtPassword=1"};
    }
    // ObjectToForm first, because the shared form still holds whatever the previous row typed into
    // it.
    void updateControls() {
        QFETCH(int, editor);
        QFETCH(QStringList, typed);
        QFETCH(QStringList, enabled);
        QWidget& form = *Wrapper(editor).Form;
        Wrapper(editor).ObjectToForm();
        for (const QString& assignment : typed)
            Type(form, assignment);
        for (const QString& expected : enabled) {
            const QString name = expected.section(u'=', 0, 0);
            QVERIFY2(Control<QWidget>(form, name)->isEnabled() == (expected.endsWith(u"=1")),
                     qPrintable(expected));
        }
    }

    // Clearing a box disables its partner, which stays checked.
    void disabledPartnerStaysChecked_data() {
        QTest::addColumn<int>("editor");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("partner");
        QTest::newRow("domain") << int(edDomain)
                                << QStringList{"rbtUseRAS=1", "chbRASConnection=1", "chbRASConnection=0"}
                                << "chbUseAnyRASConnection";
        QTest::newRow("pop3server") << int(edPOP3Server) << QStringList{"chbBasicAuth=0"} << "chbAPOPAuth";
    }
    // A disabled partner keeps its check, so the setting it stands for is not lost while it is
    // locked.
    void disabledPartnerStaysChecked() {
        QFETCH(int, editor);
        QFETCH(QStringList, typed);
        QFETCH(QString, partner);
        QWidget& form = *Wrapper(editor).Form;
        Wrapper(editor).ObjectToForm();
        for (const QString& assignment : typed)
            Type(form, assignment);
        auto* box = Control<QCheckBox>(form, partner);
        QVERIFY(!box->isEnabled());
        QVERIFY(box->isChecked());
    }

    // Without dial-up on the computer both connection types are disabled, the stored one shown.
    void domainWithoutDialUp() {
        // Dial-up is made unavailable before the form is filled, because ObjectToForm decides the
        // enabling.
        UseDialUp(false);
        FVDomain->UseDialUp = true;
        FVDomain->ObjectToForm();
        QWidget& form = *FForms.Domain;
        QVERIFY(!Control<QRadioButton>(form, "rbtUseRAS")->isEnabled());
        QVERIFY(!Control<QRadioButton>(form, "rbtUseLocalNet")->isEnabled());
        QVERIFY(Control<QRadioButton>(form, "rbtUseRAS")->isChecked());
    }

    // The lists: the accounts sorted, the dial-up entries in their order, the stored name chosen
    // without regard to letter case.
    void domainLists() {
        // Stored names differ in letter case from the listed ones. The expected selections show
        // the match ignores case and that the listed spelling is what is shown.
        FVDomain->Administrator = "BOSS";
        FVDomain->ConnectionName = "backup";
        FVDomain->ObjectToForm();
        auto* admin = Control<QComboBox>(*FForms.Domain, "cobAdmin");
        QStringList names;
        for (int i = 0; i < admin->count(); ++i)
            names << admin->itemText(i);
        // Accounts are in case-insensitive order, where a plain byte order would put the
        // capitalised name first.
        QCOMPARE(names, (QStringList{"anna", "Boss", "postmaster"}));
        QCOMPARE(admin->currentText(), QStringLiteral("Boss"));
        auto* connection = Control<QComboBox>(*FForms.Domain, "cobRASConnection");
        // The dial-up entries appear in the order they were added, not sorted.
        QCOMPARE(connection->itemText(0), QStringLiteral("Провайдер"));
        QCOMPARE(connection->currentText(), QStringLiteral("Backup"));
        FVDomain->Administrator = "nobody";
        FVDomain->ObjectToForm();
        // An administrator not in the list leaves nothing selected.
        QCOMPARE(admin->currentIndex(), -1);
    }

    // The idle time-out: negative keeps idle connections (box cleared), minutes of the absolute value.
    void idleTimeOut_data() {
        QTest::addColumn<int>("editor");
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("shown");
        for (int editor : {edSMTPServer, edPOP3Server}) {
            QTest::addRow("%s -600000", EditorName(editor)) << editor << -600000 << false << "10";
            QTest::addRow("%s 90000", EditorName(editor)) << editor << 90000 << true << "1";
        }
    }
    void idleTimeOut() {
        QFETCH(int, editor);
        QFETCH(int, stored);
        QFETCH(bool, checked);
        QFETCH(QString, shown);
        QWidget& form = *Wrapper(editor).Form;
        // A reference into the wrapper, so the values stored by the later Edit calls are read
        // through it.
        int32_t& timeOut = editor == edSMTPServer ? FVSMTPServer->TimeOut : FVPOP3Server->TimeOut;
        timeOut = stored;
        Wrapper(editor).ObjectToForm();
        QCOMPARE(Control<QCheckBox>(form, "chbIdleClose")->isChecked(), checked);
        QCOMPARE(Control<QLineEdit>(form, "edtTimeOut")->text(), shown);
        QVERIFY(Edit(Wrapper(editor), {"chbIdleClose=0", "edtTimeOut=7"}));
        // 7 minutes with the box cleared is stored negative: -7 × 60000 = -420000.
        QCOMPARE(timeOut, -420000);
        // 0 minutes with the box cleared is 0, shown with the box checked the next time.
        QVERIFY(Edit(Wrapper(editor), {"chbIdleClose=0", "edtTimeOut=0"}));
        // A 0 typed with the box cleared cannot be negative, so it reads back as 0 with the box
        // checked.
        QCOMPARE(timeOut, 0);
        Wrapper(editor).ObjectToForm();
        QVERIFY(Control<QCheckBox>(form, "chbIdleClose")->isChecked());
    }

    // Every field of an editor reaches the component with "ОК".
    void valuesReachTheComponent() {
        QVERIFY(
            Edit(*FVSMTPClient, {"edtHost=relay.example", "edtPort=2525", "edtTimeout=3", "chbEHLOName=1",
                                 "edtEHLOName=gw.example", "chbUseAuth=1", "edtUserName=me", "edtPassword=pw",
                                 "cobTlsMode=TLS с начала соединения (порт 465)",
                                 "edtTlsCAFile=/etc/hostname", "edtTlsFingerprint=" + QString(64, u'b')}));
        // The check reads the component, showing "ОК" writes through the wrapper to the live
        // object.
        QCOMPARE(FSMTPClient->Host, std::string("relay.example"));
        QCOMPARE(FSMTPClient->Port, 2525);
        // The time-out field is in minutes: 3 × 60000 = 180000 ms.
        QCOMPARE(FSMTPClient->Timeout, 180000);
        QVERIFY(FSMTPClient->UseEHLOName && FSMTPClient->UseAuth);
        QCOMPARE(FSMTPClient->EHLOName, std::string("gw.example"));
        QCOMPARE(FSMTPClient->UserName, std::string("me"));
        QCOMPARE(FSMTPClient->Password, std::string("pw"));
        QCOMPARE(int(FSMTPClient->TlsMode), int(ctmImplicit));
        // /etc/hostname serves only as a file that exists, since a missing CA file would bring up
        // a question.
        QCOMPARE(FSMTPClient->TlsCAFile, std::string("/etc/hostname"));
        QCOMPARE(FSMTPClient->TlsFingerprint, std::string(64, 'b'));
        QVERIFY(Edit(*FVSMTPClient, {"cobTlsMode=Только STARTTLS"}));
        QCOMPARE(int(FSMTPClient->TlsMode), int(ctmRequired));

        QVERIFY(
            Edit(*FVLog, {"rbtLogByDayOfWeek=1", "chbLimitLogSize=1", "edtMaxLogSize=64", "rbtLevelLow=1"}));
        // Logging by day of the week is stored as mode 2, and the low level as 0.
        QCOMPARE(int(FLog->Mode), 2);
        QCOMPARE(FLog->MaxSizeKB, 64);
        QCOMPARE(int(FLog->GetLevel()), 0);

        // 1000000 bytes is about 976.6 KB, so it cannot be shown exactly in the KB field. The test
        // expects it to survive an edit that leaves that field alone.
        FVSMTPServer->MaxMessageSize = 1000000; // not whole KB: kept while its field is untouched
        QVERIFY(Edit(*FVSMTPServer, {"edtMaxRecipients=10", "edtBanFailures=2", "edtBanMinutes=60"}));
        QCOMPARE(FVSMTPServer->MaxMessageSize, 1000000);
        QCOMPARE(FVSMTPServer->MaxRecipients, 10);
        QCOMPARE(FVSMTPServer->BanFailures, 2);
        QCOMPARE(FVSMTPServer->BanMinutes, 60);
        QVERIFY(Edit(*FVSMTPServer, {"edtMaxMessageSize=2048"}));
        // A typed size is in KB: 2048 × 1024 = 2097152 bytes.
        QCOMPARE(FVSMTPServer->MaxMessageSize, 2048 * 1024);

        QVERIFY(Edit(*FVPOP3Server, {"edtMaxSessions=7", "chbAPOPAuth=0"}));
        QCOMPARE(FVPOP3Server->MaxSessions, 7);
        // APOP can be cleared while USER/PASS stays on.
        QVERIFY(!FVPOP3Server->AllowAPOP);

        // The files must exist: a missing one is questioned.
        const QString certificate = FFolder.filePath("mail.pem"), key = FFolder.filePath("mail.key");
        for (const QString& path : {certificate, key}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(
            Edit(*FVSMTPServer, {"chbTlsEnabled=1", "edtTlsCertificateFile=" + certificate,
                                 "edtTlsKeyFile=" + key, "edtTlsPort=465", "chbPlainLoginsOnlyOverTls=0"}));
        // Clearing the "plain logins only over TLS" box reaches the component. The POP3 edit below
        // leaves it checked and expects true.
        QVERIFY(FSMTPServer->TlsEnabled && !FSMTPServer->PlainLoginsOnlyOverTls);
        QCOMPARE(FSMTPServer->TlsCertificateFile, certificate.toStdString());
        QCOMPARE(FSMTPServer->TlsKeyFile, key.toStdString());
        QCOMPARE(FSMTPServer->TlsPort, 465);
        QVERIFY(Edit(*FVPOP3Server, {"chbTlsEnabled=1", "edtTlsPort=995"}));
        QVERIFY(FPOP3Server->TlsEnabled && FPOP3Server->PlainLoginsOnlyOverTls);
        QCOMPARE(FPOP3Server->TlsPort, 995);
    }

    // "Отмена" leaves wrapper and component as they were.
    void cancelChangesNothing_data() {
        QTest::addColumn<int>("editor");
        QTest::addColumn<QStringList>("typed");
        QTest::newRow("domain") << int(edDomain)
                                << QStringList{"edtLocalDomain=other.example", "chbAutoDisconnect=1"};
        QTest::newRow("log") << int(edLog) << QStringList{"rbtDontSave=1"};
        QTest::newRow("smtpserver") << int(edSMTPServer) << QStringList{"edtPort=2525", "edtMaxSessions=1"};
        QTest::newRow("pop3server") << int(edPOP3Server) << QStringList{"edtPort=1110", "chbBasicAuth=0"};
        QTest::newRow("smtpclient") << int(edSMTPClient) << QStringList{"edtHost=x.example", "chbUseAuth=1"};
    }
    void cancelChangesNothing() {
        QFETCH(int, editor);
        QFETCH(QStringList, typed);
        TMvVObject& wrapper = Wrapper(editor);
        const std::string wrapperBefore = Bytes(wrapper);
        const std::string componentBefore = Bytes(*wrapper.Component);
        // After "Отмена", no box is expected, so no check runs, and both the wrapper and the
        // component dumps stay the same.
        QVERIFY(!Edit(wrapper, typed, true));
        QVERIFY(FBoxes.isEmpty());
        QVERIFY(Bytes(wrapper) == wrapperBefore);
        QVERIFY(Bytes(*wrapper.Component) == componentBefore);
    }

    // "Проверить" logs in with what the form holds, not the saved settings, and says how it went.
    void relayCheckUsesTheForm() {
        QWidget& form = *FForms.SMTPClient;
        auto* button = Control<QPushButton>(form, "btnTest");
        const std::string saved = Bytes(*FVSMTPClient);
        std::vector<std::string> lines;
        {
            // The relay lives in this block, so its destructor joins the thread before the
            // assertions read the copied lines.
            TRelay relay(false);
            // The form is filled from the saved settings, then overwritten by typing. The AUTH
            // line below proves the typed user and password were used.
            FVSMTPClient->ObjectToForm();
            for (const QString& assignment :
                 {QStringLiteral("edtHost=127.0.0.1"), "edtPort=" + QString::number(relay.Port()),
                  QStringLiteral("chbUseAuth=1"), QStringLiteral("edtUserName=me"),
                  QStringLiteral("edtPassword=pw")})
                Type(form, assignment);
            FBoxes.clear();
            button->click();
            // The button must be disabled while the check runs, so a second check cannot start
            // meanwhile.
            QVERIFY(!button->isEnabled()); // until the result is in
            // Waits up to 10 s, processing events, until the result box has been shown once.
            QTRY_COMPARE_WITH_TIMEOUT(FBoxes.size(), 1, 10000);
            relay.Join();
            lines = relay.Lines;
        }
        QVERIFY(std::find(lines.begin(), lines.end(),
                          "AUTH PLAIN " + EncodeBase64(std::string("\0me\0pw", 6))) != lines.end());
        QCOMPARE(FBoxes.front(), QStringLiteral("Соединение установлено, вход выполнен"));
        QCOMPARE(FBoxCaptions.front(), Caption(edSMTPClient));
        QVERIFY(button->isEnabled());
        // The wrapper dump matches the one taken before, so the check does not write the form
        // back.
        QVERIFY(Bytes(*FVSMTPClient) == saved);
    }

    // Closing the form ends a check that waits for a silent relay; its result never shows.
    void closingEndsTheRelayCheck() {
        auto& form = *FForms.SMTPClient;
        // The relay's destructor at the end of the function waits until the client leaves or 5 s
        // pass.
        TRelay relay(true);
        FVSMTPClient->ObjectToForm();
        Type(form, "edtHost=127.0.0.1");
        Type(form, "edtPort=" + QString::number(relay.Port()));
        FBoxes.clear();
        Control<QPushButton>(form, "btnTest")->click();
        // Closing right after the click must end the pending check. processEvents then delivers
        // anything that was queued, and no box may result.
        form.reject();
        QCoreApplication::processEvents();
        QVERIFY(FBoxes.isEmpty());
        QVERIFY(Control<QPushButton>(form, "btnTest")->isEnabled());
    }

    // Number fields take digits, time fields also ":"; both take backspace.
    void keyFilters() {
        QLineEdit number;
        QLineEdit time;
        InstallNumberFieldKeyPress(&number);
        InstallTimeFieldKeyPress(&time);
        for (QLineEdit* field : {&number, &time}) {
            // The number field keeps 1, 2 and 3 ("123"), and the time field also keeps the colon
            // ("12:3"). Backspace then removes the last character of each.
            QTest::keyClicks(field, "1a2:-3 ");
            QTest::keyClick(field, Qt::Key_Backspace);
        }
        QCOMPARE(number.text(), QStringLiteral("12"));
        QCOMPARE(time.text(), QStringLiteral("12:"));
    }

    void conversions() {
        // DecimalOf gives 0 for empty text, for any non-digit and for a value too large. Leading
        // zeros are allowed.
        QCOMPARE(DecimalOf(""), 0);
        QCOMPARE(DecimalOf("042"), 42);
        QCOMPARE(DecimalOf("12a"), 0);
        QCOMPARE(DecimalOf("99999999999"), 0);
        // MinutesText uses the absolute value, truncated to whole minutes, but shows any nonzero
        // value under a minute as "1". For example, 119999 gives 1, and 30000 and -1 also give 1.
        QCOMPARE(MinutesText(-600000), QStringLiteral("10"));
        QCOMPARE(MinutesText(119999), QStringLiteral("1"));
        QCOMPARE(MinutesText(30000), QStringLiteral("1"));
        QCOMPARE(MinutesText(-1), QStringLiteral("1"));
        QCOMPARE(MinutesText(0), QStringLiteral("0"));
        // MillisecondsOf multiplies minutes by 60000. A product beyond int32 is clamped to its
        // largest value, as 999999999 × 60000 would be.
        QCOMPARE(MillisecondsOf("3"), 180000);
        QCOMPARE(MillisecondsOf(""), 0);
        QCOMPARE(MillisecondsOf("999999999"), std::numeric_limits<int32_t>::max());
    }

    // With MV_SCREENSHOT_DIR set, every page of every form as a PNG, for a person to look at.
    void screenshots() {
        // Without the variable set, the test passes doing nothing.
        const QByteArray folder = qgetenv("MV_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        for (int editor : {edDomain, edLog, edSMTPServer, edPOP3Server, edSMTPClient}) {
            auto& form = static_cast<TMvVPropertyForm&>(*Wrapper(editor).Form);
            Wrapper(editor).ObjectToForm();
            form.show();
            for (int page = 0; page < form.Pages()->count(); ++page) {
                form.Pages()->setCurrentIndex(page);
                // Lets the page switch be laid out and painted before grab() copies the form.
                QCoreApplication::processEvents();
                // Files are named from the form's object name and the page index.
                QVERIFY(form.grab().save(QString("%1/%2-%3.png").arg(folder, form.objectName()).arg(page)));
            }
            form.hide();
        }
    }
};

// QTEST_MAIN supplies main(). The moc include is needed because the Q_OBJECT class is declared in
// this source file.
QTEST_MAIN(TestMvSettingsForms)
#include "TestMvSettingsForms.moc"
