#include "router/MvRouter.h"

#include "app/MvAccounts.h"
#include "app/MvAddress.h"
#include "app/MvDomain.h"
#include "app/MvException.h"
#include "app/MvFolders.h"
#include "app/MvText.h"
#include "log/MvLog.h"
#include "platform/MvFd.h"
#include "platform/MvFiles.h"
#include "store/MvMailStorage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>

namespace mv {

TMvRouter* Router = nullptr;

namespace {

constexpr auto PassInterval = std::chrono::milliseconds(5000);
constexpr size_t CopyBlockSize = 64 * 1024;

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
    filer.PropString(1, Header);
    filer.PropString(2, Text);
    filer.PropStrings(3, &Recipients);
    filer.PropBoolean(4, StopProcessing);
}

TMvRouter::~TMvRouter() {
    Stop();
}

void TMvRouter::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &Rules);
    filer.PropString(2, UnsortedRecipients);
    filer.PropBoolean(3, BossCopy);
    filer.PropString(4, BossEmails);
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
// message that keeps failing cannot hold up the rest.
void TMvRouter::ProcessInbound() {
    TMvMessage message;
    while (!FStopRequested && InboundStorage->Next(message))
        RouteMessage(message);
}

// The inbound message goes only once every copy is committed. Routing it again after a failure
// or a crash finds the copies already made in place and does not make them twice.
void TMvRouter::RouteMessage(TMvMessage& message) {
    const std::string path = InboundStorage->Folder + message.FileName;
    try {
        bool placed;
        {
            std::lock_guard settings(FSettingsLock);
            placed = FileExists(ChangeFileExt(path, ".inf")) ? DeliverMessage(message) : SortMessage(message);
        }
        if (!placed)
            PutAside(message);
        else if (!InboundStorage->Delete(message) && unlink(path.c_str()) != 0 && errno != ENOENT)
            throw EMvException(path + ": " + SystemErrorText(errno));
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
    SyncFolder(InboundStorage->Folder);
    Log->AddFmt(llError, lsRouter, '!', "П/я администратора не найден (сообщение сохранено в файле %s)",
                {bad}, NoPrefix);
}

bool TMvRouter::SortMessage(TMvMessage& message) {
    TMvStrings headers;
    message.ReadHeaders(InboundStorage->Folder, headers);
    // Shared pointers keep the rules alive should the editor replace them meanwhile.
    const auto rules = Rules.All();
    for (const auto& rule : rules) {
        if (!RuleMatches(*rule, headers))
            continue;
        message.Recipients.insert(message.Recipients.end(), rule->Recipients.begin(), rule->Recipients.end());
        if (rule->StopProcessing)
            break;
    }
    message.Sender = SenderFromHeader(HeaderValue(headers, "From"));
    if (message.Recipients.empty()) {
        if (!UnsortedRecipients.empty())
            message.Recipients = ReadCommaText(ReplaceAll(UnsortedRecipients, ", ", ","));
        else
            message.Recipients = {"postmaster"};
    }
    return DeliverMessage(message);
}

// One copy per mailbox, however often and in whatever letter case the recipients name it. A copy
// that cannot be written leaves the whole message in the spool (the error goes on to the caller).
bool TMvRouter::DeliverMessage(TMvMessage& message) {
    if (BossCopy)
        message.Recipients = ReadCommaText(WriteCommaText(message.Recipients) + "," + BossEmails);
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
    TMvMessageWriter writer(folder, baseName);
    const auto fail = [&] {
        const int error = writer.LastError();
        writer.Discard();
        if (error == EEXIST)
            Log->AddFmt(llError, lsRouter, '!', "Файл %s занят другим сообщением",
                        {folder + baseName + ".msg"}, NoPrefix);
        else
            Log->AddFmt(llError, lsRouter, '!', "Не удалось создать файл %s", {tempPath}, NoPrefix);
        throw EMvException(tempPath + ": " + SystemErrorText(error));
    };
    if (!writer.Open() || !writer.Write("Return-Path: <" + message.Sender + ">\r\n"))
        fail();
    if (!input.CopyRest(writer) || !writer.Commit())
        fail();
    if (writer.FoundInPlace())
        Log->AddFmt(llEvent, lsRouter, '@', "Сообщение от %s уже есть в п/я %s",
                    {message.Sender, account.MailboxName}, NoPrefix);
    else
        Log->AddFmt(llEvent, lsRouter, '@', "Сообщение от %s помещено в п/я %s",
                    {message.Sender, account.MailboxName}, NoPrefix);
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
    TMvMessageWriter writer(folder, baseName);
    bool written = writer.Open();
    if (written)
        written = external.empty() ? input.CopyRest(writer) : CopyWithSenderRewrite(input, writer, external);
    writer.SetEnvelope(external.empty() ? message.Sender : external, message.Recipients);
    if (!written || !writer.Commit()) {
        const int error = writer.LastError();
        writer.Discard();
        if (error == EEXIST)
            Log->AddFmt(llError, lsRouter, '!', "Файл %s занят другим сообщением",
                        {folder + baseName + ".msg"}, NoPrefix);
        throw EMvException(folder + baseName + ".~ms: " + SystemErrorText(error));
    }
    if (writer.FoundInPlace())
        Log->AddFmt(llEvent, lsRouter, '@', "Сообщение от %s уже есть в \"Исходящих\"", {message.Sender},
                    NoPrefix);
    else
        Log->AddFmt(llEvent, lsRouter, '@', "Сообщение от %s помещено в \"Исходящие\"", {message.Sender},
                    NoPrefix);
}

} // namespace mv
