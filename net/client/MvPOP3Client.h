// The POP3 collector: fetches mail from external mailboxes at the provider. Every enabled external
// account runs its own job at the same time: log in (APOP or USER/PASS), retrieve every message
// into the inbound spool with the envelope its delivery target calls for, delete it at the
// server, quit. The router delivers what was fetched.
//
// A refused login closes the connection quietly: nothing is logged beyond the dialogue and the
// connection lines. With a state folder (the program's) and a server that lists unique ids
// (UIDL), every account remembers the ids of the messages it has committed (MvPOP3Uidl.h): a
// known message is never fetched again, only deleted on the server, so an interrupted job is
// finished by the next one; messages may be left on the server, for good or for some days, and
// a message over the account's size limit stays there. Without UIDL every message is fetched and
// deleted, and an error ends the job without QUIT: the server keeps what was fetched in it, and
// the next job fetches it again.
//
// TLS (TlsMode): STLS after the greeting when CAPA offers it, or TLS from the first byte (POP3S).
// A connection that cannot be secured as the mode asks ends the job before the login, with the
// reason in the log.
//
// Threads: Start, Stop, WaitIdle and loading run on the caller's thread; the jobs run on their own
// and share only RunningClients, which locks itself. A job works on the copy of its account's
// settings taken at Start, so loading the accounts (LoadFromStream) neither stops nor waits for
// it: an account whose job runs is set aside with its job and dropped once the job has ended.
#pragma once

#include "net/client/MvPOP3Uidl.h"
#include "net/client/MvTCPClient.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mv {

class TMvPOP3Collector;

// The APOP challenge of a greeting: from its first "<" to its last ">", both included; empty
// when there is none.
std::string APOPTimestamp(const std::string& greeting);
// What APOP sends for the password: the lower-case hex MD5 of the challenge and the password.
std::string APOPDigest(const std::string& timestamp, const std::string& password);

struct TMvPOP3ClientSettings : TMvClientSettings, TMvExternalAccountOptions {
    TMvPOP3ClientSettings() = default;
    explicit TMvPOP3ClientSettings(const TMvExternalAccountSettings& settings)
        : TMvClientSettings(settings), TMvExternalAccountOptions(settings) {}
    std::string StateFolder; // the collector's; empty: no ids are remembered
};

// One message of a UIDL listing.
struct TMvListedUid {
    int32_t Number = 0;
    std::string Uid;
};

// The entries of a UIDL listing's lines ("number id"); lines that are not such are left out.
std::vector<TMvListedUid> ParseUidlListing(const std::vector<std::string>& lines);

// One external mailbox and the job that empties it. The persisted settings are
// TMvExternalAccountSettings: the shared ones and TMvExternalAccountOptions.
class TMvPOP3Client : public TMvTCPClient, public TMvExternalAccountOptions {
public:
    TMvPOP3Client();
    ~TMvPOP3Client() override;

    void Describe(TMvFiler& filer) override;
    // The persisted settings as they now stand, as one struct.
    TMvExternalAccountSettings Settings() const;

    int GetReplyCode(const std::string& line) const override;
    void DoConnected(TMvClientThread& thread) override;
    void DoDisconnected(TMvClientThread& thread) override;
    void RunSession(TMvClientThread& thread) override;
    void BeforeJob() override;
    void AfterJob() override;

