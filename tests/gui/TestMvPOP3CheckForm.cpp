// "Проверить" on the external account form, against a POP3 server scripted on loopback: it logs in
// with the typed values, shows the result through the message-box hook, and closing the form ends
// a check that waits.
#include "gui/MvVComponents.h"
#include "gui/MvVisual.h"
#include "gui/fPOP3ClientItem.h"
#include "net/client/MvPOP3Client.h"
#include "platform/MvSocket.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace mv;

namespace {

const std::string Stamp = "<77.1700000000@pop.example>";

template <class T>
T* Control(QWidget& form, const char* name) {
    T* control = form.findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr)
        qFatal("no control %s", name);
    return control;
}

// A POP3 server for one connection: greets with a timestamp, answers every command with its reply
// (PASS with passReply) and keeps the lines; a silent one says nothing and notes whether the client
// left within its 5 s. Every wait is bounded.
class TServer {
public:
    explicit TServer(bool silent, std::string passReply = "+OK") {
        std::string error;
        if (!FListener.Open(0, error))
            qFatal("no listener: %s", error.c_str());
        FThread = std::thread([this, silent, passReply] {
            int errorCode = 0;
            auto connection = FListener.Accept(5000, errorCode);
            if (!connection)
                return;
            Accepted.store(true);
            if (silent) {
                ClientLeft = ReadLine(*connection).empty() && !FTimedOut;
                return;
            }
            connection->Write("+OK POP3 ready " + Stamp + "\r\n", 5000);
            for (std::string line; !(line = ReadLine(*connection)).empty();) {
                Lines.push_back(line);
                connection->Write((line.rfind("PASS", 0) == 0 ? passReply : std::string("+OK")) + "\r\n",
                                  5000);
            }
        });
    }
    ~TServer() { Join(); }
    void Join() {
        if (FThread.joinable())
            FThread.join();
    }
    int Port() const { return FListener.BoundPort(); }
    std::vector<std::string> Lines; // after Join
    bool ClientLeft = false;        // after Join
    std::atomic<bool> Accepted{false};

private:
    // A line without CR LF; empty when the client left or nothing came in 5 s.
    std::string ReadLine(TMvConnection& connection) {
        for (;;) {
            if (const size_t end = FBuffer.find("\r\n"); end != std::string::npos) {
                std::string line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 2);
                return line;
            }
            char chunk[1024];
            size_t received = 0;
            const TMvReadStatus status = connection.Read(chunk, sizeof chunk, 5000, received);
            if (status != TMvReadStatus::Data) {
                FTimedOut = status == TMvReadStatus::TimedOut;
                return {};
            }
            FBuffer.append(chunk, received);
        }
    }

    TMvListener FListener;
    std::string FBuffer;
    bool FTimedOut = false;
    std::thread FThread;
};

} // namespace

class TestMvPOP3CheckForm : public QObject {
    Q_OBJECT

    // The saved account points elsewhere: the check must use what is typed.
    void OpenSavedAccount() {
        FAccount = TMvVPOP3ClientItem();
        FAccount.SetNewDefaults();
        FAccount.TlsMode = ctmNone; // saved before TLS: the check logs in on the plain connection
        FAccount.Host = "saved.example";
        FAccount.UserName = "saved";
        FAccount.Password = "old";
        FAccount.DeliveryTarget = "<Сортировщик>";
        FForm->ItemToForm(FAccount);
    }

    void TypeServer(int port, const char* user, const char* password, bool useAPOP) {
        Control<QLineEdit>(*FForm, "edtHost")->setText(QStringLiteral("127.0.0.1"));
        Control<QLineEdit>(*FForm, "edtPort")->setText(QString::number(port));
        Control<QLineEdit>(*FForm, "edtUserName")->setText(QString::fromUtf8(user));
        Control<QLineEdit>(*FForm, "edtPassword")->setText(QString::fromUtf8(password));
        Control<QCheckBox>(*FForm, "chbUseAPOP")->setChecked(useAPOP);
    }

