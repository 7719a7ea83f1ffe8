/*
 * Implements the interface settings dialog and its wrapper, which keeps its values in the INI file
 * and not in the configuration, and reads and writes the main window's geometry in the same file.
 * ReadComponent loads values over their current ones, ObjectToForm and FormToObject copy them to
 * and from the dialog, and WriteComponent trims the log, stores every setting and flushes the file
 * through UpdateIniFile, which turns a write failure into a log line. The hot key is registered
 * again only when its code changes. The tray icon's visibility follows ShowTrayIcon after each
 * read and each accept.
 */
#include "gui/fMisc.h"

#include "gui/MvHotKeyEdit.h"
#include "log/MvLog.h"
#include "platform/MvFiles.h"

#include "ui_fMisc.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace mv {

TMvVMisc* VMisc = nullptr;

namespace {

// Section names; the settings and the window geometry share the MainWindow section.
constexpr const char* kMainWindow = "MainWindow";
constexpr const char* kLog = "Log";

} // namespace

TfrmMisc::TfrmMisc(QWidget* parent)
    : TMvVForm(parent, "main_win.htm"), FUi(std::make_unique<Ui::TfrmMisc>()) {
    FUi->setupUi(this);
    chbShowMainForm = FUi->chbShowMainForm;
    chbShowTrayIcon = FUi->chbShowTrayIcon;
    chbStoreMainForm = FUi->chbStoreMainForm;
    edtPassword = FUi->edtPassword;
    htkMain = FUi->htkMain;
    edtMaxLogLines = FUi->edtMaxLogLines;
    btnOK = FUi->btnOK;
    btnCancel = FUi->btnCancel;
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    edtPassword->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    // Up to three digits, empty allowed, so the largest value that can be typed is 999; a fourth
    // digit is rejected.
    edtMaxLogLines->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), edtMaxLogLines));
    // Three digits and a little room.
    edtMaxLogLines->setFixedWidth(edtMaxLogLines->fontMetrics().horizontalAdvance(QStringLiteral("0000")) +
                                  16);
    PublishObjectNames(this);
}

TfrmMisc::~TfrmMisc() = default;

// HotKey already holds its in-class default when the body runs, so the default key is the first
// one registered.
TMvVMisc::TMvVMisc(TMvIniFile& ini, TfrmMisc* form)
    : TMvVObject("Интерфейс", nullptr, form), FIni(ini), FHotKey(std::make_unique<TMvHotKey>()) {
    FHotKey->Register(HotKey);
}

TMvVMisc::~TMvVMisc() = default;

TfrmMisc& TMvVMisc::MiscForm() const {
    // Valid only because the constructor passes a TfrmMisc; Form must stay non-null.
    return static_cast<TfrmMisc&>(*Form);
}

void TMvVMisc::SetHotKey(uint16_t code) {
    // Skipping an unchanged code avoids registering the same key again on every read and every
    // accept.
    if (code == HotKey)
        return;
    HotKey = code;
    FHotKey->Register(code);
}

void TMvVMisc::ReadComponent() {
    // Each read passes the current value as its default, so a missing file or key leaves the field
    // as it is.
    if (FIni.Exists()) {
        ShowOnStart = FIni.ReadBool(kMainWindow, "ShowOnStart", ShowOnStart);
        ShowTrayIcon = FIni.ReadBool(kMainWindow, "ShowTrayIcon", ShowTrayIcon);
        SaveState = FIni.ReadBool(kMainWindow, "SaveState", SaveState);
        // The password changes only when its key exists; the stored form is unprotected with the
        // key taken from MachineIdFile.
        if (FIni.ValueExists(kMainWindow, "Password"))
            Password = UnprotectPassword(FIni.ReadString(kMainWindow, "Password", {}), MachineIdFile);
        // Read as an int and narrowed to 16 bits, so 65537 becomes 1.
        SetHotKey(static_cast<uint16_t>(FIni.ReadInteger(kMainWindow, "HotKey", HotKey)));
        LogLines = FIni.ReadInteger(kLog, "Lines", LogLines);
    }
    // Applied even without the file, so the default visibility takes effect.
    if (TrayIcon != nullptr)
        TrayIcon->SetVisible(ShowTrayIcon);
}

