// The router: empties the inbound spool into local mailboxes and the outbound spool.
//
// One worker thread owns the inbound spool's listing and is the only remover of its messages. A
// message with an envelope goes to the envelope's recipients; one without an envelope is sorted by
// its header fields through Rules. Local recipients get a copy in their mailbox, the rest share one
// copy in the outbound spool, one copy per mailbox. Every copy is on disk (written, flushed,
// renamed without replacing) before the inbound message is deleted, so a crash at any moment leaves
// the message in the spool to be routed again; routing it again finds a copy of the same name and
// content already in place and counts it as made. A name taken by another message is an error.
//
// Errors of a pass (a copy that cannot be written, a full disk, a taken name) are raised as
// EMvException by ProcessInbound; the thread logs them and leaves the message in the spool for a
// later pass. A message with a local recipient whom no mailbox takes, not even the administrator's,
// is renamed to ".bad" in the inbound spool. Stop is seen between messages. Settings are written by
// the main thread; each message is routed under the copy of them taken at its start, so a load
// waits only for that copy, never for the message's copies.
#pragma once

#include "base/MvClasses.h"
#include "router/MvRouterSettings.h"
#include "store/MvMailStorage.h"
#include "store/MvMessage.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace mv {

class TMvAccount;

// One sorting rule: when the header field Header contains Text, deliver to Recipients.
class TMvRouterItem : public TMvCollectionItem, public TMvRouterRuleSettings {
public:
    void Describe(TMvFiler& filer) override;
};

class TMvRouter : public TMvComponent, public TMvRouterSettings {
public:
    TMvRouter() = default;
    ~TMvRouter() override;
    TMvRouter(const TMvRouter&) = delete;
    TMvRouter& operator=(const TMvRouter&) = delete;

    void Describe(TMvFiler& filer) override;
    void LoadFromStream(TMvStream& stream) override;

    // Removes the temporary files that a crash left in the spools and the mailboxes, then starts
    // the worker, whose first pass runs at once; a second call does nothing.
    void Start() override;
    // Cuts the pause short, lets the message in hand finish and joins the worker. The request holds
    // until the next Start: ProcessInbound routes nothing meanwhile.
    void Stop() override;

    // One pass over the inbound spool. Run by the worker; tests call it directly.
    void ProcessInbound();

    TMvCollection<TMvRouterItem> Rules;

    // Removes the temporary files a crash left in the spools and mailboxes. Called before anything
    // that writes them starts: a writer that had started would lose its file.
    void RemoveCrashLeftovers();

private:
    void Run(std::stop_token stopToken);
    // A copy written and waiting for its commit at the end of the batch.
    struct TPendingCopy {
        std::unique_ptr<TMvMessageWriter> Writer;
        std::string MessageName, Sender, MailboxName;
        bool Outbound = false;
        bool Committed = false;
        bool Skipped = false; // an outbound copy held back because a local one failed
    };

    // What a message is routed under, copied at its start.
    struct TSettings : TMvRouterSettings {
        std::vector<std::shared_ptr<TMvRouterItem>> Rules;
    };

    bool RouteMessage(TMvMessage& message);
    TSettings CurrentSettings();
    void FinishBatch(std::vector<TMvMessage>& routed);
    void WithdrawUnflushed(std::vector<TPendingCopy>& pending,
                           std::unordered_set<std::string>& failedMessages, std::string& failure);
    void CommitInParallel(std::vector<TPendingCopy>& pending);
    static void CommitCopies(const std::vector<TPendingCopy*>& copies);
    void LogPlaced(const TPendingCopy& copy);
    void PutAside(const TMvMessage& message);
    // These give false when a local copy found no mailbox.
    bool SortMessage(TMvMessage& message, const TSettings& settings);
    bool DeliverMessage(TMvMessage& message, const TSettings& settings);
    std::shared_ptr<TMvAccount> FindMailbox(const std::string& name, const std::string& sender);
    void DeliverToMailbox(const TMvMessage& message, const TMvAccount& account);
    void QueueOutbound(const TMvMessage& message);

    std::atomic<bool> FStopRequested = false;
    std::mutex FSettingsLock;
    std::mutex FWaitLock;
    std::condition_variable_any FWake;
    std::jthread FThread;
    // Folders that took copies since their last flush; used by the worker only.
    std::set<std::string> FUnflushedFolders;
    std::vector<TPendingCopy> FPending;
};

// The program's router; set by the application.
extern TMvRouter* Router;

} // namespace mv
