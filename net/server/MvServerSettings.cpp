#include "net/server/MvServerSettings.h"

namespace mv {

namespace {

// A ban needs a window to count failures in and a length.
void CheckBan(const TMvServerSettings& s, TMvSettingsCheck& check) {
    const bool banning = s.BanFailures > 0;
    check.Require(!banning || s.BanWindowMinutes > 0, "BanWindowMinutes", "Период должен быть > 0.");
    check.Require(!banning || s.BanMinutes > 0, "BanMinutes", "Срок блокировки должен быть > 0.");
}

} // namespace

void TMvServerSettings::CheckTls(const TMvServerSettings& s, TMvSettingsCheck& check) {
    // Switched off, the TLS fields wait unused (and the window cannot reach them).
    if (!s.TlsEnabled)
        return;
    check.Require(s.TlsPort == 0 || s.TlsPort != s.Port, "TlsPort",
                  "Порт TLS должен отличаться от основного порта.");
    check.Require(s.TlsCertificateFile.empty() == s.TlsKeyFile.empty(),
                  s.TlsCertificateFile.empty() ? "TlsCertificateFile" : "TlsKeyFile",
                  "Файл сертификата и файл ключа указываются вместе (или ни один из них).");
}

void TMvSMTPServerSettings::CheckWhole(const TMvSMTPServerSettings& s, TMvSettingsCheck& check) {
    // One login method stays allowed while logins are required.
    check.Require(!s.AuthRequired || s.AuthPlainLogin || s.AuthCramMD5, "AuthPlainLogin",
                  "При обязательной аутентификации должен быть разрешён хотя бы один способ входа.");
    CheckBan(s, check);
    CheckTls(s, check);
}

void TMvPOP3ServerSettings::CheckWhole(const TMvPOP3ServerSettings& s, TMvSettingsCheck& check) {
    check.Require(s.AllowUserPass || s.AllowAPOP, "AllowUserPass",
                  "Должен быть разрешён хотя бы один способ входа.");
    CheckBan(s, check);
    CheckTls(s, check);
}

} // namespace mv
