// The one local mail domain: its name, its administrator, the folders of mailboxes, spools and
// log, how the Internet is reached, and the two counters that make spool file names and session
// ids unique. NewMessageName and NewSessionId are thread-safe. The settings are written only by the
// main thread; worker threads read them through the getters, which a reload (loading under the
// settings lock) cannot tear.
#pragma once

#include "app/MvClasses.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace mv {

class TMvDomain : public TMvComponent {
public:
    void Describe(TMvFiler& filer) override;
    void LoadFromStream(TMvStream& stream) override;

    // For worker threads.
    std::string GetName() const;
    std::string GetAdministrator() const;
    std::string GetLogFolder() const;

    // Eight base-36 characters: the run prefix and a per-run counter, the first being "00001".
    std::string NewMessageName();
    // Four base-36 characters, "0001" first.
    std::string NewSessionId();
    // The run prefix of this start; the counters start again from zero.
    void SetRunPrefix(const std::string& runPrefix);

    // Whether an address's domain is this one, without regard to letter case.
    bool IsLocalDomain(std::string_view domainName) const;

    std::string Name = "office.local";
    std::string Administrator = "postmaster";
    bool AutoDisconnect = false;
    bool UseDialUp = false;
    bool DialNamed = false;
    std::string ConnectionName;
    bool UseAnyConnection = true;
    std::string MailboxFolder = "Mail/Mailbox/";
    std::string InboundFolder = "Mail/Inbound/";
    std::string OutboundFolder = "Mail/Outbound/";
    std::string LogFolder = "Log/";

private:
    mutable std::shared_mutex FSettingsLock;
    std::mutex FLock;
    std::string FRunPrefix = "000";
    std::string FMessageCounter = "00000";
    std::string FSessionCounter = "0000";
};

// The program's domain. Points at a domain with default settings until the application sets its
// own, so that units can be tested on their own.
extern TMvDomain* Domain;

// True for an empty domain part, the program's domain (letter case ignored) and "[127.0.0.1]".
bool IsLocalDomain(std::string_view domain);

} // namespace mv
