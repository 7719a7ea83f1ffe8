// The TLS settings on a client's "Дополнительно" page, as the relay client's form and an external
// account's form both show them: the mode, one more CA file and a pinned certificate fingerprint.
#pragma once

#include "gui/MvPropertyForm.h"
#include "net/client/MvClientSettings.h"

class QComboBox;
class QLineEdit;

namespace mv {

struct TMvClientTlsControls {
    QComboBox* Mode = nullptr; // its items in the order of TMvClientTlsMode
    QLineEdit* CAFile = nullptr;
    QLineEdit* Fingerprint = nullptr;
};

// Lengths and accessible names; call after InitPropertyForm.
void InitTlsControls(const TMvClientTlsControls& controls);
void TlsSettingsToControls(const TMvClientCommonSettings& settings, const TMvClientTlsControls& controls);
void ControlsToTlsSettings(const TMvClientTlsControls& controls, TMvClientCommonSettings& settings);
// The page's controls by the names of their settings, for the settings' checks.
void AddTlsControls(const TMvClientTlsControls& controls, TMvFieldControls& fieldControls);

} // namespace mv
