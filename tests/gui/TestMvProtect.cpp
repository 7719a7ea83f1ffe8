// The window password's protection: bound to the machine id, authenticated, readable from older
// files that kept it in plain base64.
#include "codec/MvMIMECoder.h"
#include "gui/MvProtect.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

using namespace mv;

// Each case works against two machine id files in a temporary folder; the file's path, not its
// text, is what ProtectPassword and UnprotectPassword take.
class TestMvProtect : public QObject {
    Q_OBJECT

private:
    // Holds the id files for the whole run; QTemporaryDir removes the folder when the test object
    // goes.
    QTemporaryDir FDir;
    std::string FThisMachine;
    std::string FOtherMachine;

    // Writes id as given, line end included, and returns the path, so a case can point at a file
    // whose text it controls.
    std::string WriteId(const char* name, const std::string& id) {
        const std::string path = FDir.filePath(QString::fromUtf8(name)).toStdString();
        std::ofstream(path) << id;
        return path;
    }

private slots:
    void initTestCase() {
        QVERIFY(FDir.isValid());
        // The two ids differ, so a value sealed with one must fail to open with the other.
        FThisMachine = WriteId("this-id", "0123456789abcdef0123456789abcdef\n");
        FOtherMachine = WriteId("other-id", "fedcba9876543210fedcba9876543210\n");
    }

    // Rows cover plain ASCII, multi-byte UTF-8, a single byte, and 64 two-byte characters, which
    // is 128 bytes of password.
    void roundTrip_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("latin") << QByteArray("secret");
        QTest::newRow("cyrillic") << QByteArray("пароль 123");
        QTest::newRow("one char") << QByteArray("x");
        QTest::newRow("64 cyrillic chars") << QString(64, QChar(0x0436)).toUtf8();
    }
    void roundTrip() {
        QFETCH(QByteArray, password);
        const std::string plain = password.toStdString();
        const std::string stored = ProtectPassword(plain, FThisMachine);
        // Version byte, nonce, ciphertext, tag, in base64; never the password itself.
        std::string sealed;
        QVERIFY(DecodeBase64Strict(stored, sealed));
        // Version byte, 12-byte nonce, ciphertext as long as the plain bytes, 16-byte tag: for
        // "secret" that is 1 + 12 + 6 + 16 = 35 bytes.
        QCOMPARE(sealed.size(), 1 + 12 + plain.size() + 16);
        QCOMPARE(static_cast<int>(static_cast<unsigned char>(sealed[0])), 1);
        if (plain.size() >= 6) // a short text may occur in random bytes by chance
            QVERIFY(sealed.find(plain) == std::string::npos);
        QCOMPARE(UnprotectPassword(stored, FThisMachine), plain);
        // A fresh nonce every time: two writes of one password differ.
        QVERIFY(ProtectPassword(plain, FThisMachine) != stored);
    }

    void emptyPasswordIsEmptyValue() {
        QCOMPARE(ProtectPassword("", FThisMachine), std::string());
        QCOMPARE(UnprotectPassword("", FThisMachine), std::string());
    }

    // TryUnprotectPassword fails and leaves its output untouched; UnprotectPassword then falls
    // back to plain base64 decoding of the stored text.
    void valueOfAnotherMachineReadsAsBase64() {
        const std::string stored = ProtectPassword("secret", FOtherMachine);
        std::string password = "unchanged";
        QVERIFY(!TryUnprotectPassword(stored, password, FThisMachine));
        QCOMPARE(password, std::string("unchanged"));
        // The older files' reading applies: the bytes the base64 stands for.
        QCOMPARE(UnprotectPassword(stored, FThisMachine), DecodeBase64(stored));
    }

    // Both a long Cyrillic text and a two-byte one read back through the older base64 path.
    void olderPlainBase64IsRead() {
        QCOMPARE(UnprotectPassword(EncodeBase64("старый пароль"), FThisMachine),
                 std::string("старый пароль"));
        QCOMPARE(UnprotectPassword(EncodeBase64("ab"), FThisMachine), std::string("ab"));
    }

    void tamperedValueIsNotTrusted() {
        // With "secret", byte 0 is the version, bytes 1 to 12 the nonce, bytes 13 to 18 the
        // ciphertext and the last 16 the tag, so index 14 lies in the ciphertext.
        std::string sealed = DecodeBase64(ProtectPassword("secret", FThisMachine));
        sealed[14] = static_cast<char>(sealed[14] ^ 1); // a ciphertext byte
        std::string password;
        QVERIFY(!TryUnprotectPassword(EncodeBase64(sealed), password, FThisMachine));
        sealed = DecodeBase64(ProtectPassword("secret", FThisMachine));
        sealed.back() = static_cast<char>(sealed.back() ^ 1); // the tag
        QVERIFY(!TryUnprotectPassword(EncodeBase64(sealed), password, FThisMachine));
        sealed = DecodeBase64(ProtectPassword("secret", FThisMachine));
        sealed[0] = 2; // an unknown version
        QVERIFY(!TryUnprotectPassword(EncodeBase64(sealed), password, FThisMachine));
    }

    // Each row is neither strict base64 nor a sealed value; UnprotectPassword gives an empty
    // string for all three.
    void neitherFormReadsAsEmpty_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("not base64") << QByteArray("not base64!");
        QTest::newRow("length not a multiple of 4") << QByteArray("abcde");
        QTest::newRow("padding inside") << QByteArray("ab==cdef");
    }
    void neitherFormReadsAsEmpty() {
        QFETCH(QByteArray, value);
        QCOMPARE(UnprotectPassword(value.toStdString(), FThisMachine), std::string());
    }

    // A missing file and a file holding only a line end both count as no id; the password is then
    // stored as plain base64 and still reads back.
    void withoutMachineIdThePasswordIsKeptInTheOlderForm() {
        const std::string missing = FDir.filePath("missing-id").toStdString();
        const std::string empty = WriteId("empty-id", "\n");
        for (const std::string& id : {missing, empty}) {
            const std::string stored = ProtectPassword("secret", id);
            QCOMPARE(stored, EncodeBase64("secret"));
            QCOMPARE(UnprotectPassword(stored, id), std::string("secret"));
        }
    }

    // The same id without its trailing newline opens a value sealed with the newline-ended file,
    // so the line end is not part of the key.
    void machineIdLineEndDoesNotMatter() {
        const std::string bare = WriteId("bare-id", "0123456789abcdef0123456789abcdef");
        std::string password;
        QVERIFY(TryUnprotectPassword(ProtectPassword("secret", FThisMachine), password, bare));
        QCOMPARE(password, std::string("secret"));
    }
};

// No widgets are built, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestMvProtect)
#include "TestMvProtect.moc"
