// The persisted settings of the relay client and of an external POP3 account, described once (see
// base/MvSettings.h). Both clients share where and how they connect, the login and TLS; each
// stores them under its own record ids.
#pragma once

#include "base/MvSettings.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

// How a client secures its connection, stored as a byte. "When offered" stays plain only when the
// server does not announce the upgrade; "required" ends the session then. Implicit TLS speaks TLS
// from the first byte (465, 995). A stored value past the known ones counts as required.
enum TMvClientTlsMode : uint8_t { ctmNone = 0, ctmWhenOffered = 1, ctmRequired = 2, ctmImplicit = 3 };

// The byte is kept as stored, so a mode of a newer program survives a save.
inline void DescribeField(TMvFiler& filer, const TMvField& field, TMvClientTlsMode& value) {
    uint8_t stored = value;
    filer.PropByte(field.Id, stored);
    value = static_cast<TMvClientTlsMode>(stored);
}
// Every byte is a mode (see ClientTlsModeOf).
inline void CheckField(TMvSettingsCheck&, const TMvField&, TMvClientTlsMode) {}

// Empty (no pinned certificate) or a SHA-256 fingerprint: 64 hex digits of either case, with or
// without colons between the bytes.
bool IsFingerprintText(std::string_view text);

namespace client_fields {

inline constexpr int64_t MaxHostLength = 255;
inline constexpr int64_t MaxLoginLength = 64;
inline constexpr int64_t MaxPathLength = 1024;

inline constexpr TMvField HostField(uint8_t id) {
    return {.Id = id, .Name = "Host", .Max = MaxHostLength};
}
inline constexpr TMvField TimeoutField(uint8_t id) {
    return {.Id = id,
            .Name = "Timeout",
            .Form = TMvFieldForm::Minutes,
            .Min = 0,
            .Max = MaxTimeOutMs,
            .Message = TimeOutTooLongMessage};
}
inline constexpr TMvField UserNameField(uint8_t id) {
    return {.Id = id, .Name = "UserName", .Max = MaxLoginLength};
}
inline constexpr TMvField PasswordField(uint8_t id) {
    return {.Id = id, .Name = "Password", .Form = TMvFieldForm::Secret, .Max = MaxLoginLength};
}
inline constexpr TMvField TlsModeField(uint8_t id) {
    return {.Id = id, .Name = "TlsMode", .Form = TMvFieldForm::ClientTlsMode};
}
inline constexpr TMvField TlsCAFileField(uint8_t id) {
    return {.Id = id, .Name = "TlsCAFile", .Form = TMvFieldForm::File, .Max = MaxPathLength};
}
inline constexpr TMvField TlsFingerprintField(uint8_t id) {
    return {.Id = id, .Name = "TlsFingerprint", .Form = TMvFieldForm::Fingerprint};
}

} // namespace client_fields

// What both clients have. The time-out is milliseconds; the password is plain here, encoded in the
// stream.
struct TMvClientCommonSettings {
    std::string Host;
    int32_t Port = 0;
    int32_t Timeout = 300000;
    std::string UserName;
    std::string Password;
    TMvClientTlsMode TlsMode = ctmNone;
    // One more CA file (PEM) trusted besides the system's, for a provider with a private CA.
    std::string TlsCAFile;
    // The SHA-256 fingerprint (hex, colons allowed) of a certificate trusted as it is.
    std::string TlsFingerprint;

    // The mode a new relay or external account gets: TLS from the first byte on the usual implicit
    // ports (465, 995), STARTTLS/STLS required elsewhere. Taken once, when the item is made; an
    // older file's client keeps what it had.
    static TMvClientTlsMode NewItemTlsMode(int32_t port);
    // The server's address, the pinned fingerprint.
    static void CheckCommon(const TMvClientCommonSettings& settings, TMvSettingsCheck& check);
};

// What only the relay client has.
struct TMvRelayOptions {
    static constexpr int32_t DefaultPort = 25;
    // What a configuration without a relay shows until the provider's server is typed in.
    static constexpr const char* PlaceholderHost = "smtp.provider.example";

