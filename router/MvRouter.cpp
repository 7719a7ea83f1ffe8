#include "router/MvRouter.h"

#include "base/MvAddress.h"
#include "base/MvException.h"
#include "base/MvFolders.h"
#include "base/MvText.h"
#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "platform/MvFd.h"
#include "platform/MvFiles.h"
#include "store/MvMailStorage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace mv {

TMvRouter* Router = nullptr;

namespace {

constexpr auto PassInterval = std::chrono::milliseconds(5000);
constexpr size_t CopyBlockSize = 64 * 1024;
// Messages whose copies share one flush of their folders.
constexpr size_t BatchSize = 32;
// Threads that flush the copies of a batch together.
constexpr size_t CommitThreads = 8;

// The inbound message file, read in large blocks.
class TInboundFile {
public:
    explicit TInboundFile(const std::string& path)
        : FPath(path), FFile(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (!FFile.IsOpen())
            FError = errno;
    }

    bool IsOpen() const { return FFile.IsOpen(); }
    std::string ErrorText() const { return FPath + ": " + SystemErrorText(FError); }

    // Appends the next block to buffer; false at the end of the file. Throws on a read error.
    bool ReadBlock(std::string& buffer) {
        size_t old = buffer.size();
        buffer.resize(old + CopyBlockSize);
        ssize_t n = ReadSome(FFile.Get(), buffer.data() + old, CopyBlockSize);
        if (n < 0) {
            FError = errno;
            buffer.resize(old);
            throw EMvException(ErrorText());
        }
        buffer.resize(old + static_cast<size_t>(n));
        return n > 0;
    }

    // Copies what is left of the file; false when the writer failed.
    bool CopyRest(TMvMessageWriter& writer) {
        std::string block;
        block.reserve(CopyBlockSize);
        for (;;) {
            block.clear();
            if (!ReadBlock(block))
                return true;
            if (!writer.Write(block))
                return false;
        }
    }

private:
    std::string FPath;
    TMvFd FFile;
    int FError = 0;
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A From, Reply-To or Return-Path line with the account's external address in place of the old
// one; whatever followed the old address is dropped. Other lines come back unchanged.
std::string RewriteSenderLine(std::string_view line, const std::string& external) {
    const std::string upper = UpperAscii(line.substr(0, 12));
    if (!StartsWith(upper, "FROM:") && !StartsWith(upper, "REPLY-TO:") && !StartsWith(upper, "RETURN-PATH:"))
        return std::string(line);
    const size_t angle = line.find('<');
    if (angle != std::string_view::npos)
        return std::string(line.substr(0, angle + 1)) + external + ">";
    return std::string(line.substr(0, line.find(':') + 1)) + " " + external;
}

// Copies the message with the sender lines of its header section rewritten. The header section
// (up to and including the first empty line) goes line by line with CR LF; the body is copied
// in blocks, untouched.
bool CopyWithSenderRewrite(TInboundFile& input, TMvMessageWriter& writer, const std::string& external) {
    std::string pending;
    size_t pos = 0;
    bool atEnd = false;
    for (;;) {
        size_t lineEnd = pending.find('\n', pos);
        if (lineEnd == std::string::npos) {
            if (!atEnd) {
                pending.erase(0, pos);
                pos = 0;
                atEnd = !input.ReadBlock(pending);
                continue;
            }
            if (pos >= pending.size())
                return true;
            lineEnd = pending.size(); // a last line without a line end
        }
        std::string_view line(pending.data() + pos, lineEnd - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = std::min(lineEnd + 1, pending.size());
        if (!writer.Write(RewriteSenderLine(line, external)) || !writer.Write("\r\n"))
            return false;
        if (line.empty())
            break;
    }
    return writer.Write(std::string_view(pending).substr(pos)) && input.CopyRest(writer);
}

// A writer whose temporary names are free: a crash may have left files of the same base name.
void FreeTemporaryNames(const std::string& folder, const std::string& baseName) {
    unlink((folder + baseName + ".~ms").c_str());
    unlink((folder + baseName + ".~in").c_str());
}

bool RuleMatches(const TMvRouterItem& rule, const TMvStrings& headers) {
    if (rule.Text.empty() || !HasHeader(headers, rule.Header))
        return false;
    return LowerAscii(HeaderValue(headers, rule.Header)).find(LowerAscii(rule.Text)) != std::string::npos;
}

} // namespace

void TMvRouterItem::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvRouterRuleSettings>(filer, *this);
}

TMvRouter::~TMvRouter() {
    Stop();
}

void TMvRouter::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvRouterSettings>(filer, *this);
}