    std::unique_ptr<TfrmPOP3ClientItem> FForm;
    TMvVPOP3ClientItem FAccount;
    QStringList FBoxes;
    QStringList FCaptions;

private slots:
    void initTestCase() {
        SetMessageBoxHook([this](const TMvMessageBoxRequest& request) {
            FBoxes << QString::fromStdString(request.Text);
            FCaptions << QString::fromStdString(request.Caption);
            return QMessageBox::Ok;
        });
    }

    void cleanupTestCase() { SetMessageBoxHook({}); }

    void init() {
        FForm = std::make_unique<TfrmPOP3ClientItem>();
        FBoxes.clear();
        FCaptions.clear();
        OpenSavedAccount();
    }

    void cleanup() { FForm.reset(); }

    // Its access key is its own on the form, and a screen reader reads its caption.
    void buttonHasItsOwnKey() {
        auto* button = Control<QPushButton>(*FForm, "btnTest");
        QCOMPARE(button->text(), QStringLiteral("Пров&ерить"));
        QCOMPARE(button->accessibleName(), QStringLiteral("Проверить"));
        const auto key = [](const QString& text) {
            const qsizetype at = text.indexOf(u'&');
            return at >= 0 && at + 1 < text.size() ? text.at(at + 1).toLower() : QChar();
        };
        QStringList captions;
        for (const auto* other : FForm->findChildren<QAbstractButton*>())
            captions << other->text();
        for (const auto* label : FForm->findChildren<QLabel*>())
            captions << label->text();
        QCOMPARE(std::count_if(captions.begin(), captions.end(),
                               [&](const QString& text) { return key(text) == QChar(u'е'); }),
                 1);
    }

    // APOP with the typed password and the greeting's timestamp; the saved account is untouched.
    void checkLogsInWithTheTypedValues() {
        auto* button = Control<QPushButton>(*FForm, "btnTest");
        std::vector<std::string> lines;
        {
            TServer server(false);
            TypeServer(server.Port(), "me", "pw", true);
            button->click();
            QVERIFY(!button->isEnabled()); // until the result is in
            QTRY_COMPARE_WITH_TIMEOUT(FBoxes.size(), 1, 10000);
            server.Join();
            lines = server.Lines;
        }
        const std::vector<std::string> expected{"APOP me " + APOPDigest(Stamp, "pw"), "QUIT"};
        QVERIFY(lines == expected);
        QCOMPARE(FBoxes.front(), QStringLiteral("Соединение установлено, вход выполнен"));
        QCOMPARE(FCaptions.front(), QStringLiteral("Внешняя учетная запись"));
        QVERIFY(button->isEnabled());
        QCOMPARE(FAccount.Host, std::string("saved.example"));
        QCOMPARE(FAccount.UseAPOP, false);
    }

    void refusalIsShown() {
        TServer server(false, "-ERR [AUTH] invalid password");
        TypeServer(server.Port(), "me", "wrong", false);
        Control<QPushButton>(*FForm, "btnTest")->click();
        QTRY_COMPARE_WITH_TIMEOUT(FBoxes.size(), 1, 10000);
        server.Join();
        QVERIFY(server.Lines == (std::vector<std::string>{"USER me", "PASS wrong", "QUIT"}));
        QCOMPARE(FBoxes.front(), QStringLiteral("Сервер отклонил вход: -ERR [AUTH] invalid password"));
    }

    // Closing the form ends a check that waits for a silent server at once (the account's
    // time-out is minutes); its result never shows.
    void closingEndsTheCheck() {
        TServer server(true);
        TypeServer(server.Port(), "me", "pw", false);
        auto* button = Control<QPushButton>(*FForm, "btnTest");
        button->click();
        QTRY_VERIFY_WITH_TIMEOUT(server.Accepted.load(), 5000);
        FForm->reject();
        server.Join();
        QVERIFY(server.ClientLeft);
        QTest::qWait(200);
        QVERIFY(FBoxes.isEmpty());
        QVERIFY(button->isEnabled());
    }
};

QTEST_MAIN(TestMvPOP3CheckForm)
#include "TestMvPOP3CheckForm.moc"