void TMvVMisc::ObjectToForm() {
    TfrmMisc& form = MiscForm();
    form.setWindowTitle(ToQ(Title));
    form.chbShowMainForm->setFocus(Qt::OtherFocusReason);
    form.chbShowMainForm->setChecked(ShowOnStart);
    form.chbShowTrayIcon->setChecked(ShowTrayIcon);
    form.chbStoreMainForm->setChecked(SaveState);
    form.edtPassword->setText(ToQ(Password));
    form.htkMain->SetCode(HotKey);
    form.edtMaxLogLines->setText(QString::number(LogLines));
}

void TMvVMisc::FormToObject() {
    const TfrmMisc& form = MiscForm();
    ShowOnStart = form.chbShowMainForm->isChecked();
    ShowTrayIcon = form.chbShowTrayIcon->isChecked();
    SaveState = form.chbStoreMainForm->isChecked();
    Password = FromQ(form.edtPassword->text());
    SetHotKey(form.htkMain->Code());
    const QString lines = form.edtMaxLogLines->text().trimmed();
    // An empty field means 0; the validator admits only digits, so toInt sees at most three of
    // them.
    LogLines = lines.isEmpty() ? 0 : lines.toInt();
    if (TrayIcon != nullptr)
        TrayIcon->SetVisible(ShowTrayIcon);
}

void TMvVMisc::WriteComponent() {
    if (TrimLog)
        TrimLog(); // the new limit takes effect at once
    FIni.WriteBool(kMainWindow, "ShowOnStart", ShowOnStart);
    FIni.WriteBool(kMainWindow, "ShowTrayIcon", ShowTrayIcon);
    FIni.WriteBool(kMainWindow, "SaveState", SaveState);
    // The password is written in every case, empty too, so later reads find the key and take its
    // value.
    FIni.WriteString(kMainWindow, "Password", ProtectPassword(Password, MachineIdFile));
    FIni.WriteInteger(kMainWindow, "HotKey", HotKey);
    FIni.WriteInteger(kLog, "Lines", LogLines);
    UpdateIniFile(FIni);
}

bool ReadWindowState(const TMvIniFile& ini, TMvWindowState& state) {
    if (!ini.Exists())
        return false;
    state.Left = ini.ReadInteger(kMainWindow, "Left", state.Left);
    state.Top = ini.ReadInteger(kMainWindow, "Top", state.Top);
    state.Width = ini.ReadInteger(kMainWindow, "Width", state.Width);
    state.Height = ini.ReadInteger(kMainWindow, "Height", state.Height);
    state.VSplitterPos = ini.ReadInteger(kMainWindow, "VSplitterPos", state.VSplitterPos);
    state.HSplitterLPos = ini.ReadInteger(kMainWindow, "HSplitterLPos", state.HSplitterLPos);
    state.HSplitterRPos = ini.ReadInteger(kMainWindow, "HSplitterRPos", state.HSplitterRPos);
    state.Maximized = ini.ReadBool(kMainWindow, "Maximized", state.Maximized);
    return true;
}

void WriteWindowState(TMvIniFile& ini, bool saveState, const TMvWindowState& state) {
    if (saveState) {
        ini.WriteBool(kMainWindow, "Maximized", state.Maximized);
        // While maximized, the position and size are left as stored, so the file keeps the last
        // normal placement for the next restore.
        if (!state.Maximized) {
            ini.WriteInteger(kMainWindow, "Left", state.Left);
            ini.WriteInteger(kMainWindow, "Top", state.Top);
            ini.WriteInteger(kMainWindow, "Width", state.Width);
            ini.WriteInteger(kMainWindow, "Height", state.Height);
        }
        ini.WriteInteger(kMainWindow, "VSplitterPos", state.VSplitterPos);
        ini.WriteInteger(kMainWindow, "HSplitterLPos", state.HSplitterLPos);
        ini.WriteInteger(kMainWindow, "HSplitterRPos", state.HSplitterRPos);
    }
    UpdateIniFile(ini);
}

void UpdateIniFile(const TMvIniFile& ini) {
    int error = 0;
    // Nothing is reported on success, or when no log exists yet.
    if (ini.UpdateFile(error) || Log == nullptr)
        return;
    Log->Add(llError, lsApplication, '!',
             "Ошибка: Не удается записать файл " + ini.FileName() + ": " + SystemErrorText(error));
}

} // namespace mv
