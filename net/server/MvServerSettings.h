// The persisted settings of the two servers, described once (see base/MvSettings.h). Both
// servers share the network-edge limits and TLS; each stores them under its own record ids.
#pragma once

#include "base/MvSettings.h"

#include <cstdint>
#include <string>

namespace mv {

namespace server_fields {

inline constexpr int64_t MaxCount = 1000000;
inline constexpr int64_t MaxMinutes = 525600; // a year

// The idle time-out: negative keeps idle connections open.
inline constexpr TMvField TimeOutField(uint8_t id) {
    return {.Id = id,
            .Name = "TimeOut",
            .Form = TMvFieldForm::IdleTimeOut,
            .Min = -MaxTimeOutMs,
            .Max = MaxTimeOutMs,
            .Message = TimeOutTooLongMessage};
}
// A limit of the network edge: 0 turns it off.
inline constexpr TMvField LimitField(uint8_t id, const char* name, int64_t max = MaxCount) {
    return {.Id = id, .Name = name, .Min = 0, .Max = max};
}

// The five TLS records, numbered on from firstId.
template <class Self, class Visit>
void VisitTlsFields(Self& s, Visit& visit, uint8_t firstId) {
    const auto id = [firstId](int offset) { return static_cast<uint8_t>(firstId + offset); };
    visit(TMvField{.Id = id(0), .Name = "TlsEnabled"}, s.TlsEnabled);
    visit(TMvField{.Id = id(1), .Name = "TlsCertificateFile", .Form = TMvFieldForm::File, .Max = 1024},
          s.TlsCertificateFile);
    visit(TMvField{.Id = id(2), .Name = "TlsKeyFile", .Form = TMvFieldForm::File, .Max = 1024}, s.TlsKeyFile);
    visit(TMvField{.Id = id(3),
                   .Name = "TlsPort",
                   .Min = 0,
                   .Max = 65535,
                   .Message = "Номер порта TLS должен быть в интервале от 0 до 65535."},
          s.TlsPort);
    visit(TMvField{.Id = id(4), .Name = "PlainLoginsOnlyOverTls"}, s.PlainLoginsOnlyOverTls);
}

} // namespace server_fields

// What both servers have. Time-outs are milliseconds; a negative idle time-out keeps idle
// connections open. A limit of 0 is off.
struct TMvServerSettings {
    int32_t Port = 0;
    int32_t TimeOut = 600000;
    int32_t MaxSessions = 500;
    int32_t MaxSessionsPerAddress = 20;
    int32_t MaxLoginFailures = 3;
    // BanFailures failed logins from one address within BanWindowMinutes refuse it for BanMinutes.
    int32_t BanFailures = 5;
    int32_t BanWindowMinutes = 10;
    int32_t BanMinutes = 15;
    // TLS, taken at start: the certificate chain and private key are PEM files (both empty: a
    // self-signed certificate for the domain name); a port for implicit TLS (0: none); and
    // whether plain-text logins wait for TLS while it is on.
    bool TlsEnabled = false;
    std::string TlsCertificateFile;
    std::string TlsKeyFile;
    int32_t TlsPort = 0;
    bool PlainLoginsOnlyOverTls = true;

    // The rules of the TLS fields while TLS is on: a port other than the plain one, certificate and
    // key together.
    static void CheckTls(const TMvServerSettings& settings, TMvSettingsCheck& check);
};

// What only the SMTP server has.
struct TMvSMTPServerOptions {
    static constexpr int32_t DefaultPort = 25;

    // AuthRequired decides whether MAIL needs a login; AUTH is offered whenever a mechanism is
    // allowed, so that users away from the office can log in and send.
    bool AuthRequired = false;
    bool AuthPlainLogin = true;
    bool AuthCramMD5 = true;
    // Recipients of one message; 0: no limit.
    int32_t MaxRecipients = 1000;
    // Bytes of one message as sent (announced with SIZE); 0: no limit.
    int32_t MaxMessageSize = 50 * 1024 * 1024;
    // Free space, in MiB, below which the inbound spool's file system takes no new mail; 0: off.
    int32_t MinFreeSpaceMB = 100;
};

struct TMvSMTPServerSettings : TMvServerSettings, TMvSMTPServerOptions {
    TMvSMTPServerSettings() { Port = DefaultPort; }

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        using namespace server_fields;
        visit(PortField(1), s.Port);
        visit(TimeOutField(2), s.TimeOut);
        visit(TMvField{.Id = 3, .Name = "AuthRequired"}, s.AuthRequired);
        visit(TMvField{.Id = 4, .Name = "AuthPlainLogin"}, s.AuthPlainLogin);
        visit(TMvField{.Id = 5, .Name = "AuthCramMD5"}, s.AuthCramMD5);
        visit(LimitField(6, "MaxRecipients"), s.MaxRecipients);
        visit(LimitField(7, "MaxMessageSize", INT32_MAX), s.MaxMessageSize);
        visit(LimitField(8, "MinFreeSpaceMB", 1024 * 1024 * 1024), s.MinFreeSpaceMB);
        visit(LimitField(9, "MaxSessions"), s.MaxSessions);
        visit(LimitField(10, "MaxSessionsPerAddress"), s.MaxSessionsPerAddress);
        visit(LimitField(11, "MaxLoginFailures"), s.MaxLoginFailures);
        visit(LimitField(12, "BanFailures"), s.BanFailures);
        visit(LimitField(13, "BanWindowMinutes", MaxMinutes), s.BanWindowMinutes);
        visit(LimitField(14, "BanMinutes", MaxMinutes), s.BanMinutes);
        VisitTlsFields(s, visit, 15);
    }
    static void CheckWhole(const TMvSMTPServerSettings& settings, TMvSettingsCheck& check);
};

// What only the POP3 server has.
struct TMvPOP3ServerOptions {
    static constexpr int32_t DefaultPort = 110;

    bool AllowUserPass = true;
    bool AllowAPOP = true;
};

struct TMvPOP3ServerSettings : TMvServerSettings, TMvPOP3ServerOptions {
    TMvPOP3ServerSettings() { Port = DefaultPort; }

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        using namespace server_fields;
        visit(PortField(1), s.Port);
        visit(TimeOutField(2), s.TimeOut);
        visit(TMvField{.Id = 3, .Name = "AllowUserPass"}, s.AllowUserPass);
        visit(TMvField{.Id = 4, .Name = "AllowAPOP"}, s.AllowAPOP);
        visit(LimitField(5, "MaxSessions"), s.MaxSessions);
        visit(LimitField(6, "MaxSessionsPerAddress"), s.MaxSessionsPerAddress);
        visit(LimitField(7, "BanFailures"), s.BanFailures);
        visit(LimitField(8, "BanWindowMinutes", MaxMinutes), s.BanWindowMinutes);
        visit(LimitField(9, "BanMinutes", MaxMinutes), s.BanMinutes);
        VisitTlsFields(s, visit, 10);
    }
    static void CheckWhole(const TMvPOP3ServerSettings& settings, TMvSettingsCheck& check);
};

} // namespace mv
