// The interface settings and the window's geometry in MervaneMS.ini: the INI reader and writer,
// TMvVMisc through its form, and the rules of what is read and written when.
#include "codec/MvMIMECoder.h"
#include "gui/MvHotKeyEdit.h"
#include "gui/MvIniFile.h"
#include "gui/MvProtect.h"
#include "gui/fMisc.h"
#include "log/MvLog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>

using namespace mv;

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces the file's content byte for byte, creating the file if it is missing. The stream closes
// at the end of the statement.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Returns only the permission bits, so 0600 compares directly. A failed stat leaves st zeroed and
// gives 0.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool FileThere(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

} // namespace

class TestMvInterfaceSettings : public QObject {
    Q_OBJECT

private:
    // A fresh directory is made for each test in init and removed in cleanup, so no test sees
    // another's file.
    std::unique_ptr<QTemporaryDir> FDir;
    std::string FIniPath;
    // This machine-id file is written by the test itself. Each TMvVMisc gets it through NewMisc,
    // so password protection here depends only on this file.
    std::string FMachineId;

    // MachineIdFile is set before the caller reads or writes, since both reading and writing the
    // password use it.
    std::unique_ptr<TMvVMisc> NewMisc(TMvIniFile& ini, TfrmMisc& form) {
        auto misc = std::make_unique<TMvVMisc>(ini, &form);
        misc->MachineIdFile = FMachineId;
        return misc;
    }

private slots:
    void init() {
        FDir = std::make_unique<QTemporaryDir>();
        QVERIFY(FDir->isValid());
        FIniPath = FDir->filePath("MervaneMS.ini").toStdString();
        FMachineId = FDir->filePath("machine-id").toStdString();
        WriteText(FMachineId, "00112233445566778899aabbccddeeff\n");
    }
    void cleanup() {
        // The modal hook and the global TrayIcon outlive a test, while the forms and trays they
        // point at are that test's locals, so both are cleared here.
        SetModalHook({});
        TrayIcon = nullptr;
        FDir.reset();
    }

    // ---- The INI reader and writer.

    void missingFileReadsAsEmpty() {
        TMvIniFile ini(FIniPath);
        // When the file is missing, every Read call returns the default it is given.
        QVERIFY(!ini.Exists());
        QCOMPARE(ini.ReadString("MainWindow", "Password", "def"), std::string("def"));
        QCOMPARE(ini.ReadInteger("Log", "Lines", 200), 200);
        QCOMPARE(ini.ReadBool("MainWindow", "ShowOnStart", true), true);
        QVERIFY(!FileThere(FIniPath)); // reading creates nothing
    }

    void firstWriteCreatesTheFileForItsOwnerOnly() {
        // With umask 0, the 0600 mode must come from the writer itself and not from the process
        // mask. The mask is restored before any check can return early.
        const mode_t old = umask(0);
        TMvIniFile ini(FIniPath);
        ini.WriteBool("MainWindow", "ShowOnStart", false);
        ini.WriteInteger("Log", "Lines", 5);
        int error = 0;
        const bool written = ini.UpdateFile(error);
        umask(old);
        QVERIFY(written);
        QVERIFY(ini.Exists());
        QCOMPARE(ModeOf(FIniPath), 0600u);
        // Sections appear in the order first written and are separated by one blank line; booleans
        // are written as 0 or 1.
        QCOMPARE(ReadText(FIniPath), std::string("[MainWindow]\nShowOnStart=0\n\n[Log]\nLines=5\n"));
        TMvIniFile again(FIniPath);
        QCOMPARE(again.ReadBool("MainWindow", "ShowOnStart", true), false);
        QCOMPARE(again.ReadInteger("Log", "Lines", 200), 5);
    }

