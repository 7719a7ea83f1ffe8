#include "net/server/MvPOP3Server.h"

#include "base/MvException.h"
#include "base/MvFolders.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "net/server/MvChallenge.h"
#include "platform/MvFd.h"
#include "platform/MvFiles.h"
#include "platform/MvTime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace mv {

TMvPOP3Server* POP3Server = nullptr;

namespace {

// Session states.
constexpr uint8_t StAuthorization = 1; // nothing given yet
constexpr uint8_t StUserGiven = 2;     // USER accepted, PASS expected
constexpr uint8_t StTransaction = 4;   // logged in, mailbox locked
constexpr uint8_t StAny = 255;

constexpr size_t FileBlock = 256 * 1024;

// A message or line number: decimal digits only, anything else is -1. Huge values saturate
// instead of wrapping round to a valid number.
int64_t ParseNumber(std::string_view text) {
    constexpr int64_t Saturated = int64_t{1} << 40;
    if (text.empty())
        return -1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = std::min(value * 10 + (c - '0'), Saturated);
    }
    return value;
}

// A message file opened for reading: blocks for RETR, lines for TOP. Opening and reading throw
// EMvException, which ends the session with the error in the log.
class TMessageFile {
public:
    explicit TMessageFile(std::string path)
        : FPath(std::move(path)), FFd(open(FPath.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (!FFd.IsOpen())
            Fail();
    }

    // Up to length bytes; 0 at the end of the file.
    size_t Read(char* buffer, size_t length) {
        ssize_t n = ReadSome(FFd.Get(), buffer, length);
        if (n < 0)
            Fail();
        return static_cast<size_t>(n);
    }

    // The next line without its LF or CR LF; a last line without a line end counts too.
    bool ReadLine(std::string& line) {
        for (;;) {
            size_t end = FBuffer.find('\n', FPos);
            if (end != std::string::npos)
                return TakeLine(line, end, end + 1);
            if (FAtEnd)
                return FPos < FBuffer.size() && TakeLine(line, FBuffer.size(), FBuffer.size());
            FBuffer.erase(0, FPos);
            FPos = 0;
            size_t old = FBuffer.size();
            FBuffer.resize(old + FileBlock);
            size_t n = Read(FBuffer.data() + old, FileBlock);
            FBuffer.resize(old + n);
            FAtEnd = n == 0;
        }
    }

private:
    bool TakeLine(std::string& line, size_t end, size_t next) {
        line.assign(FBuffer, FPos, end - FPos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        FPos = next;
        return true;
    }
    [[noreturn]] void Fail() { throw EMvException(FPath + ": " + SystemErrorText(errno)); }

    std::string FPath;
    TMvFd FFd;
    std::string FBuffer;
    size_t FPos = 0;
    bool FAtEnd = false;
};

// Sends the reply line, the file unchanged and the terminator, and makes sure the terminator will
// stand on a line of its own even when the file (a foreign one) lacks its final CR LF. The three
// go out together in as few writes as the block allows (one for a usual message): every write is
// a system call and a wake-up of the client. The lines are logged as SendLine logs them.
void SendMessageReply(TMvServerThread& thread, const std::string& replyLine, TMessageFile& file,
                      int64_t expectedSize) {
    constexpr size_t Terminator = 5; // CR LF, and "." CR LF
    const size_t block = replyLine.size() + 2 +
                         static_cast<size_t>(std::clamp<int64_t>(expectedSize, 0, FileBlock)) + Terminator;
    // Not zero-filled: only what the file fills is touched.
    auto buffer = std::make_unique_for_overwrite<char[]>(block);
    // The reply line is logged when the first bytes go out; for a message of one block that is
    // together with the final ".", one log write instead of two.
    std::vector<std::string> logged;
    if (thread.LogLines)
        logged.push_back(replyLine);
    const auto send = [&](size_t length) {
        Log->AddLines(llDetail, thread.Server.LogSource, '<', logged, thread.SessionId);
        logged.clear();
        thread.SendRaw(std::string_view(buffer.get(), length));
    };
    std::memcpy(buffer.get(), replyLine.data(), replyLine.size());
    std::memcpy(buffer.get() + replyLine.size(), "\r\n", 2);
    size_t used = replyLine.size() + 2;
    char beforeLast = 0, last = 0;
    bool any = false;
    for (;;) {
        if (used == block) {
            send(used);
            used = 0;
        }
        size_t n = file.Read(buffer.get() + used, block - used);
        if (n == 0)
            break;
        const char* data = buffer.get() + used;
        beforeLast = n >= 2 ? data[n - 2] : last;
        last = data[n - 1];
        any = true;
        used += n;
    }
    if (block - used < Terminator) {
        send(used);
        used = 0;
    }
    if (any && !(beforeLast == '\r' && last == '\n')) {
        std::memcpy(buffer.get() + used, "\r\n", 2);
        used += 2;
    }
    if (thread.LogLines)
        logged.push_back(".");
    std::memcpy(buffer.get() + used, ".\r\n", 3);
    used += 3;
    send(used);
}

TMvPOP3ServerThread& Pop3(TMvServerThread& thread) {
    return static_cast<TMvPOP3ServerThread&>(thread);
}

const TMvPOP3ServerSnapshot& SettingsOf(const TMvServerThread& thread) {
    return static_cast<const TMvPOP3ServerSnapshot&>(*thread.Settings);
}

} // namespace

void TMvPOP3ServerThread::ReleaseMailbox() {
    if (Mailbox)
        Mailbox->Unload();
    Mailbox = nullptr;
    Account.reset();
}

TMvPOP3Server::TMvPOP3Server() {
    LogSource = lsPOP3Server;
    Port = DefaultPort;
    ProtocolName = "POP3";
    ReplyUnknown = "-ERR invalid command";
    ReplyTooFewArgs = "-ERR too few arguments";
    ReplyBadSequence = "-ERR bad sequence of commands";
    ReplyLineTooLong = "-ERR line too long";
    ReplyBusy = "-ERR Too many connections, try again later";
    ReplyBanned = "-ERR Too many failed logins, try again later";

    Add("USER", StAuthorization, &TMvPOP3Server::DoUser, 1);
    Add("PASS", StUserGiven, &TMvPOP3Server::DoPass, 1);
    Add("QUIT", StAny, &TMvPOP3Server::DoQuit, 0);
    Add("STAT", StTransaction, &TMvPOP3Server::DoStat, 0);
    Add("LIST", StTransaction, &TMvPOP3Server::DoList, 0);
    Add("RETR", StTransaction, &TMvPOP3Server::DoRetr, 1);
    Add("DELE", StTransaction, &TMvPOP3Server::DoDele, 1);
    Add("NOOP", StTransaction, &TMvPOP3Server::DoNoop, 0);
    Add("RSET", StTransaction, &TMvPOP3Server::DoRset, 0);
    Add("TOP", StTransaction, &TMvPOP3Server::DoTop, 2);
    Add("UIDL", StTransaction, &TMvPOP3Server::DoUidl, 0);
    Add("APOP", StAuthorization, &TMvPOP3Server::DoApop, 2);
    Add("CAPA", StAny, &TMvPOP3Server::DoCapa, 0);
    Add("STLS", StAuthorization, &TMvPOP3Server::DoStls, 0);
}

TMvPOP3Server::~TMvPOP3Server() {
    // Sessions call back into this object; they must end while it is still whole.
    Stop();
}

void TMvPOP3Server::Add(const char* keyword, uint8_t states, THandler handler, int minArgs) {
    AddCommand(
        keyword, states, [this, handler](TMvServerThread& thread) { (this->*handler)(Pop3(thread)); },
        minArgs);
}

TMvPOP3ServerSettings TMvPOP3Server::Settings() const {
    TMvPOP3ServerSettings settings;
    static_cast<TMvServerSettings&>(settings) = *this;
    static_cast<TMvPOP3ServerOptions&>(settings) = *this;
    return settings;
}

void TMvPOP3Server::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvPOP3ServerSettings>(filer, *this);
}