void TMvRouter::LoadFromStream(TMvStream& stream) {
    std::lock_guard lock(FSettingsLock);
    TMvComponent::LoadFromStream(stream);
}

void TMvRouter::Start() {
    if (FThread.joinable())
        return;
    FStopRequested = false;
    FThread = std::jthread([this](std::stop_token stopToken) { Run(stopToken); });
    Active = true;
}

void TMvRouter::Stop() {
    // Seen between messages, so a long pass ends after the message in hand.
    FStopRequested = true;
    if (!FThread.joinable())
        return;
    FThread.request_stop();
    FThread.join();
    FThread = std::jthread();
    Active = false;
}

// The router is the only writer of the outbound spool and the mailboxes; the application calls
// this before the servers start, so no writer of the inbound spool is at work either.
void TMvRouter::RemoveCrashLeftovers() {
    std::vector<std::string> folders = {InboundStorage->Folder, OutboundStorage->Folder};
    for (const auto& account : AccountManager->Accounts.All())
        if (account->Mailbox && !account->Mailbox->Folder.empty())
            folders.push_back(account->Mailbox->Folder);
    for (const std::string& folder : folders)
        for (const std::string& path : RemoveStaleTemporaries(folder))
            Log->AddFmt(llEvent, lsRouter, '@', "Удалён незавершённый файл %s", {path}, NoPrefix);
    for (const std::string& folder : {InboundStorage->Folder, OutboundStorage->Folder})
        for (const std::string& path : RemoveOrphanEnvelopes(folder))
            Log->AddFmt(llEvent, lsRouter, '@', "Удалён конверт без сообщения %s", {path}, NoPrefix);
}

void TMvRouter::Run(std::stop_token stopToken) {
    while (!stopToken.stop_requested()) {
        try {
            ProcessInbound();
        } catch (const std::exception& e) {
            Log->AddFmt(llError, lsRouter, '!', "Ошибка: %s", {e.what()}, NoPrefix);
        }
        std::unique_lock lock(FWaitLock);
        FWake.wait_for(lock, stopToken, PassInterval, [] { return false; });
    }
}

// An error leaves the pass with the spool's listing where it stopped: the next pass goes on with
// the messages after the failed one, and the failed one comes again with a fresh listing, so one
// message that keeps failing cannot hold up the rest. The messages routed before it are finished
// first.
void TMvRouter::ProcessInbound() {
    std::vector<TMvMessage> routed;
    try {
        TMvMessage message;
        while (!FStopRequested && InboundStorage->Next(message)) {
            if (RouteMessage(message)) {
                routed.push_back(message);
            } else {
                FinishBatch(routed); // its copies for the mailboxes that exist go in first
                PutAside(message);
            }
            if (routed.size() >= BatchSize || FPending.size() >= BatchSize)
                FinishBatch(routed);
        }
    } catch (...) {
        try {
            FinishBatch(routed);
        } catch (const std::exception& e) {
            Log->AddFmt(llError, lsRouter, '!', "Ошибка: %s", {e.what()}, NoPrefix);
        }
        throw;
    }
    FinishBatch(routed);
}

