// The TLS settings on a client's "Дополнительно" page, as the relay client's form and an external
// account's form both show them: the mode, one more CA file and a pinned certificate fingerprint.
#pragma once

#include <cstdint>
#include <string>

class QComboBox;
class QLineEdit;

namespace mv {

struct TMvClientTlsControls {
    QComboBox* Mode = nullptr; // its items in the order of TMvClientTlsMode
    QLineEdit* CAFile = nullptr;
    QLineEdit* Fingerprint = nullptr;
};

struct TMvTlsValues {
    uint8_t Mode = 0;
    std::string CAFile;
    std::string Fingerprint;
};

// Lengths and accessible names; call after InitPropertyForm.
void InitTlsControls(const TMvClientTlsControls& controls);
void TlsValuesToControls(const TMvTlsValues& values, const TMvClientTlsControls& controls);
TMvTlsValues TlsValuesOf(const TMvClientTlsControls& controls);
// The page's checks as CheckField runs them: true keeps the form open.
bool TlsChecksFail(const TMvClientTlsControls& controls);

} // namespace mv