std::shared_ptr<TMvServerSnapshot> TMvPOP3Server::MakeSettings() const {
    auto settings = std::make_shared<TMvPOP3ServerSnapshot>();
    CopySettings(*settings);
    static_cast<TMvPOP3ServerOptions&>(*settings) = *this;
    return settings;
}

std::unique_ptr<TMvServerThread> TMvPOP3Server::CreateSession(std::unique_ptr<TMvConnection> connection) {
    return std::make_unique<TMvPOP3ServerThread>(*this, std::move(connection));
}

void TMvPOP3Server::ClientConnected(TMvServerThread& thread) {
    TMvTCPServer::ClientConnected(thread);
    TMvPOP3ServerThread& session = Pop3(thread);
    // The session's number is unique in the process, so no two greetings offer the same stamp.
    session.Timestamp = ChallengeText(session.ThreadNumber, Domain->GetName());
    session.SendLine("+OK Mervane POP3 server ready " + session.Timestamp);
}

void TMvPOP3Server::ClientDisconnected(TMvServerThread& thread) {
    // However the session ended, the lock goes; marked messages stay in place.
    Pop3(thread).ReleaseMailbox();
    TMvTCPServer::ClientDisconnected(thread);
}

void TMvPOP3Server::DoUser(TMvPOP3ServerThread& thread) {
    if (RefuseBanned(thread))
        return;
    // Refused before the password comes, so it never crosses the network in clear.
    if (thread.PlainLoginsBarred()) {
        thread.SendLine("-ERR plain-text logins only over TLS: use STLS first");
        return;
    }
    thread.State = StUserGiven;
    thread.UserName = thread.Args[0];
    thread.SendLine("+OK name accepted");
}