// The copies of a batch are flushed and renamed into place by several threads at once, so the
// disk works on many flushes together; their folders are flushed once for the whole batch, and
// only then do the inbound messages go. A crash before that leaves them in the spool, and routing
// them again finds their copies in place.
void TMvRouter::FinishBatch(std::vector<TMvMessage>& routed) {
    std::vector<TPendingCopy> pending = std::move(FPending);
    FPending.clear();
    std::vector<TMvMessage> batch = std::move(routed);
    routed.clear();
    CommitInParallel(pending);
    std::string failure;
    std::unordered_set<std::string> failedMessages;
    for (TPendingCopy& copy : pending) {
        if (copy.Committed)
            continue;
        failedMessages.insert(copy.MessageName);
        if (copy.Skipped)
            continue;
        const std::string target = copy.Writer->Folder() + copy.Writer->BaseName();
        const int error = copy.Writer->LastError();
        if (error == EEXIST)
            Log->AddFmt(llError, lsRouter, '!', "Файл %s занят другим сообщением", {target + ".msg"},
                        NoPrefix);
        else
            Log->AddFmt(llError, lsRouter, '!', "Не удалось создать файл %s", {target + ".~ms"}, NoPrefix);
        if (failure.empty())
            failure = target + ".~ms: " + SystemErrorText(error);
    }
    WithdrawUnflushed(pending, failedMessages, failure);
    for (const TPendingCopy& copy : pending)
        if (copy.Committed)
            LogPlaced(copy);
    pending.clear();
    for (const TMvMessage& message : batch) {
        const std::string path = InboundStorage->Folder + message.FileName;
        if (failedMessages.count(message.FileName) != 0) {
            Log->AddFmt(llError, lsRouter, '!',
                        "Сообщение %s оставлено во входящей очереди до следующего прохода",
                        {message.FileName}, NoPrefix);
            continue;
        }
        if (!InboundStorage->Delete(message) && unlink(path.c_str()) != 0 && errno != ENOENT &&
            failure.empty())
            failure = path + ": " + SystemErrorText(errno);
    }
    if (!failure.empty())
        throw EMvException(failure);
}

// A folder whose flush failed may lose its new copies in a crash, so every message with a copy
// there stays in the spool, and the copies this batch placed for it go again, in every folder: a
// copy left behind could be fetched or sent before the message is routed again, which would then
// make a second one. Copies found in place stay; routing again finds them as before.
void TMvRouter::WithdrawUnflushed(std::vector<TPendingCopy>& pending,
                                  std::unordered_set<std::string>& failedMessages, std::string& failure) {
    std::set<std::string> unflushed;
    for (const std::string& folder : FUnflushedFolders)
        if (!SyncFolder(folder)) {
            if (failure.empty())
                failure = folder + ": " + SystemErrorText(errno);
            unflushed.insert(folder);
        }
    FUnflushedFolders.clear();
    if (unflushed.empty())
        return;
    for (const TPendingCopy& copy : pending)
        if (copy.Committed && unflushed.count(copy.Writer->Folder()) != 0)
            failedMessages.insert(copy.MessageName);
    std::set<std::string> touched;
    for (TPendingCopy& copy : pending) {
        if (!copy.Committed || copy.Writer->FoundInPlace() || failedMessages.count(copy.MessageName) == 0)
            continue;
        const std::string base = copy.Writer->Folder() + copy.Writer->BaseName();
        unlink((base + ".msg").c_str());
        unlink((base + ".inf").c_str());
        copy.Committed = false;
        touched.insert(copy.Writer->Folder());
    }
    for (const std::string& folder : touched)
        FlushFolderIfAble(folder);
}

// The local copies go first and a message's outbound copy only after all its local ones, as when
// they were made one by one: a message that failed here is not yet on its way out, so routing it
// again cannot send it twice.
void TMvRouter::CommitInParallel(std::vector<TPendingCopy>& pending) {
    std::vector<TPendingCopy*> local, outbound;
    for (TPendingCopy& copy : pending)
        (copy.Outbound ? outbound : local).push_back(&copy);
    CommitCopies(local);
    std::unordered_set<std::string> failed;
    for (const TPendingCopy* copy : local)
        if (!copy->Committed)
            failed.insert(copy->MessageName);
    std::erase_if(outbound, [&](TPendingCopy* copy) {
        copy->Skipped = failed.count(copy->MessageName) != 0;
        return copy->Skipped;
    });
    CommitCopies(outbound);
}

void TMvRouter::CommitCopies(const std::vector<TPendingCopy*>& copies) {
    std::atomic<size_t> next = 0;
    const auto work = [&] {
        for (size_t i = next++; i < copies.size(); i = next++)
            copies[i]->Committed = copies[i]->Writer->Commit(TMvMessageWriter::TFolderFlush::ByCaller);
    };
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < std::min(copies.size(), CommitThreads); ++i)
        helpers.emplace_back(work);
    work();
}

