// The router: empties the inbound spool into local mailboxes and the outbound spool.
//
// One worker thread owns the inbound spool's listing and is the only remover of its messages. A
// message with an envelope goes to the envelope's recipients; one without an envelope is sorted by
// its header fields through Rules. Local recipients get a copy in their mailbox, the rest share one
// copy in the outbound spool. Every copy is on disk (written, flushed, renamed) before the inbound
// message is deleted, so a crash at any moment leaves the message in the spool to be routed again;
// a second delivery writes over the first copy of the same name.
//
// Errors of a pass are raised as EMvException by ProcessInbound; the thread logs them and leaves
// the message in the spool for a later pass. Settings are written by the main thread; loading them
// waits for the message being routed, and each message is routed under one set of settings.
#pragma once

#include "app/MvClasses.h"
#include "store/MvMessage.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mv {

class TMvAccount;

// True for an empty domain part, the local domain (letter case ignored) and "[127.0.0.1]".
bool IsLocalDomain(std::string_view domain);

// Comma text of address lists: items are separated by commas or blanks; an item holding a blank,
// a comma or a double quote is written in double quotes (inner quotes doubled) and read back
// without them. Empty items are dropped when reading: an empty address would reach the
// administrator as an unknown mailbox.
TMvStrings ReadCommaText(std::string_view text);
std::string WriteCommaText(const TMvStrings& items);

// One sorting rule: when the header field Header contains Text, deliver to Recipients.
class TMvRouterItem : public TMvCollectionItem {
public:
    void Describe(TMvFiler& filer) override;

    std::string Header;
    std::string Text;
    TMvStrings Recipients;
    bool StopProcessing = false;
};

class TMvRouter : public TMvComponent {
public:
    TMvRouter() = default;
    ~TMvRouter() override;
    TMvRouter(const TMvRouter&) = delete;
    TMvRouter& operator=(const TMvRouter&) = delete;

    void Describe(TMvFiler& filer) override;
    void LoadFromStream(TMvStream& stream) override;

    // Starts the worker, whose first pass runs at once; a second call does nothing.
    void Start() override;
    // Cuts the pause short, lets a pass in progress finish and joins the worker.
    void Stop() override;

    // One pass over the inbound spool. Run by the worker; tests call it directly.
    void ProcessInbound();

    TMvCollection<TMvRouterItem> Rules;
    std::string UnsortedRecipients;
    bool BossCopy = false;
    std::string BossEmails;

private:
    void Run(std::stop_token stopToken);
    void SortMessage(TMvMessage& message);
    void DeliverMessage(TMvMessage& message);
    void DeliverToMailbox(const TMvMessage& message, const TMvAccount& account);
    void QueueOutbound(const TMvMessage& message);

    std::mutex FSettingsLock;
    std::mutex FWaitLock;
    std::condition_variable_any FWake;
    std::jthread FThread;
};

// The program's router; set by the application.
extern TMvRouter* Router;

} // namespace mv
