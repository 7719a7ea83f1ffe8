/*
 * Moves the client TLS settings between a settings struct and the three controls of a form's TLS
 * page. It also sets the controls' length limits and accessible names, and maps the controls by
 * setting name for the settings checks.
 */
#include "gui/MvTlsFields.h"

#include "gui/MvVisual.h"
#include "net/client/MvTCPClient.h"

#include <QComboBox>
#include <QLineEdit>

#include <algorithm>

namespace mv {

namespace {
// 32 bytes as hex digits with a colon between each two.
constexpr int MaxFingerprintLength = 95;
} // namespace

void InitTlsControls(const TMvClientTlsControls& controls) {
    controls.Mode->setAccessibleName(QStringLiteral("Режим TLS"));
    controls.CAFile->setMaxLength(static_cast<int>(client_fields::MaxPathLength));
    controls.CAFile->setAccessibleName(QStringLiteral("Дополнительный сертификат ЦС"));
    controls.Fingerprint->setMaxLength(MaxFingerprintLength);
    controls.Fingerprint->setAccessibleName(QStringLiteral("Отпечаток сертификата сервера"));
}

void TlsSettingsToControls(const TMvClientCommonSettings& settings, const TMvClientTlsControls& controls) {
    controls.Mode->setCurrentIndex(ClientTlsModeOf(settings.TlsMode));
    controls.CAFile->setText(ToQ(settings.TlsCAFile));
    controls.Fingerprint->setText(ToQ(settings.TlsFingerprint));
}

void ControlsToTlsSettings(const TMvClientTlsControls& controls, TMvClientCommonSettings& settings) {
    // The combo's index is the mode; with no item selected the index is -1, which reads as the
    // first mode.
    settings.TlsMode = static_cast<TMvClientTlsMode>(std::max(controls.Mode->currentIndex(), 0));
    // Surrounding spaces are dropped from both text fields before they are stored.
    settings.TlsCAFile = FromQ(controls.CAFile->text().trimmed());
    settings.TlsFingerprint = FromQ(controls.Fingerprint->text().trimmed());
}

void AddTlsControls(const TMvClientTlsControls& controls, TMvFieldControls& fieldControls) {
    // The keys are the settings' field names, so a failed check of TlsFingerprint is shown at that
    // field.
    fieldControls["TlsMode"] = controls.Mode;
    fieldControls["TlsCAFile"] = controls.CAFile;
    fieldControls["TlsFingerprint"] = controls.Fingerprint;
}

} // namespace mv
