/*
 * Chooses the TLS mode a new client item starts with, and runs the cross-field checks on relay and
 * external-account settings, each of which first runs the checks both clients share.
 */
#include "net/client/MvClientSettings.h"

#include "base/MvAddress.h"

namespace mv {

TMvClientTlsMode TMvClientCommonSettings::NewItemTlsMode(int32_t port) {
    constexpr int32_t SMTPSPort = 465;
    constexpr int32_t POP3SPort = 995;
    // Only ports 465 and 995 get implicit TLS. For example, port 995 gives ctmImplicit, while 110
    // or 25 give ctmRequired.
    return port == SMTPSPort || port == POP3SPort ? ctmImplicit : ctmRequired;
}

void TMvClientCommonSettings::CheckCommon(const TMvClientCommonSettings& s, TMvSettingsCheck& check) {
    // A name the resolver cannot take may still be what the user means (a host of the local
    // network): asked, not refused.
    check.Ask(IsValidDomain(s.Host), "Host", "Некорректный адрес сервера.");
    check.Require(IsFingerprintText(s.TlsFingerprint), "TlsFingerprint",
                  "Некорректный отпечаток сертификата (SHA-256: 64 шестнадцатеричные цифры).");
}

void TMvRelaySettings::CheckWhole(const TMvRelaySettings& s, TMvSettingsCheck& check) {
    CheckCommon(s, check);
    // The EHLO name is checked only while UseEHLOName is on, so with it off any text passes, even
    // an empty one.
    check.Ask(!s.UseEHLOName || IsValidDomain(s.EHLOName), "EHLOName", "Некорректное имя домена.");
    // The user name is required only when authentication is switched on.
    check.Require(!s.UseAuth || !s.UserName.empty(), "UserName", "Не указано имя пользователя.");
}

void TMvExternalAccountSettings::CheckWhole(const TMvExternalAccountSettings& s, TMvSettingsCheck& check) {
    CheckCommon(s, check);
    // Unlike the relay's, an account's user name is required whatever its other fields say.
    check.Require(!s.UserName.empty(), "UserName", "Не указано имя пользователя.");
    check.Require(!s.DeliveryTarget.empty(), "DeliveryTarget", "Не указан получатель.");
}

} // namespace mv