    void otherSectionsKeysAndCommentsSurvive() {
        // This hand-written file has CRLF lines, a comment, blanks around '=', a trailing blank in
        // a value, a section name in lower case and an empty section.
        WriteText(FIniPath,
                  "; written by hand\r\n[Other]\r\nKey = some value \r\n\r\n[mainwindow]\r\nFoo=bar\r\n"
                  "Left=10\r\n\r\n[Empty]\r\n");
        chmod(FIniPath.c_str(), 0644);
        TMvIniFile ini(FIniPath);
        QVERIFY(ini.Exists());
        // Section and key names match without regard to case, and values come back trimmed.
        QCOMPARE(ini.ReadString("OTHER", "key", ""), std::string("some value"));
        QCOMPARE(ini.ReadInteger("MainWindow", "LEFT", 0), 10);
        ini.WriteInteger("MAINWINDOW", "left", 20); // case of the existing names is kept
        ini.WriteString("MainWindow", "Password", "");
        ini.WriteInteger("Log", "Lines", 7);
        int error = 0;
        QVERIFY(ini.UpdateFile(error));
        // After the write, CRLF becomes LF and the blanks around '=' are gone, while the comment
        // and unknown keys stay. New keys go to the end of their existing section, and a new
        // section goes to the end of the file after a blank line. An empty value is still written.
        QCOMPARE(ReadText(FIniPath),
                 std::string("; written by hand\n[Other]\nKey=some value\n\n[mainwindow]\nFoo=bar\n"
                             "Left=20\nPassword=\n\n[Empty]\n\n[Log]\nLines=7\n"));
        // A rewrite tightens the mode from 0644 to 0600.
        QCOMPARE(ModeOf(FIniPath), 0600u);
        TMvIniFile again(FIniPath);
        QCOMPARE(again.ReadString("MainWindow", "Password", "def"), std::string());
        QCOMPARE(again.ReadString("mainwindow", "foo", ""), std::string("bar"));
    }