    // The name sent in EHLO and HELO when set, instead of the local domain.
    bool UseEHLOName = false;
    std::string EHLOName;
    bool UseAuth = false;
};

struct TMvRelaySettings : TMvClientCommonSettings, TMvRelayOptions {
    TMvRelaySettings() {
        Host = PlaceholderHost;
        Port = DefaultPort;
    }

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        using namespace client_fields;
        visit(HostField(1), s.Host);
        visit(PortField(2), s.Port);
        visit(TimeoutField(3), s.Timeout);
        visit(TMvField{.Id = 4, .Name = "UseEHLOName"}, s.UseEHLOName);
        visit(TMvField{.Id = 5, .Name = "EHLOName", .Max = MaxHostLength}, s.EHLOName);
        visit(TMvField{.Id = 6, .Name = "UseAuth"}, s.UseAuth);
        visit(UserNameField(7), s.UserName);
        visit(PasswordField(8), s.Password);
        visit(TlsModeField(9), s.TlsMode);
        visit(TlsCAFileField(10), s.TlsCAFile);
        visit(TlsFingerprintField(11), s.TlsFingerprint);
    }
    static void CheckWhole(const TMvRelaySettings& settings, TMvSettingsCheck& check);

    // What a fresh configuration's relay gets (an older file's keeps what it had): TLS by its port.
    template <class Self>
    static void ApplyNewItemDefaults(Self& s) {
        s.TlsMode = NewItemTlsMode(s.Port);
    }
};

// What only an external POP3 account has.
struct TMvExternalAccountOptions {
    static constexpr int32_t DefaultPort = 110;

    bool Enabled = false;
    // "<Сортировщик>", "<Домен>", or addresses and mailbox names separated by commas.
    std::string DeliveryTarget;
    bool UseAPOP = false;
    // Fetched messages stay on the server (known by their ids), and are deleted there
    // DeleteAfterDays after they were fetched; 0 keeps them for good.
    bool LeaveOnServer = false;
    int32_t DeleteAfterDays = 0;
    // A message larger than this many kilobytes stays on the server, logged once; 0 is no limit.
    int32_t SizeLimitKB = 0;
};

struct TMvExternalAccountSettings : TMvClientCommonSettings, TMvExternalAccountOptions {
    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        using namespace client_fields;
        visit(HostField(1), s.Host);
        visit(PortField(2), s.Port);
        visit(TimeoutField(3), s.Timeout);
        visit(TMvField{.Id = 4, .Name = "Enabled"}, s.Enabled);
        visit(UserNameField(5), s.UserName);
        visit(PasswordField(6), s.Password);
        visit(TMvField{.Id = 7, .Name = "DeliveryTarget", .Max = 320}, s.DeliveryTarget);
        visit(TMvField{.Id = 8, .Name = "UseAPOP"}, s.UseAPOP);
        visit(TMvField{.Id = 9, .Name = "LeaveOnServer"}, s.LeaveOnServer);
        visit(TMvField{.Id = 10, .Name = "DeleteAfterDays", .Min = 0, .Max = 99999}, s.DeleteAfterDays);
        visit(TMvField{.Id = 11, .Name = "SizeLimitKB", .Min = 0, .Max = 9999999}, s.SizeLimitKB);
        visit(TlsModeField(12), s.TlsMode);
        visit(TlsCAFileField(13), s.TlsCAFile);
        visit(TlsFingerprintField(14), s.TlsFingerprint);
    }
    static void CheckWhole(const TMvExternalAccountSettings& settings, TMvSettingsCheck& check);

    // What an account the user adds starts with (an older file's absent records load as the
    // member initializers): the POP3 port, enabled, and TLS by the port.
    template <class Self>
    static void ApplyNewItemDefaults(Self& s) {
        s.Port = DefaultPort;
        s.Enabled = true;
        s.TlsMode = NewItemTlsMode(s.Port);
    }
};

} // namespace mv