    // The collector whose running list and notifications this account's jobs use; set by the
    // collector before it starts the account, null for a client used on its own.
    TMvPOP3Collector* Collector = nullptr;

protected:
    std::shared_ptr<TMvClientSettings> MakeSettings() const override;

private:
    // Every message fetched and deleted at the server, with nothing remembered.
    void RetrieveAll(TMvClientThread& thread);
    // The retrieval by unique ids, against the account's remembered ones.
    void RetrieveByUid(TMvClientThread& thread, TMvUidlStore& store, const std::vector<TMvListedUid>& listed);
    // Settles what a crash left of this account's fetches and saves the store.
    void SettleAfterCrash(TMvClientThread& thread, TMvUidlStore& store);
    // One message: staged, recorded as pending, committed, recorded as known.
    void FetchOne(TMvClientThread& thread, TMvUidlStore& store, const TMvListedUid& message);
    // The lines of a multi-line reply that follow its first line, up to ".".
    std::vector<std::string> ReadListing(TMvClientThread& thread);
    // False when the server refuses UIDL.
    bool ListUids(TMvClientThread& thread, std::vector<TMvListedUid>& listed);
    std::map<int32_t, int64_t> ListSizes(TMvClientThread& thread);
    std::atomic<bool> FNoUidlLogged{false}; // once per account
    void SayGoodbye(TMvClientThread& thread);
    // The login of MvPOP3Dialogue.h. False when it was refused or failed; the caller then closes
    // the connection. The greeting (read before any TLS) carries the APOP challenge.
    bool LogIn(TMvClientThread& thread, const std::string& greeting);
};

class TMvPOP3CollectorItem : public TMvCollectionItem {
public:
    TMvPOP3CollectorItem();

    // The records are those of the account's client.
    void Describe(TMvFiler& filer) override;

    TMvPOP3Client& Client() { return *FClient; }
    const TMvPOP3Client& Client() const { return *FClient; }

private:
    std::unique_ptr<TMvPOP3Client> FClient;
};

class TMvPOP3Collector : public TMvComponent {
public:
    TMvPOP3Collector() = default;
    ~TMvPOP3Collector() override;
    TMvPOP3Collector(const TMvPOP3Collector&) = delete;
    TMvPOP3Collector& operator=(const TMvPOP3Collector&) = delete;

    void Describe(TMvFiler& filer) override;
    // Replaces the accounts at once; running jobs go on with the settings they started with.
    void LoadFromStream(TMvStream& stream) override;
    void SaveToStream(TMvStream& stream) override;

    // Starts a job for every enabled account, unless a collection runs or no account is enabled.
    void Start() override;
    // Asks every account's job to end; returns at once.
    void Stop() override;
    // Waits until no job of any account runs, set-aside ones included (tests, shutdown).
    void WaitIdle();

    bool IsRunning() const;
    // At least one account is enabled; logs the empty list otherwise.
    bool HasAccounts() const;
    // The accounts whose job is running now (a copy).
    std::vector<TMvPOP3Client*> RunningClients() const;

    // Change the list only on the thread that starts and loads the collector, never while jobs run.
    TMvCollection<TMvPOP3CollectorItem> ExternalAccounts;
    // Handed to every account at Start.
    bool UseDialUp = false;
    // Where each account keeps the ids of the messages it fetched (the program folder); set before
    // the first Start. Empty: no ids are kept, every message is fetched and deleted.
    std::string StateFolder;
    // The sessions of all accounts' jobs, reported on their job threads.
    TMvObservers<TMvSessionEvent> SessionEvents;
    // Ends the job of the account whose session has this id; false when none has.
    bool DisconnectSession(const std::string& sessionId);

private:
    friend class TMvPOP3Client;
    void AddRunning(TMvPOP3Client* client);
    void RemoveRunning(TMvPOP3Client* client);
    // The accounts as they are now; the items stay alive while the caller holds them.
    std::vector<std::shared_ptr<TMvPOP3CollectorItem>> Accounts() const;
    // The same with the set-aside accounts whose jobs may still run.
    std::vector<std::shared_ptr<TMvPOP3CollectorItem>> AccountsAndRetired() const;
    // Under FAccountsLock: keeps the busy accounts of the list, drops set-aside ones now idle.
    void RetireBusyAccounts();

    mutable std::mutex FAccountsLock; // Start, Stop and loading against each other
    std::vector<std::shared_ptr<TMvPOP3CollectorItem>> FRetiredAccounts;
    mutable std::mutex FRunningLock;
    std::vector<TMvPOP3Client*> FRunningClients;
};

// The program's collector; the application object creates it.
extern TMvPOP3Collector* POP3Collector;

} // namespace mv