    // Integers accept decimal with a sign, $ hex and 0x hex, with blanks around them. Anything
    // else, including trailing text and values too big for an int, gives the default; for example
    // $C043 reads as 0xC043 = 49219. For booleans, only a value reading as 0 is false, and every
    // other row reads true, which is also the default.
    void values_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("integer");
        QTest::addColumn<bool>("boolean");
        // Defaults: 42 and true.
        QTest::newRow("1") << QByteArray("1") << 1 << true;
        QTest::newRow("0") << QByteArray("0") << 0 << false;
        QTest::newRow("2 is true") << QByteArray("2") << 2 << true;
        QTest::newRow("blanks around") << QByteArray(" 0 ") << 0 << false;
        QTest::newRow("negative") << QByteArray("-3") << -3 << true;
        QTest::newRow("hexadecimal $") << QByteArray("$C043") << 49219 << true;
        QTest::newRow("hexadecimal 0x") << QByteArray("0x10") << 16 << true;
        QTest::newRow("word") << QByteArray("yes") << 42 << true;
        QTest::newRow("empty") << QByteArray("") << 42 << true;
        QTest::newRow("trailing text") << QByteArray("12abc") << 42 << true;
        QTest::newRow("too big") << QByteArray("99999999999") << 42 << true;
    }
    void values() {
        QFETCH(QByteArray, value);
        QFETCH(int, integer);
        QFETCH(bool, boolean);
        WriteText(FIniPath, "[S]\nK=" + value.toStdString() + "\n");
        TMvIniFile ini(FIniPath);
        QCOMPARE(ini.ReadInteger("S", "K", 42), integer);
        QCOMPARE(ini.ReadBool("S", "K", true), boolean);
        // ReadString gives the value trimmed of surrounding blanks.
        QCOMPARE(ini.ReadString("S", "K", "def"), value.trimmed().toStdString());
    }

    // A full disk: the old file stays whole, and the failure is a log line, as any error of the
    // window's thread is.
    void fullDiskKeepsTheOldFile() {
        const std::string folder = FDir->filePath("disk").toStdString();
        QVERIFY(mkdir(folder.c_str(), 0700) == 0);
        // Creating the 64 KiB tmpfs needs the privilege to mount. Without it the test fails with
        // the system's reason.
        QVERIFY2(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0, strerror(errno));
        // Detaches the tmpfs on every way out of the test, including an early return from a failed
        // check.
        struct TUnmount {
            std::string Folder;
            ~TUnmount() { umount2(Folder.c_str(), MNT_DETACH); }
        } unmount{folder};
        const std::string path = folder + "/MervaneMS.ini";
        WriteText(path, "[Log]\nLines=9\n");
        {
            std::ofstream filler(folder + "/filler", std::ios::binary);
            const std::string block(4096, 'x');
            // Writes 4 KiB blocks until a write fails or 64 blocks are written, which fills the
            // disk. Each block is flushed, so the stream reports the failure on the block that
            // does not fit.
            for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i)
                filler.flush();
        }
        TMvLog log;
        log.Mode = 0;
        std::vector<std::string> lines;
        TMvSubscription subscription =
            log.LineEvents.Subscribe([&](const std::string& line) { lines.push_back(line); });
        // UpdateIniFile reports its failure to the global Log. Log points at the local log only
        // around the call, so it never outlives it.
        Log = &log;
        TMvIniFile ini(path);
        // This 8000-byte value cannot fit on the full disk.
        ini.WriteString("MainWindow", "Password", std::string(8000, 'p'));
        UpdateIniFile(ini);
        Log = nullptr;
        // The old content is intact, and no .~tmp file is left behind.
        QCOMPARE(ReadText(path), std::string("[Log]\nLines=9\n"));
        QVERIFY(!FileThere(path + ".~tmp"));
        QCOMPARE(lines.size(), size_t(1));
        // There must be exactly one line, naming the path and the ENOSPC text, and the value being
        // written must not appear in it.
        QVERIFY(lines[0].find("Ошибка: Не удается записать файл " + path + ": " + strerror(ENOSPC)) !=
                std::string::npos);
        QVERIFY(lines[0].find("pppp") == std::string::npos);
        // Room again: the next write succeeds.
        unlink((folder + "/filler").c_str());
        int error = 0;
        QVERIFY(ini.UpdateFile(error));
        QCOMPARE(TMvIniFile(path).ReadInteger("Log", "Lines", 0), 9);
    }

    // ---- TMvVMisc.

    void readWithoutFileKeepsDefaults() {
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        TMvTrayIcon tray;
        TrayIcon = &tray;
        auto misc = NewMisc(ini, form);
        // With no file, every field keeps its default. The hot key 49219 (0xC043, Ctrl+Alt+C) is
        // registered as the global hot key, the tray is shown because ShowTrayIcon is on, and
        // Component stays null. Reading creates no file.
        misc->ReadComponent();
        QCOMPARE(misc->Title, std::string("Интерфейс"));
        QVERIFY(misc->Component == nullptr);
        QVERIFY(misc->ShowOnStart);
        QVERIFY(misc->ShowTrayIcon);
        QVERIFY(misc->SaveState);
        QCOMPARE(misc->Password, std::string());
        QCOMPARE(static_cast<int>(misc->HotKey), 49219);
        QCOMPARE(static_cast<int>(misc->GlobalHotKey().Code()), 49219);
        QCOMPARE(misc->LogLines, 200);
        QVERIFY(tray.Visible());
        QVERIFY(!FileThere(FIniPath));
    }

    void readFromFile() {
        // The password is stored as ProtectPassword produced it for the test's machine id, and
        // HotKey 16474 is 0x405A.
        WriteText(FIniPath, "[MainWindow]\nShowOnStart=0\nShowTrayIcon=0\nSaveState=0\nPassword=" +
                                ProtectPassword("тайна", FMachineId) + "\nHotKey=16474\n[Log]\nLines=5\n");
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        TMvTrayIcon tray;
        // The tray starts visible, so the check below shows that reading ShowTrayIcon=0 hides it.
        tray.SetVisible(true);
        TrayIcon = &tray;
        auto misc = NewMisc(ini, form);
        misc->ReadComponent();
        QVERIFY(!misc->ShowOnStart);
        QVERIFY(!misc->ShowTrayIcon);
        QVERIFY(!misc->SaveState);
        QCOMPARE(misc->Password, std::string("тайна"));
        QCOMPARE(static_cast<int>(misc->HotKey), 16474); // Ctrl+Z
        QCOMPARE(static_cast<int>(misc->GlobalHotKey().Code()), 16474);
        QCOMPARE(misc->LogLines, 5);
        QVERIFY(!tray.Visible());
    }

    void keysMissingFromTheFileKeepTheirValues() {
        WriteText(FIniPath, "[MainWindow]\nSaveState=0\n");
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        auto misc = NewMisc(ini, form);
        // This preset value shows that a key missing from the file leaves the field as it was
        // rather than resetting it.
        misc->Password = "kept";
        misc->ReadComponent();
        QVERIFY(!misc->SaveState);
        QVERIFY(misc->ShowOnStart);
        QCOMPARE(misc->Password, std::string("kept"));
        QCOMPARE(static_cast<int>(misc->HotKey), 49219);
        QCOMPARE(misc->LogLines, 200);
    }

    void editOkWritesTheFile() {
        WriteText(FIniPath, "[Other]\nA=1\n");
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        TMvTrayIcon tray;
        TrayIcon = &tray;
        auto misc = NewMisc(ini, form);
        int trims = 0;
        std::string fileAtTrim;
        // TrimLog records the file as it was on disk when called, to show that the trim runs
        // before the settings are written.
        misc->TrimLog = [&] {
            ++trims;
            fileAtTrim = ReadText(FIniPath);
        };
        bool formFilled = false;
        // The hook stands in for the modal dialog. It first checks that the form was filled from
        // the current values and limits: the password is hidden and at most 64 characters, and log
        // lines take at most 3. It then edits the fields and returns Accepted.
        SetModalHook([&](TMvVForm& shown) {
            auto& f = static_cast<TfrmMisc&>(shown);
            formFilled = f.windowTitle() == QStringLiteral("Интерфейс") && f.chbShowMainForm->isChecked() &&
                         f.chbShowTrayIcon->isChecked() && f.chbStoreMainForm->isChecked() &&
                         f.edtPassword->text().isEmpty() && f.htkMain->Code() == 0xC043 &&
                         f.edtMaxLogLines->text() == QStringLiteral("200") &&
                         f.edtPassword->echoMode() == QLineEdit::Password &&
                         f.edtPassword->maxLength() == 64 && f.edtMaxLogLines->maxLength() == 3;
            f.chbShowMainForm->setChecked(false);
            f.chbShowTrayIcon->setChecked(false);
            f.edtPassword->setText(QStringLiteral("новый"));
            QTest::keyClick(f.htkMain, Qt::Key_M, Qt::ShiftModifier); // becomes Ctrl+Alt+M
            f.edtMaxLogLines->clear();
            QTest::keyClicks(f.edtMaxLogLines, QStringLiteral("a5b")); // digits only
            return int(QDialog::Accepted);
        });
        // On Accepted, Edit returns true and takes every field from the form. SaveState was not
        // touched and stays on, and a Shift+M press becomes Ctrl+Alt+M, 0xC04D, which is also
        // registered.
        QVERIFY(misc->Edit(true));
        QVERIFY(formFilled);
        QVERIFY(!misc->ShowOnStart);
        QVERIFY(!misc->ShowTrayIcon);
        QVERIFY(misc->SaveState);
        QCOMPARE(misc->Password, std::string("новый"));
        QCOMPARE(static_cast<int>(misc->HotKey), 0xC04D);
        QCOMPARE(static_cast<int>(misc->GlobalHotKey().Code()), 0xC04D);
        QCOMPARE(misc->LogLines, 5);
        QVERIFY(!tray.Visible());
        QCOMPARE(trims, 1);
        QCOMPARE(fileAtTrim, std::string("[Other]\nA=1\n")); // trimmed before the write

        TMvIniFile written(FIniPath);
        QCOMPARE(written.ReadString("Other", "A", ""), std::string("1"));
        QCOMPARE(written.ReadString("MainWindow", "ShowOnStart", ""), std::string("0"));
        QCOMPARE(written.ReadString("MainWindow", "ShowTrayIcon", ""), std::string("0"));
        QCOMPARE(written.ReadString("MainWindow", "SaveState", ""), std::string("1"));
        QCOMPARE(written.ReadString("MainWindow", "HotKey", ""), std::to_string(0xC04D));
        QCOMPARE(written.ReadString("Log", "Lines", ""), std::string("5"));
        // The stored password must unprotect with the test's machine id and must not be the plain
        // Base64 of the password.
        const std::string stored = written.ReadString("MainWindow", "Password", "");
        std::string password;
        QVERIFY(TryUnprotectPassword(stored, password, FMachineId));
        QCOMPARE(password, std::string("новый"));
        QVERIFY(ReadText(FIniPath).find(EncodeBase64("новый")) == std::string::npos);
        QCOMPARE(ModeOf(FIniPath), 0600u);
    }

    void emptyLogLinesIsZero() {
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        auto misc = NewMisc(ini, form);
        // An emptied log-lines field is accepted and stored as 0, both in memory and in the file.
        SetModalHook([](TMvVForm& shown) {
            static_cast<TfrmMisc&>(shown).edtMaxLogLines->clear();
            return int(QDialog::Accepted);
        });
        QVERIFY(misc->Edit(true));
        QCOMPARE(misc->LogLines, 0);
        QCOMPARE(TMvIniFile(FIniPath).ReadString("Log", "Lines", ""), std::string("0"));
    }

    void editCancelChangesNothing() {
        // ReadComponent reads this Base64 value as the password. The file must stay
        // byte-identical.
        const std::string before = "[MainWindow]\nShowOnStart=1\nPassword=" + EncodeBase64("old") + "\n";
        WriteText(FIniPath, before);
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        auto misc = NewMisc(ini, form);
        misc->ReadComponent();
        int trims = 0;
        misc->TrimLog = [&] { ++trims; };
        // The hook changes every field and then rejects the dialog.
        SetModalHook([](TMvVForm& shown) {
            auto& f = static_cast<TfrmMisc&>(shown);
            f.chbShowMainForm->setChecked(false);
            f.edtPassword->setText(QStringLiteral("changed"));
            f.htkMain->SetCode(0xC05A);
            f.edtMaxLogLines->setText(QStringLiteral("7"));
            return int(QDialog::Rejected);
        });
        // Cancel returns false and leaves the fields, the registered hot key, the log trim and the
        // file untouched.
        QVERIFY(!misc->Edit(true));
        QVERIFY(misc->ShowOnStart);
        QCOMPARE(misc->Password, std::string("old"));
        QCOMPARE(static_cast<int>(misc->HotKey), 0xC043);
        QCOMPARE(static_cast<int>(misc->GlobalHotKey().Code()), 0xC043);
        QCOMPARE(misc->LogLines, 200);
        QCOMPARE(trims, 0);
        QCOMPARE(ReadText(FIniPath), before);
    }

    void olderBase64PasswordIsWrittenProtected() {
        // A password stored as plain Base64 still reads. WriteComponent then stores it protected
        // and writes the file itself, as the fresh reader shows.
        WriteText(FIniPath, "[MainWindow]\nPassword=" + EncodeBase64("старый") + "\n");
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        auto misc = NewMisc(ini, form);
        misc->ReadComponent();
        QCOMPARE(misc->Password, std::string("старый"));
        misc->WriteComponent();
        const std::string stored = TMvIniFile(FIniPath).ReadString("MainWindow", "Password", "");
        QVERIFY(stored != EncodeBase64("старый"));
        std::string password;
        QVERIFY(TryUnprotectPassword(stored, password, FMachineId));
        QCOMPARE(password, std::string("старый"));
    }

    void emptyPasswordIsStoredEmpty() {
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        auto misc = NewMisc(ini, form);
        // With an empty password the Password key is still written, with an empty value.
        misc->WriteComponent();
        TMvIniFile written(FIniPath);
        QVERIFY(written.ValueExists("MainWindow", "Password"));
        QCOMPARE(written.ReadString("MainWindow", "Password", "def"), std::string());
        misc->Password = "x";
        // An empty Password key reads as an empty password and replaces x, unlike a missing key,
        // which keeps the field.
        misc->ReadComponent();
        QCOMPARE(misc->Password, std::string());
    }

    void passwordOfAnotherMachineReadsAsBase64() {
        const std::string otherId = FDir->filePath("other-id").toStdString();
        WriteText(otherId, "ffeeddccbbaa99887766554433221100\n");
        // A value protected with another machine's id cannot be unprotected here. ReadComponent
        // then treats it as Base64 and keeps what that decodes to.
        const std::string stored = ProtectPassword("secret", otherId);
        WriteText(FIniPath, "[MainWindow]\nPassword=" + stored + "\n");
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        auto misc = NewMisc(ini, form);
        misc->ReadComponent();
        QCOMPARE(misc->Password, DecodeBase64(stored));
    }

    void formIsTheDocumentedOne() {
        TfrmMisc form;
        QCOMPARE(form.HelpKeyword(), std::string("main_win.htm"));
        QCOMPARE(form.chbShowMainForm->text(), QStringLiteral("&Показывать главное окно при запуске"));
        QCOMPARE(form.chbShowTrayIcon->text(), QStringLiteral("&Отображать значок в системном лотке"));
        QCOMPARE(form.chbStoreMainForm->text(), QStringLiteral("&Запоминать состояние главного окна"));
        QCOMPARE(form.btnOK->text(), QStringLiteral("ОК"));
        QCOMPARE(form.btnCancel->text(), QStringLiteral("Отмена"));
        QVERIFY(form.btnOK->isDefault());
        // Each label is found by its text, including the & mnemonic, and its buddy must be its
        // control so the mnemonic moves focus there. If several labels match, the last one found
        // is used.
        const std::pair<const char*, QWidget*> labels[] = {
            {"П&ароль главного окна:", form.edtPassword},
            {"&Клавиша быстрого вызова:", form.htkMain},
            {"&Число строк экранного журнала:", form.edtMaxLogLines}};
        for (const auto& [caption, buddy] : labels) {
            QLabel* label = nullptr;
            for (QLabel* candidate : form.findChildren<QLabel*>())
                if (candidate->text() == QString::fromUtf8(caption))
                    label = candidate;
            QVERIFY2(label != nullptr, caption);
            QCOMPARE(label->buddy(), buddy);
        }
        for (QWidget* control :
             std::initializer_list<QWidget*>{form.chbShowMainForm, form.edtPassword, form.htkMain,
                                             form.edtMaxLogLines, static_cast<QWidget*>(form.btnOK)}) {
            // Each control must have an accessible name, and its accessible description must equal
            // its object name.
            QVERIFY(!control->accessibleName().isEmpty());
            QCOMPARE(control->accessibleDescription(), control->objectName());
        }
        // Nothing is cut: every text fits its control at the form's own size.
        form.adjustSize();
        // After adjustSize lays out the form, every button and label must be at least as wide as
        // its own size hint.
        for (QAbstractButton* button : form.findChildren<QAbstractButton*>())
            QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->objectName()));
        for (QLabel* label : form.findChildren<QLabel*>())
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
    }

    // ---- The window's geometry.

    void windowStateWithoutFileIsNotRead() {
        TMvIniFile ini(FIniPath);
        TMvWindowState state;
        state.Left = 5;
        state.Maximized = true;
        // Without a file, ReadWindowState returns false and leaves every field as it was.
        QVERIFY(!ReadWindowState(ini, state));
        QCOMPARE(state.Left, 5);
        QVERIFY(state.Maximized);
    }

    void windowStateReadsOverCurrentValues() {
        WriteText(FIniPath, "[MainWindow]\nSaveState=0\nLeft=11\nWidth=640\nHSplitterRPos=90\n");
        TMvIniFile ini(FIniPath);
        // The fields are Maximized, Left, Top, Width, Height, VSplitterPos, HSplitterLPos and
        // HSplitterRPos, as the checks below show. Keys in the file overwrite and missing keys
        // keep their values, so only Left, Width and HSplitterRPos change.
        TMvWindowState state{true, 1, 2, 3, 4, 5, 6, 7};
        QVERIFY(ReadWindowState(ini, state)); // read although SaveState is off
        QVERIFY(state.Maximized);
        QCOMPARE(state.Left, 11);
        QCOMPARE(state.Top, 2);
        QCOMPARE(state.Width, 640);
        QCOMPARE(state.Height, 4);
        QCOMPARE(state.VSplitterPos, 5);
        QCOMPARE(state.HSplitterLPos, 6);
        QCOMPARE(state.HSplitterRPos, 90);
    }

    void windowStateWritten() {
        TMvIniFile ini(FIniPath);
        // With SaveState on, all eight values are written in this order, and the file is saved at
        // once with mode 0600.
        WriteWindowState(ini, true, TMvWindowState{false, 10, 20, 800, 600, 150, 200, 120});
        QCOMPARE(ReadText(FIniPath),
                 std::string("[MainWindow]\nMaximized=0\nLeft=10\nTop=20\nWidth=800\nHeight=600\n"
                             "VSplitterPos=150\nHSplitterLPos=200\nHSplitterRPos=120\n"));
        QCOMPARE(ModeOf(FIniPath), 0600u);
        TMvIniFile again(FIniPath);
        TMvWindowState state;
        QVERIFY(ReadWindowState(again, state));
        QCOMPARE(state.Width, 800);
        QCOMPARE(state.HSplitterLPos, 200);
    }

    void maximizedWindowKeepsItsNormalGeometry() {
        WriteText(FIniPath, "[MainWindow]\nLeft=10\nTop=20\nWidth=800\nHeight=600\n");
        TMvIniFile ini(FIniPath);
        // When maximized, the file keeps the earlier normal geometry (10, 20, 800x600) rather than
        // 1920x1080, while Maximized and the splitter positions are written.
        WriteWindowState(ini, true, TMvWindowState{true, 0, 0, 1920, 1080, 151, 201, 121});
        TMvIniFile written(FIniPath);
        QCOMPARE(written.ReadString("MainWindow", "Maximized", ""), std::string("1"));
        QCOMPARE(written.ReadInteger("MainWindow", "Left", 0), 10);
        QCOMPARE(written.ReadInteger("MainWindow", "Top", 0), 20);
        QCOMPARE(written.ReadInteger("MainWindow", "Width", 0), 800);
        QCOMPARE(written.ReadInteger("MainWindow", "Height", 0), 600);
        QCOMPARE(written.ReadInteger("MainWindow", "VSplitterPos", 0), 151);
        QCOMPARE(written.ReadInteger("MainWindow", "HSplitterLPos", 0), 201);
        QCOMPARE(written.ReadInteger("MainWindow", "HSplitterRPos", 0), 121);
    }

    void withoutSaveStateOnlyTheFileIsWrittenBack() {
        const std::string before = "[MainWindow]\nLeft=10\nWidth=800\n";
        WriteText(FIniPath, before);
        TMvIniFile ini(FIniPath);
        TfrmMisc form;
        auto misc = NewMisc(ini, form);
        misc->SaveState = false;
        misc->WriteComponent();      // settings confirmed earlier, kept in memory
        WriteText(FIniPath, before); // the file on disk is older than memory
        // With SaveState off no geometry is written, yet the in-memory settings are written back
        // over the older file. Left and Width come from memory, and keys never set stay absent.
        WriteWindowState(ini, misc->SaveState, TMvWindowState{false, 99, 99, 99, 99, 99, 99, 99});
        const std::string after = ReadText(FIniPath);
        QVERIFY(after != before); // written back: the settings are there again
        TMvIniFile written(FIniPath);
        QCOMPARE(written.ReadString("MainWindow", "SaveState", ""), std::string("0"));
        QCOMPARE(written.ReadInteger("MainWindow", "Left", 0), 10);
        QCOMPARE(written.ReadInteger("MainWindow", "Width", 0), 800);
        QVERIFY(!written.ValueExists("MainWindow", "Maximized"));
        QVERIFY(!written.ValueExists("MainWindow", "Top"));
        QVERIFY(!written.ValueExists("MainWindow", "VSplitterPos"));
    }

    void withoutSaveStateTheFileIsCreated() {
        TMvIniFile ini(FIniPath);
        // Even with SaveState off and nothing to write, the file is created, empty.
        WriteWindowState(ini, false, TMvWindowState{false, 1, 2, 3, 4, 5, 6, 7});
        QVERIFY(FileThere(FIniPath));
        QCOMPARE(ReadText(FIniPath), std::string());
    }
};

QTEST_MAIN(TestMvInterfaceSettings)
#include "TestMvInterfaceSettings.moc"
