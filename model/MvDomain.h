// The one local mail domain: its name, its administrator, the folders of mailboxes, spools and
// log, how the Internet is reached, and the two counters that make spool file names and session
// ids unique. NewMessageName and NewSessionId are thread-safe. The settings are written only by the
// main thread, and while threads run only by LoadFromStream, which holds the settings lock; worker
// threads read them only through the getters, each a copy under that lock, so a load never tears
// what they read. A value that goes with others is read as one copy (GetConnection).
#pragma once

#include "base/MvClasses.h"
#include "model/MvDomainSettings.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace mv {

// The persisted settings are the inherited TMvDomainSettings.
class TMvDomain : public TMvComponent, public TMvDomainSettings {
public:
    void Describe(TMvFiler& filer) override;
    void LoadFromStream(TMvStream& stream) override;
    // The persisted settings as they now stand, one copy.
    TMvDomainSettings Settings() const;

    // For worker threads.
    std::string GetName() const;
    std::string GetAdministrator() const;
    std::string GetLogFolder() const;
    // How the Internet is reached, the four fields read together.
    struct TConnection {
        bool UseDialUp = false;
        bool DialNamed = false;
        std::string ConnectionName;
        bool UseAnyConnection = true;
    };
    TConnection GetConnection() const;

    // Eight base-36 characters: the run prefix and a per-run counter, the first being "00001".
    std::string NewMessageName();
    // Four base-36 characters, "0001" first.
    std::string NewSessionId();
    // The run prefix of this start; the counters start again from zero.
    void SetRunPrefix(const std::string& runPrefix);

    // Whether an address's domain is this one, without regard to letter case.
    bool IsLocalDomain(std::string_view domainName) const;

    // Not persisted. False on a system without dial-up: every load then clears UseDialUp in the
    // same step, so no thread sees a choice that cannot be honoured.
    bool DialUpAvailable = true;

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
