// The SMTP relay client: empties the outbound spool through the provider's one relay server. A job
// greets the relay, optionally authenticates, and hands over every queued message with its
// envelope in one connection.
//
// What happens to a message: delivered to every recipient, it leaves the spool; refused for some
// recipients, it stays queued with an envelope naming only those; refused permanently (5xx) as a
// whole, it is put aside as ".bad"; refused temporarily, it stays queued as it is. A relay that
// refuses the login (535 to AUTH) or asks for one (530 to a later command) ends the session and
// the queue stays as it is. Credentials never reach the log.
//
// TLS (TlsMode): STARTTLS after the first EHLO when asked for, then EHLO again (what was offered
// before counts no more), or TLS from the first byte. A connection that cannot be secured as the
// mode asks, or whose certificate fails the check, ends the session with the reason in the log;
// the queue stays.
#pragma once

#include "net/client/MvTCPClient.h"

#include <string>
#include <string_view>
#include <vector>

namespace mv {

struct TMvSMTPClientSettings : TMvClientSettings, TMvRelayOptions {
    TMvSMTPClientSettings() = default;
    explicit TMvSMTPClientSettings(const TMvRelaySettings& settings)
        : TMvClientSettings(settings), TMvRelayOptions(settings) {}
};

// The persisted settings are TMvRelaySettings: the shared ones and TMvRelayOptions.
class TMvSMTPClient : public TMvTCPClient, public TMvRelayOptions {
public:
    TMvSMTPClient();
    ~TMvSMTPClient() override;

    void Describe(TMvFiler& filer) override;
    // The persisted settings as they now stand, as one struct.
    TMvRelaySettings Settings() const;

    // Starts a job only when the client is idle and the outbound spool holds a message.
    void Start() override;
    // True when the outbound spool holds a message; logs the empty queue otherwise.
    bool HasQueue() const;

    // The name sent in EHLO and HELO: EHLOName when UseEHLOName is set, else the local domain.
    std::string EffectiveEHLOName() const;
    static std::string EffectiveEHLOName(const TMvSMTPClientSettings& settings);

    int GetReplyCode(const std::string& line) const override;
    void DoConnected(TMvClientThread& thread) override;
    void RunSession(TMvClientThread& thread) override;
    // Text carries the name the job greets with, which the connections list shows.
    TMvSessionEvent MakeSessionEvent(TMvSessionChange change, const TMvClientThread& thread) const override;

    // Mechanism names (upper case) the relay announced in its last EHLO reply; job thread only.
    std::vector<std::string> AuthMechanisms;

protected:
    std::shared_ptr<TMvClientSettings> MakeSettings() const override;

private:
    // The greeting and login (MvSMTPDialogue.h); AuthMechanisms as the relay announced them.
    void Greet(TMvClientThread& thread);
    void LogLoginRefused(TMvClientThread& thread, const std::string& reply);
    void SayGoodbye(TMvClientThread& thread);

    void SendQueue(TMvClientThread& thread);
    void SendMessage(TMvClientThread& thread, const TMvMessage& message);
    void PutAside(TMvClientThread& thread, const TMvMessage& message);
    void KeepForRefused(TMvClientThread& thread, const TMvMessage& message,
                        const std::vector<std::string>& refused);
};

// The application's relay client; nullptr until the application creates it.
extern TMvSMTPClient* SMTPClient;

} // namespace mv