void TMvRouter::LogPlaced(const TPendingCopy& copy) {
    if (copy.Outbound && copy.Writer->FoundInPlace())
        Log->AddFmt(llEvent, lsRouter, '@', "Сообщение от %s уже есть в \"Исходящих\"", {copy.Sender},
                    NoPrefix);
    else if (copy.Outbound)
        Log->AddFmt(llEvent, lsRouter, '@', "Сообщение от %s помещено в \"Исходящие\"", {copy.Sender},
                    NoPrefix);
    else if (copy.Writer->FoundInPlace())
        Log->AddFmt(llEvent, lsRouter, '@', "Сообщение от %s уже есть в п/я %s",
                    {copy.Sender, copy.MailboxName}, NoPrefix);
    else
        Log->AddFmt(llEvent, lsRouter, '@', "Сообщение от %s помещено в п/я %s",
                    {copy.Sender, copy.MailboxName}, NoPrefix);
}

// The inbound message goes only once every copy is committed and its folder flushed (FinishBatch).
// Routing it again after a failure or a crash finds the copies already made in place and does not
// make them twice. False when a local copy found no mailbox: the message is to be put aside.
bool TMvRouter::RouteMessage(TMvMessage& message) {
    const std::string path = InboundStorage->Folder + message.FileName;
    try {
        const TSettings settings = CurrentSettings();
        return FileExists(ChangeFileExt(path, ".inf")) ? DeliverMessage(message, settings)
                                                       : SortMessage(message, settings);
    } catch (const std::exception&) {
        Log->AddFmt(llError, lsRouter, '!',
                    "Сообщение %s оставлено во входящей очереди до следующего прохода", {message.FileName},
                    NoPrefix);
        throw;
    }
}

// A message with a copy that no mailbox takes stays where the administrator finds it, as the
// relay client keeps a refused one: the message file becomes ".bad", the envelope stays beside it.
void TMvRouter::PutAside(const TMvMessage& message) {
    const std::string path = InboundStorage->Folder + message.FileName;
    const std::string bad = ChangeFileExt(path, ".bad");
    int error = 0;
    if (!RenameNoReplace(path, bad, error))
        throw EMvException(bad + ": " + SystemErrorText(error));
    // A crash that undoes the rename leaves the message to be routed, and put aside, again.
    FlushFolderIfAble(InboundStorage->Folder);
    Log->AddFmt(llError, lsRouter, '!', "П/я администратора не найден (сообщение сохранено в файле %s)",
                {bad}, NoPrefix);
}

// Copied under the lock at the start of each message and used without it: a load (the editor's
// "OK") waits for the copy of the rules, never for the copy of a message. A load replaces the rule
// items, so the shared pointers keep the ones taken here unchanged.
TMvRouter::TSettings TMvRouter::CurrentSettings() {
    std::lock_guard lock(FSettingsLock);
    TSettings settings;
    static_cast<TMvRouterSettings&>(settings) = *this;
    settings.Rules = Rules.All();
    return settings;
}

bool TMvRouter::SortMessage(TMvMessage& message, const TSettings& settings) {
    TMvStrings headers;
    message.ReadHeaders(InboundStorage->Folder, headers);
    for (const auto& rule : settings.Rules) {
        if (!RuleMatches(*rule, headers))
            continue;
        message.Recipients.insert(message.Recipients.end(), rule->Recipients.begin(), rule->Recipients.end());
        if (rule->StopProcessing)
            break;
    }
    message.Sender = SenderFromHeader(HeaderValue(headers, "From"));
    if (message.Recipients.empty()) {
        if (!settings.UnsortedRecipients.empty())
            message.Recipients = ReadCommaText(ReplaceAll(settings.UnsortedRecipients, ", ", ","));
        else
            message.Recipients = {"postmaster"};
    }
    return DeliverMessage(message, settings);
}