void TMvPOP3Server::DoPass(TMvPOP3ServerThread& thread) {
    if (RefuseBanned(thread))
        return;
    Login(thread,
          SettingsOf(thread).AllowUserPass && AccountManager->CheckPassword(thread.UserName, thread.Args[0]));
}

void TMvPOP3Server::DoApop(TMvPOP3ServerThread& thread) {
    if (RefuseBanned(thread))
        return;
    thread.UserName = thread.Args[0];
    Login(thread, SettingsOf(thread).AllowAPOP &&
                      AccountManager->CheckAPOP(thread.UserName, thread.Args[1], thread.Timestamp));
}

void TMvPOP3Server::Login(TMvPOP3ServerThread& thread, bool credentialsOk) {
    std::shared_ptr<TMvAccount> account =
        credentialsOk ? AccountManager->FindAccount(thread.UserName) : nullptr;
    if (!account || !account->POP3Allowed) {
        LoginFailed(thread); // the session ends after this reply anyway
        thread.SendLine("-ERR access denied");
    } else if (!account->Mailbox->Load()) {
        thread.SendFmt("-ERR mailbox %s already locked", {thread.UserName});
    } else {
        // The session is complete before the client hears of it: the lock is held here so that a
        // failing reply still releases it, and the login is recorded and shown.
        thread.Account = account;
        thread.Mailbox = account->Mailbox.get();
        thread.State = StTransaction;
        account->LastAccess.store(NowDateTime());
        ClientIdentify(thread, thread.UserName);
        thread.SendFmt("+OK %s's maildrop has %u messages (%u octets)",
                       {thread.UserName, thread.Mailbox->CountUndeleted(), thread.Mailbox->SizeUndeleted()});
    }
    if (thread.State != StTransaction)
        thread.StopSession();
}

std::optional<size_t> TMvPOP3Server::SelectMessage(TMvPOP3ServerThread& thread, bool deleting) {
    const TMvMailbox& mailbox = *thread.Mailbox;
    int64_t number = ParseNumber(thread.Args[0]);
    if (number < 1 || number > static_cast<int64_t>(mailbox.Messages.size())) {
        thread.SendFmt("-ERR no such message, only %u messages in maildrop", {mailbox.CountUndeleted()});
        return std::nullopt;
    }
    size_t index = static_cast<size_t>(number - 1);
    if (mailbox.Messages[index].Deleted) {
        if (deleting)
            thread.SendFmt("-ERR message %u already deleted", {number});
        else
            thread.SendLine("-ERR no such message, message deleted");
        return std::nullopt;
    }
    return index;
}

std::string TMvPOP3Server::MessagePath(const TMvPOP3ServerThread& thread, size_t index) const {
    return NormalizeFolder(thread.Mailbox->Folder) + thread.Mailbox->Messages[index].FileName;
}

void TMvPOP3Server::DoCapa(TMvPOP3ServerThread& thread) {
    const TMvPOP3ServerSnapshot& settings = SettingsOf(thread);
    thread.SendLine("+OK Capability list follows");
    thread.SendLine("TOP");
    thread.SendLine("UIDL");
    if (settings.AllowUserPass && !thread.PlainLoginsBarred())
        thread.SendLine("USER");
    if (settings.Tls && !thread.Tls && thread.State == StAuthorization)
        thread.SendLine("STLS");
    thread.SendLine(".");
}

void TMvPOP3Server::DoStls(TMvPOP3ServerThread& thread) {
    const TMvPOP3ServerSnapshot& settings = SettingsOf(thread);
    if (!settings.TlsEnabled) {
        thread.SendLine(ReplyUnknown);
    } else if (thread.Tls) {
        thread.SendLine("-ERR Command not permitted when TLS active");
    } else if (!settings.Tls) {
        thread.SendLine("-ERR TLS not available");
    } else {
        thread.SendLine("+OK Begin TLS negotiation");
        if (thread.SwitchToTls())
            thread.UserName.clear();
    }
}

void TMvPOP3Server::DoQuit(TMvPOP3ServerThread& thread) {
    if (thread.State == StTransaction && thread.Mailbox) {
        bool allDeleted = thread.Mailbox->DeleteMarked();
        int32_t left = thread.Mailbox->CountUndeleted();
        // Unlock before replying: a client that reconnects at once must find the mailbox free.
        thread.ReleaseMailbox();
        if (allDeleted)
            thread.SendFmt("+OK Mervane POP3 server signing off (%u messages left)", {left});
        else
            thread.SendLine("-ERR some deleted messages not removed");
    } else {
        thread.SendLine("+OK Mervane POP3 server signing off");
    }
    thread.StopSession();
}

