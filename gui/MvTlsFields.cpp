#include "gui/MvTlsFields.h"

#include "gui/MvVisual.h"
#include "log/MvLog.h"
#include "net/client/MvTCPClient.h"
#include "platform/MvFiles.h"

#include <QComboBox>
#include <QLineEdit>

#include <algorithm>

namespace mv {

namespace {
constexpr int MaxPathLength = 1024;
// 32 bytes as hex digits with a colon between each two.
constexpr int MaxFingerprintLength = 95;
} // namespace

void InitTlsControls(const TMvClientTlsControls& controls) {
    controls.Mode->setAccessibleName(QStringLiteral("Режим TLS"));
    controls.CAFile->setMaxLength(MaxPathLength);
    controls.CAFile->setAccessibleName(QStringLiteral("Дополнительный сертификат ЦС"));
    controls.Fingerprint->setMaxLength(MaxFingerprintLength);
    controls.Fingerprint->setAccessibleName(QStringLiteral("Отпечаток сертификата сервера"));
}

void TlsValuesToControls(const TMvTlsValues& values, const TMvClientTlsControls& controls) {
    controls.Mode->setCurrentIndex(ClientTlsModeOf(values.Mode));
    controls.CAFile->setText(ToQ(values.CAFile));
    controls.Fingerprint->setText(ToQ(values.Fingerprint));
}

TMvTlsValues TlsValuesOf(const TMvClientTlsControls& controls) {
    TMvTlsValues values;
    values.Mode = static_cast<uint8_t>(std::max(controls.Mode->currentIndex(), 0));
    values.CAFile = FromQ(controls.CAFile->text().trimmed());
    values.Fingerprint = FromQ(controls.Fingerprint->text().trimmed());
    return values;
}

bool TlsChecksFail(const TMvClientTlsControls& controls) {
    const TMvTlsValues values = TlsValuesOf(controls);
    return CheckField(true, IsFingerprintText(values.Fingerprint), controls.Fingerprint,
                      "Некорректный отпечаток сертификата (SHA-256: 64 шестнадцатеричные цифры).", false) ||
           CheckField(!values.CAFile.empty(), FileExists(values.CAFile), controls.CAFile,
                      FormatText("Файл %s не найден.", {values.CAFile}), true);
}

} // namespace mv