// One copy per mailbox, however often and in whatever letter case the recipients name it. A copy
// that cannot be written leaves the whole message in the spool (the error goes on to the caller).
bool TMvRouter::DeliverMessage(TMvMessage& message, const TSettings& settings) {
    if (settings.BossCopy)
        message.Recipients = ReadCommaText(WriteCommaText(message.Recipients) + "," + settings.BossEmails);
    std::unordered_set<std::string> namesSeen;
    std::unordered_set<std::string> mailboxesServed;
    TMvStrings outbound;
    bool allPlaced = true;
    for (const std::string& entry : message.Recipients) {
        if (!IsLocalDomain(AddrDomain(entry))) {
            outbound.push_back(entry);
            continue;
        }
        std::string name = AddrLocalPart(entry);
        if (SameTextAscii(name, "postmaster"))
            name = Domain->GetAdministrator();
        if (!namesSeen.insert(name).second)
            continue;
        const auto account = FindMailbox(name, message.Sender);
        if (!account) {
            allPlaced = false;
            continue;
        }
        if (mailboxesServed.insert(NormalizeFolder(account->Mailbox->Folder)).second)
            DeliverToMailbox(message, *account);
    }
    message.Recipients = std::move(outbound);
    if (!message.Recipients.empty())
        QueueOutbound(message);
    return allPlaced;
}

// The account of a local name, or the administrator's for an unknown one; null when neither exists.
std::shared_ptr<TMvAccount> TMvRouter::FindMailbox(const std::string& name, const std::string& sender) {
    if (auto account = AccountManager->FindAccount(name))
        return account;
    Log->AddFmt(llEvent, lsRouter, '@', "П/я %s не найден (сообщение от %s направлено администратору)",
                {name, sender}, NoPrefix);
    return AccountManager->FindAccount(Domain->GetAdministrator());
}

void TMvRouter::DeliverToMailbox(const TMvMessage& message, const TMvAccount& account) {
    const std::string inboundPath = InboundStorage->Folder + message.FileName;
    TInboundFile input(inboundPath);
    if (!input.IsOpen()) {
        Log->AddFmt(llError, lsRouter, '!', "Не удалось открыть файл %s", {inboundPath}, NoPrefix);
        throw EMvException(input.ErrorText());
    }
    const std::string folder = NormalizeFolder(account.Mailbox->Folder);
    const std::string baseName = ChangeFileExt(message.FileName, "");
    const std::string tempPath = folder + baseName + ".~ms";
    FreeTemporaryNames(folder, baseName);
    auto writer = std::make_unique<TMvMessageWriter>(folder, baseName);
    if (!writer->Open() || !writer->Write("Return-Path: <" + message.Sender + ">\r\n") ||
        !input.CopyRest(*writer)) {
        const int error = writer->LastError();
        writer->Discard();
        Log->AddFmt(llError, lsRouter, '!', "Не удалось создать файл %s", {tempPath}, NoPrefix);
        throw EMvException(tempPath + ": " + SystemErrorText(error));
    }
    FUnflushedFolders.insert(folder);
    FPending.push_back({std::move(writer), message.FileName, message.Sender, account.MailboxName, false});
}

void TMvRouter::QueueOutbound(const TMvMessage& message) {
    TInboundFile input(InboundStorage->Folder + message.FileName);
    if (!input.IsOpen())
        throw EMvException(input.ErrorText());
    std::string external;
    if (!message.Sender.empty() && IsLocalDomain(AddrDomain(message.Sender)))
        if (auto account = AccountManager->FindAccount(AddrLocalPart(message.Sender)))
            external = account->ExternalAddress;

    const std::string folder = NormalizeFolder(OutboundStorage->Folder);
    const std::string baseName = ChangeFileExt(message.FileName, "");
    FreeTemporaryNames(folder, baseName);
    auto writer = std::make_unique<TMvMessageWriter>(folder, baseName);
    bool written = writer->Open();
    if (written)
        written =
            external.empty() ? input.CopyRest(*writer) : CopyWithSenderRewrite(input, *writer, external);
    writer->SetEnvelope(external.empty() ? message.Sender : external, message.Recipients);
    if (!written) {
        const int error = writer->LastError();
        writer->Discard();
        throw EMvException(folder + baseName + ".~ms: " + SystemErrorText(error));
    }
    FUnflushedFolders.insert(folder);
    FPending.push_back({std::move(writer), message.FileName, message.Sender, std::string(), true});
}

} // namespace mv