namespace {
// A listing of the whole mailbox goes out in large writes, not one per message: with thousands of
// messages the system calls, not the text, were its cost. Its lines are logged as SendLine logs
// them, one block of lines per write.
class TListingReply {
public:
    explicit TListingReply(TMvServerThread& thread) : FThread(thread) { FBuffer.reserve(FileBlock + 256); }

    void Add(std::string line) {
        FBuffer.append(line);
        FBuffer.append("\r\n");
        if (FThread.LogLines)
            FLogged.push_back(std::move(line));
        if (FBuffer.size() >= FileBlock)
            Flush();
    }
    void Finish() {
        Add(".");
        Flush();
    }

private:
    void Flush() {
        Log->AddLines(llDetail, FThread.Server.LogSource, '<', FLogged, FThread.SessionId);
        FLogged.clear();
        if (!FBuffer.empty())
            FThread.SendRaw(FBuffer);
        FBuffer.clear();
    }

    TMvServerThread& FThread;
    std::string FBuffer;
    std::vector<std::string> FLogged;
};
} // namespace

void TMvPOP3Server::DoStat(TMvPOP3ServerThread& thread) {
    thread.SendFmt("+OK %u %u", {thread.Mailbox->CountUndeleted(), thread.Mailbox->SizeUndeleted()});
}

void TMvPOP3Server::DoList(TMvPOP3ServerThread& thread) {
    const TMvMailbox& mailbox = *thread.Mailbox;
    if (!thread.Args.empty()) {
        if (auto index = SelectMessage(thread, false))
            thread.SendFmt("+OK %u %u", {*index + 1, mailbox.Messages[*index].Size});
        return;
    }
    TListingReply reply(thread);
    reply.Add(FormatText("+OK %u messages (%u octets)", {mailbox.CountUndeleted(), mailbox.SizeUndeleted()}));
    for (size_t i = 0; i < mailbox.Messages.size(); ++i)
        if (!mailbox.Messages[i].Deleted)
            reply.Add(std::to_string(i + 1) + " " + std::to_string(mailbox.Messages[i].Size));
    reply.Finish();
}

void TMvPOP3Server::DoRetr(TMvPOP3ServerThread& thread) {
    auto index = SelectMessage(thread, false);
    if (!index)
        return;
    // Open before replying: a file that is gone ends the session without a half-sent reply.
    TMessageFile file(MessagePath(thread, *index));
    const int64_t size = thread.Mailbox->Messages[*index].Size;
    SendMessageReply(thread, FormatText("+OK %u octets", {size}), file, size);
}

void TMvPOP3Server::DoDele(TMvPOP3ServerThread& thread) {
    if (auto index = SelectMessage(thread, true)) {
        thread.Mailbox->Messages[*index].Deleted = true;
        thread.SendFmt("+OK message %u deleted", {*index + 1});
    }
}

void TMvPOP3Server::DoNoop(TMvPOP3ServerThread& thread) {
    thread.SendLine("+OK");
}

void TMvPOP3Server::DoRset(TMvPOP3ServerThread& thread) {
    thread.Mailbox->UndeleteAll();
    thread.SendFmt("+OK maildrop has %u messages (%u octets)",
                   {thread.Mailbox->CountUndeleted(), thread.Mailbox->SizeUndeleted()});
}

void TMvPOP3Server::DoTop(TMvPOP3ServerThread& thread) {
    auto index = SelectMessage(thread, false);
    if (!index)
        return;
    TMessageFile file(MessagePath(thread, *index));
    int64_t bodyLines = ParseNumber(thread.Args[1]);
    thread.SendLine("+OK");
    std::string line;
    bool inHeader = true;
    while (inHeader && file.ReadLine(line)) {
        thread.SendLine(line);
        inHeader = !line.empty();
    }
    for (int64_t sent = 0; sent < bodyLines && file.ReadLine(line); ++sent)
        thread.SendLine(line);
    thread.SendLine(".");
}

void TMvPOP3Server::DoUidl(TMvPOP3ServerThread& thread) {
    const TMvMailbox& mailbox = *thread.Mailbox;
    if (!thread.Args.empty()) {
        if (auto index = SelectMessage(thread, false))
            thread.SendLine("+OK " + std::to_string(*index + 1) + " " + mailbox.Messages[*index].UniqueId());
        return;
    }
    TListingReply reply(thread);
    reply.Add("+OK");
    for (size_t i = 0; i < mailbox.Messages.size(); ++i)
        if (!mailbox.Messages[i].Deleted)
            reply.Add(std::to_string(i + 1) + " " + mailbox.Messages[i].UniqueId());
    reply.Finish();
}

} // namespace mv
