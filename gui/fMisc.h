// The interface settings: their form, their wrapper (kept in the INI file beside the program, not
// in the configuration) and the main window's remembered geometry, which shares that file.
#pragma once

#include "gui/MvHotKey.h"
#include "gui/MvIniFile.h"
#include "gui/MvProtect.h"
#include "gui/MvVisual.h"

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace Ui {
class TfrmMisc;
}

namespace mv {

class TMvHotKeyEdit;

class TfrmMisc : public TMvVForm {
    Q_OBJECT
public:
    explicit TfrmMisc(QWidget* parent = nullptr);
    ~TfrmMisc() override;

    QCheckBox* chbShowMainForm;
    QCheckBox* chbShowTrayIcon;
    QCheckBox* chbStoreMainForm;
    QLineEdit* edtPassword;
    TMvHotKeyEdit* htkMain;
    QLineEdit* edtMaxLogLines;
    QPushButton* btnOK;
    QPushButton* btnCancel;

private:
    std::unique_ptr<Ui::TfrmMisc> FUi;
};

// The interface settings. No component: ReadComponent reads the INI file and WriteComponent
// writes it. The INI object is shared with the window's geometry and outlives the wrapper.
class TMvVMisc : public TMvVObject {
public:
    // Registers the default hot key at once.
    TMvVMisc(TMvIniFile& ini, TfrmMisc* form);
    ~TMvVMisc() override; // releases the hot key

    void ObjectToForm() override;
    void FormToObject() override;
    void ReadComponent() override;
    void WriteComponent() override;

    bool ShowOnStart = true;
    bool ShowTrayIcon = true;
    bool SaveState = true;
    std::string Password; // at most 64 characters; empty: no password
    uint16_t HotKey = kMvDefaultHotKey;
    int32_t LogLines = 200;

    // Cuts the screen log to LogLines; set by the main window, run before every write.
    std::function<void()> TrimLog;
    // Where the key that protects the password comes from (tests use their own).
    std::string MachineIdFile = kMvMachineIdFile;

    // Emits Activated when the hot key is pressed anywhere on the desktop.
    TMvHotKey& GlobalHotKey() { return *FHotKey; }
    TMvIniFile& Ini() { return FIni; }

private:
    // Registers code when it differs from the current one.
    void SetHotKey(uint16_t code);
    TfrmMisc& MiscForm() const;

    TMvIniFile& FIni;
    std::unique_ptr<TMvHotKey> FHotKey;
};

// The main window's geometry as the INI file keeps it.
struct TMvWindowState {
    bool Maximized = false;
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t VSplitterPos = 0;  // width of the left panel
    int32_t HSplitterLPos = 0; // height of the configuration tree
    int32_t HSplitterRPos = 0; // height of the connections panel
};

// When the INI file exists: reads every value over state, each with its current value as the
// default, and returns true (the window then leaves its centred placement). Read whatever
// SaveState says. Without the file state stays as it is.
bool ReadWindowState(const TMvIniFile& ini, TMvWindowState& state);
// With saveState: Maximized, then Left, Top, Width and Height unless maximized, then the three
// splitters. The file is written back in every case.
void WriteWindowState(TMvIniFile& ini, bool saveState, const TMvWindowState& state);

// Writes the INI file back; a failure becomes a log line, as any error of the window does.
void UpdateIniFile(const TMvIniFile& ini);

// Set by the main window while it lives, null otherwise.
extern TMvVMisc* VMisc;

} // namespace mv
