/*
 * Accepts mail from clients over SMTP: a session greets with HELO or EHLO, may switch to TLS and
 * log in with AUTH, names a sender with MAIL and recipients with RCPT, then sends the message with
 * DATA. DATA writes a trace line and the message into the inbound storage folder and commits it
 * with its envelope. The constructor registers each command with a mask of the states it may run
 * in, and the handlers move thread.State between the three state bits. Handlers read their limits
 * from the session's snapshot, which MakeSettings copies from the server. The only per-server
 * state the handlers change is FShortOfSpace.
 */
#include "net/server/MvSMTPServer.h"

#include "base/MvAddress.h"
#include "base/MvText.h"
#include "codec/MvMIMECoder.h"
#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "net/server/MvChallenge.h"
#include "platform/MvFiles.h"
#include "store/MvMailStorage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/statvfs.h>

namespace mv {

// Global access to the program's SMTP server; it stays null until something assigns it.
TMvSMTPServer* SMTPServer = nullptr;

namespace {

// Each state is its own bit, so a command's mask can allow several (RSET uses StateGreeted |
// StateMail), while handlers always set exactly one of them.
constexpr uint8_t StateConnected = 1;
constexpr uint8_t StateGreeted = 2;
constexpr uint8_t StateMail = 4;

// Longest domain name; a longer HELO or EHLO argument cannot be one.
constexpr size_t MaxDomainLength = 255;
// Longest path accepted in MAIL and RCPT (RFC 5321 allows 256; leave room for odd but honest ones).
constexpr size_t MaxPathLength = 1024;

// Fixed English names for the trace line's date, so its text does not depend on any locale
// setting.
constexpr const char* DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reply texts that more than one handler sends, kept alike across all their uses.
constexpr const char* ReplyOK = "250 OK";
constexpr const char* ReplyLocalError = "451 Requested action aborted: local error in processing";
constexpr const char* ReplyAuthFailed = "535 Authentication failed";
constexpr const char* ReplyTooBig = "552 Message size exceeds fixed maximum message size";
constexpr const char* ReplyBadArguments = "501 Syntax error in parameters or arguments";

// The downcast holds because CreateSession makes every session of this server a
// TMvSMTPServerThread.
TMvSMTPServerThread& SessionOf(TMvServerThread& thread) {
    return static_cast<TMvSMTPServerThread&>(thread);
}

// The session's snapshot is a TMvSMTPServerSnapshot because MakeSettings builds that type, so this
// cast matches it.
const TMvSMTPServerSnapshot& SettingsOf(const TMvServerThread& thread) {
    return static_cast<const TMvSMTPServerSnapshot&>(*thread.Settings);
}

// The path of "FROM:<path> params" or "TO:<path>": up to and including the last ">", so that
// ESMTP parameters after it are ignored. False when the keyword is missing.
bool ParsePathArgument(const std::string& argText, std::string_view keyword, std::string& path) {
    std::string text = Trim(argText);
    if (text.size() < keyword.size() ||
        !SameTextAscii(std::string_view(text).substr(0, keyword.size()), keyword))
        return false;
    // For "FROM:<a@b> SIZE=100" the keyword matches in any letter case, close is the index of '>',
    // and path becomes "<a@b>". With no '>' after the keyword the path is empty but true is still
    // returned, so the caller's syntax check rejects it.
    size_t close = text.rfind('>');
    path = close == std::string::npos || close < keyword.size()
               ? std::string()
               : Trim(std::string_view(text).substr(keyword.size(), close - keyword.size() + 1));
    return true;
}

// The value of the SIZE parameter after the path of "FROM:<path> params", if one is given.
std::optional<uint64_t> SizeParameter(const std::string& argText) {
    // Only tokens after the last '>' are looked at, and the first SIZE= token with at least one
    // character after "=" decides. "SIZE=12x" yields nothing, so the caller treats the parameter
    // as absent.
    size_t close = argText.rfind('>');
    std::string rest = close == std::string::npos ? std::string() : argText.substr(close + 1);
    while (!rest.empty()) {
        std::string piece = FetchToken(rest, true, " ", true);
        if (piece.size() <= 5 || !SameTextAscii(std::string_view(piece).substr(0, 5), "SIZE="))
            continue;
        uint64_t value = 0;
        for (char c : std::string_view(piece).substr(5)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 62);
        }
        return value;
    }
    return std::nullopt;
}

// Control bytes would reach the stored trace line; a real host name has none.
bool HasControlBytes(std::string_view text) {
    // The cast to unsigned makes bytes above 0x7F pass; only bytes below 0x20 and DEL count as
    // control bytes.
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// "<a@b>" becomes "a@b" and "<>" becomes "", the empty sender. The ends are not checked to be
// brackets, so callers pass only a path that has already been validated.
std::string StripBrackets(const std::string& path) {
    return path.size() >= 2 ? path.substr(1, path.size() - 2) : std::string();
}

// Keeps a session's dialogue out of the log for a while (message data, passwords) and restores
// the previous setting however the scope is left.
class TLogLinesOff {
public:
    // Saves the session's logging flag, then turns it off until the destructor puts the saved
    // value back.
    explicit TLogLinesOff(TMvServerThread& thread) : FThread(thread), FWasOn(thread.LogLines) {
        thread.LogLines = false;
    }
    ~TLogLinesOff() { FThread.LogLines = FWasOn; }
    // Copying is forbidden so that only one object restores the flag.
    TLogLinesOff(const TLogLinesOff&) = delete;
    TLogLinesOff& operator=(const TLogLinesOff&) = delete;
    // Lets the caller write a placeholder to the log only when the dialogue would otherwise have
    // been logged.
    bool WasOn() const { return FWasOn; }

private:
    TMvServerThread& FThread;
    bool FWasOn;
};

} // namespace

// The base server sends these reply texts for its generic cases, such as an unknown command, too
// few arguments or a command in the wrong state.
TMvSMTPServer::TMvSMTPServer() {
    LogSource = lsSMTPServer;
    Port = DefaultPort;
    ProtocolName = "SMTP";
    ReplyUnknown = "500 Command not recognized";
    ReplyTooFewArgs = "501 Too few arguments";
    ReplyBadSequence = "503 Bad sequence of commands";
    ReplyLineTooLong = "500 Line too long";
    ReplyBusy = "421 Too many connections, try again later";
    ReplyBanned = "421 Too many failed logins, try again later";
    ReplyClosing = "421 Service closing transmission channel";

    // HELO and EHLO run only in StateConnected. STARTTLS puts the session back there, which is
    // what lets the client greet again.
    AddCommand(
        "HELO", StateConnected, [this](TMvServerThread& t) { Helo(SessionOf(t), false); }, 0);
    AddCommand(
        "EHLO", StateConnected, [this](TMvServerThread& t) { Helo(SessionOf(t), true); }, 0);
    // A minimum of one argument lets Auth, Mail and Rcpt read Args[0] without checking that it
    // exists.
    AddCommand(
        "AUTH", StateGreeted, [this](TMvServerThread& t) { Auth(SessionOf(t)); }, 1);
    AddCommand(
        "MAIL", StateGreeted, [this](TMvServerThread& t) { Mail(SessionOf(t)); }, 1);
    // RCPT and DATA run only after MAIL has put the session in StateMail.
    AddCommand(
        "RCPT", StateMail, [this](TMvServerThread& t) { Rcpt(SessionOf(t)); }, 1);
    AddCommand(
        "DATA", StateMail, [this](TMvServerThread& t) { Data(SessionOf(t)); }, 0);
    AddCommand(
        "RSET", StateGreeted | StateMail, [this](TMvServerThread& t) { Rset(SessionOf(t)); }, 0);
    AddCommand(
        "STARTTLS", StateConnected | StateGreeted,
        [this](TMvServerThread& t) { StartTlsCommand(SessionOf(t)); }, 0);
    // The mask 255 sets every bit, so NOOP and QUIT work in every state.
    AddCommand(
        "NOOP", 255, [](TMvServerThread& t) { t.SendLine(ReplyOK); }, 0);
    AddCommand(
        "QUIT", 255,
        [](TMvServerThread& t) {
            t.SendLine("221 Service closing transmission channel");
            t.StopSession();
        },
        0);
}

TMvSMTPServer::~TMvSMTPServer() {
    // Sessions call back into this object: they must end while it is still whole.
    Stop();
}

// Assigning to the two base parts copies this server's fields into the struct, leaving every other
// member at its default.
TMvSMTPServerSettings TMvSMTPServer::Settings() const {
    TMvSMTPServerSettings settings;
    static_cast<TMvServerSettings&>(settings) = *this;
    static_cast<TMvSMTPServerOptions&>(settings) = *this;
    return settings;
}

void TMvSMTPServer::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvSMTPServerSettings>(filer, *this);
}

// CopySettings fills the shared part of the snapshot; the SMTP options are copied separately.
std::shared_ptr<TMvServerSnapshot> TMvSMTPServer::MakeSettings() const {
    auto settings = std::make_shared<TMvSMTPServerSnapshot>();
    CopySettings(*settings);
    static_cast<TMvSMTPServerOptions&>(*settings) = *this;
    return settings;
}

std::unique_ptr<TMvServerThread> TMvSMTPServer::CreateSession(std::unique_ptr<TMvConnection> connection) {
    return std::make_unique<TMvSMTPServerThread>(*this, std::move(connection));
}

// The base class runs first, then the banner goes out. Clearing the recipients and the login makes
// each connection start with none, whatever the object held before.
void TMvSMTPServer::ClientConnected(TMvServerThread& thread) {
    TMvTCPServer::ClientConnected(thread);
    TMvSMTPServerThread& session = SessionOf(thread);
    session.SendLine("220 " + Domain->GetName() + " Mervane ESMTP server ready");
    session.Recipients.clear();
    session.Authenticated = false;
}

void TMvSMTPServer::ClientDisconnected(TMvServerThread& thread) {
    TMvSMTPServerThread& session = SessionOf(thread);
    session.Recipients.clear();
    // Clearing alone would keep the vector's capacity; shrinking hands the memory back before the
    // base class handles the disconnect.
    session.Recipients.shrink_to_fit();
    TMvTCPServer::ClientDisconnected(thread);
}

std::string TMvSMTPServer::MakeReceivedLine(const std::string& heloName, uint32_t clientIp,
                                            const std::string& domain, uint32_t localIp,
                                            const TMvLocalTime& time) {
    const std::tm& tm = time.Tm;
    char stamp[64];
    // The wrapped modulo keeps both array indexes in range even for a negative or out-of-range
    // weekday or month.
    std::snprintf(stamp, sizeof stamp, "%s, %02d %s %04d %02d:%02d:%02d",
                  DayNames[((tm.tm_wday % 7) + 7) % 7], tm.tm_mday, MonthNames[((tm.tm_mon % 12) + 12) % 12],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // For GmtOffsetSeconds -12600, offset is 12600, which is 3 hours and 30 minutes, so zone
    // becomes "-0330".
    long offset = std::labs(time.GmtOffsetSeconds);
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld%02ld", time.GmtOffsetSeconds < 0 ? '-' : '+', offset / 3600,
                  offset % 3600 / 60);
    return FormatText("Received: from %s [%s] by %s [%s] with ESMTP; %s %s",
                      {heloName, IPAddrToStr(clientIp), domain, IPAddrToStr(localIp), stamp, zone});
}

void TMvSMTPServer::Helo(TMvSMTPServerThread& thread, bool extended) {
    // The name goes into the stored trace line: nothing there may break a header apart.
    if (HasControlBytes(thread.ArgText) ||
        (!thread.Args.empty() && thread.Args[0].size() > MaxDomainLength)) {
        // The control-byte test covers the whole argument text, while the length limit applies
        // only to the first word. A HELO with no argument is accepted and leaves HeloName empty.
        thread.SendLine(ReplyBadArguments);
        return;
    }
    thread.HeloName = thread.Args.empty() ? std::string() : thread.Args[0];
    thread.State = StateGreeted;
    std::string greets = Domain->GetName() + " greets " + thread.HeloName;
    if (!extended) {
        thread.SendLine("250 " + greets);
    } else {
        const TMvSMTPServerSnapshot& settings = SettingsOf(thread);
        thread.SendLine("250-" + greets);
        // Only what this session may use now: plain-text mechanisms may have to wait for TLS.
        const bool plain = settings.AuthPlainLogin && !thread.PlainLoginsBarred();
        if (plain || settings.AuthCramMD5)
            thread.SendLine(std::string("250-AUTH") + (plain ? " PLAIN LOGIN" : "") +
                            (settings.AuthCramMD5 ? " CRAM-MD5" : ""));
        // STARTTLS is offered only when TLS is available and this session is not already using it.
        if (settings.Tls && !thread.Tls)
            thread.SendLine("250-STARTTLS");
        // A negative limit is advertised as 0. Under the SIZE extension 0 means no fixed maximum,
        // which matches Mail skipping its size check unless the limit is positive.
        thread.SendFmt("250-SIZE %u", {std::max(settings.MaxMessageSize, 0)});
        thread.SendLine("250 8BITMIME");
    }
    // The client is identified by its greeting name only after the reply has been sent. A later
    // successful AUTH identifies it again with the user name added.
    ClientIdentify(thread, thread.HeloName);
}

void TMvSMTPServer::Mail(TMvSMTPServerThread& thread) {
    if (SettingsOf(thread).AuthRequired && !thread.Authenticated) {
        thread.SendLine("530 Authentication required");
        return;
    }
    std::string path;
    if (!ParsePathArgument(thread.ArgText, "FROM:", path)) {
        thread.SendLine("501 Invalid argument");
        return;
    }
    // "<>" is accepted as it stands, without the validation that every other path must pass.
    if (path.size() > MaxPathLength || (path != "<>" && !IsValidMailPath(path))) {
        thread.SendFmt("501 Mailbox syntax incorrect - %s", {path});
        return;
    }
    const int32_t maxSize = SettingsOf(thread).MaxMessageSize;
    // With MaxMessageSize 1000, "FROM:<a@b> SIZE=2000" gets 552 right away. Without a SIZE
    // parameter the limit is enforced only while DATA reads the message.
    if (std::optional<uint64_t> size = SizeParameter(Trim(thread.ArgText));
        size && maxSize > 0 && *size > static_cast<uint64_t>(maxSize)) {
        thread.SendLine(ReplyTooBig);
        return;
    }
    if (!HasStorageRoom(thread)) {
        thread.SendLine("452 Insufficient system storage");
        return;
    }
    // Clearing the recipients here means no recipient from an earlier transaction can carry over
    // into this one.
    thread.State = StateMail;
    thread.Sender = StripBrackets(path);
    thread.Recipients.clear();
    thread.SendFmt("250 OK - mail from %s", {path});
}

// Answers whether the inbound folder's file system has at least MinFreeSpaceMB free. A limit of
// zero or less turns the check off.
bool TMvSMTPServer::HasStorageRoom(TMvSMTPServerThread& thread) {
    const int32_t floorMB = SettingsOf(thread).MinFreeSpaceMB;
    struct statvfs fs {};
    // A spool that cannot be examined is left to DATA, which reports its own error.
    if (floorMB <= 0 || statvfs(InboundStorage->Folder.c_str(), &fs) != 0) {
        FShortOfSpace.store(false);
        return true;
    }
    // For example, 2048 available blocks of 4096 bytes give 8 MB, which fails a floor of 10.
    const uint64_t freeMB = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / (1024 * 1024);
    if (freeMB >= static_cast<uint64_t>(floorMB)) {
        FShortOfSpace.store(false);
        return true;
    }
    // FShortOfSpace is shared by all sessions. The error is logged only when the flag changes from
    // false to true, and any passing check clears the flag, so one shortage gives one log line.
    if (!FShortOfSpace.exchange(true))
        Log->AddFmt(llError, LogSource, '!',
                    "Мало места для входящей почты: свободно %u МБ, нужно не меньше %u МБ", {freeMB, floorMB},
                    thread.SessionId);
    return false;
}

void TMvSMTPServer::Rcpt(TMvSMTPServerThread& thread) {
    const int32_t maxRecipients = SettingsOf(thread).MaxRecipients;
    // The recipient limit is checked before the argument is parsed, so once the limit is reached
    // every further RCPT gets 452.
    if (maxRecipients > 0 && thread.Recipients.size() >= static_cast<size_t>(maxRecipients)) {
        thread.SendLine("452 Too many recipients");
        return;
    }
    std::string path;
    if (!ParsePathArgument(thread.ArgText, "TO:", path)) {
        thread.SendLine("501 Invalid argument");
        return;
    }
    if (path.size() > MaxPathLength || !IsValidMailPath(path)) {
        thread.SendFmt("501 Mailbox syntax incorrect - %s", {path});
        return;
    }
    // Mail for the local domain is welcome from anyone; mail that would leave again only from
    // those the office vouches for.
    if (!IsLocalDomain(AddrDomain(path)) && !thread.Authenticated &&
        !(IsTrustedClient && IsTrustedClient(thread.RemoteIP))) {
        Log->AddFmt(llEvent, LogSource, 'x', "Отказано в пересылке на %s клиенту [%s]",
                    {path, IPAddrToStr(thread.RemoteIP)}, thread.SessionId);
        thread.SendLine("550 Relaying denied");
        return;
    }
    // An unknown local mailbox goes to the administrator; without one the mail would be lost.
    if (IsLocalDomain(AddrDomain(path))) {
        std::string name = AddrLocalPart(path);
        // A local recipient passes if its account exists, or otherwise if the administrator's
        // account exists. "postmaster" is looked up as the administrator's name.
        if (SameTextAscii(name, "postmaster"))
            name = Domain->GetAdministrator();
        if (!AccountManager->FindAccount(name) && !AccountManager->FindAccount(Domain->GetAdministrator())) {
            Log->AddFmt(llEvent, LogSource, 'x',
                        "Получатель %s отклонён: п/я не найден, п/я администратора нет", {path},
                        thread.SessionId);
            thread.SendLine("550 No such user here");
            return;
        }
    }
    // The recipient is stored without angle brackets; this vector becomes the envelope's recipient
    // list in Data.
    thread.Recipients.push_back(StripBrackets(path));
    thread.SendFmt("250 OK - Recipient %s", {path});
}

// Only the transaction is dropped; the greeting name and any login stay.
void TMvSMTPServer::Rset(TMvSMTPServerThread& thread) {
    thread.Recipients.clear();
    thread.Sender.clear();
    thread.State = StateGreeted;
    thread.SendLine("250 OK - Reset");
}

void TMvSMTPServer::Data(TMvSMTPServerThread& thread) {
    if (thread.Recipients.empty()) {
        thread.SendLine("503 No recipients: need RCPT");
        return;
    }
    // The writer is opened before 354 goes out, so a storage failure gets 451 before the client
    // sends any message data.
    TMvMessageWriter writer(InboundStorage->Folder, Domain->NewMessageName());
    auto logStoreError = [&] {
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s",
                    {InboundStorage->Folder + writer.BaseName() + ": " + SystemErrorText(writer.LastError())},
                    thread.SessionId);
    };
    // Without a file to write there is no point in letting the client send the message.
    if (!writer.Open()) {
        logStoreError();
        thread.SendLine(ReplyLocalError);
        return;
    }
    thread.SendLine("354 Send data. End with CRLF.CRLF");
    TDataOutcome outcome;
    {
        // Logging stays off while the message body is read and comes back on before any reply is
        // sent.
        TLogLinesOff quiet(thread);
        // The trace line is written first. If that write fails, ReceiveData still reads the whole
        // body so the dialogue stays in step, and the outcome is WriteFailed.
        bool written = writer.Write(MakeReceivedLine(thread.HeloName, thread.RemoteIP, Domain->GetName(),
                                                     thread.Connection().LocalAddress(), LocalNow()) +
                                    "\r\n");
        outcome = ReceiveData(thread, writer, written,
                              static_cast<uint64_t>(std::max(SettingsOf(thread).MaxMessageSize, 0)));
    }
    // Whatever the outcome, the transaction is over. The session goes back to StateGreeted while
    // Sender and Recipients are kept.
    thread.State = StateGreeted;
    if (outcome == TDataOutcome::TooBig) {
        writer.Discard();
        thread.SendLine(ReplyTooBig);
        return;
    }
    if (outcome == TDataOutcome::BareLineEnd) {
        writer.Discard();
        thread.SendLine("554 Bare CR or LF in message data");
        return;
    }
    if (outcome == TDataOutcome::Complete) {
        writer.SetEnvelope(thread.Sender, thread.Recipients);
        if (writer.Commit()) {
            thread.SendLine(ReplyOK);
            return;
        }
    }
    // Both a write failure and a failed commit end here, where the partial file is discarded and
    // the error is logged.
    writer.Discard();
    logStoreError();
    thread.SendLine(ReplyLocalError);
}

// Complete lines are written as they are, extra leading periods included; a long line is written
// in pieces but never split in the file. Data with a bare line end is read to its end and refused.
TMvSMTPServer::TDataOutcome TMvSMTPServer::ReceiveData(TMvSMTPServerThread& thread, TMvMessageWriter& writer,
                                                       bool writing, uint64_t maxSize) {
    // Writing stops at the first failed write or the first bare line end, but reading always goes
    // on to the end of the data.
    TMvDotBody body(TMvBareLineEnds::Keep, maxSize);
    thread.ReadBody(body, [&](std::string_view data) {
        if (writing && !body.SawBareLineEnd())
            writing = writer.Write(data);
    });
    // The checks run in a fixed order: too big, then a bare line end, then whether every write
    // succeeded.
    if (body.TooBig())
        return TDataOutcome::TooBig;
    if (body.SawBareLineEnd())
        return TDataOutcome::BareLineEnd;
    return writing ? TDataOutcome::Complete : TDataOutcome::WriteFailed;
}

// Sends text Base64-encoded in a 334 reply and returns the client's raw line. A masked answer is
// kept out of the log, and a row of asterisks is logged in its place only if logging was on.
std::string TMvSMTPServer::Prompt(TMvSMTPServerThread& thread, const std::string& text, bool masked) {
    thread.SendLine("334 " + EncodeBase64(text));
    if (!masked)
        return thread.ReadLine();
    TLogLinesOff quiet(thread);
    std::string answer = thread.ReadLine();
    if (quiet.WasOn())
        Log->Add(llDetail, LogSource, '>', "********", thread.SessionId);
    return answer;
}

void TMvSMTPServer::Auth(TMvSMTPServerThread& thread) {
    // A banned client is turned away before anything else is checked.
    if (RefuseBanned(thread))
        return;
    const TMvSMTPServerSnapshot& settings = SettingsOf(thread);
    // Offered whenever a mechanism is allowed: a login is what lets a roaming user relay.
    if (!settings.AuthRequired && !settings.AuthPlainLogin && !settings.AuthCramMD5) {
        thread.SendLine(ReplyUnknown);
        return;
    }
    const std::string& mechanism = thread.Args[0];
    std::optional<std::string> initial;
    if (thread.Args.size() > 1)
        initial = thread.Args[1] == "=" ? std::string() : thread.Args[1]; // "=": an empty initial response
    const bool plainMechanism = SameTextAscii(mechanism, "PLAIN") || SameTextAscii(mechanism, "LOGIN");
    // A 538 is sent only when plain mechanisms are allowed but barred right now. When they are not
    // allowed at all, the request falls through to 504.
    if (settings.AuthPlainLogin && plainMechanism && thread.PlainLoginsBarred()) {
        thread.SendLine("538 Encryption required for requested authentication mechanism");
        return;
    }
    TAuthOutcome outcome;
    if (settings.AuthPlainLogin && SameTextAscii(mechanism, "PLAIN")) {
        outcome = AuthPlain(thread, initial);
    } else if (settings.AuthPlainLogin && SameTextAscii(mechanism, "LOGIN")) {
        outcome = AuthLogin(thread, initial);
    } else if (settings.AuthCramMD5 && SameTextAscii(mechanism, "CRAM-MD5")) {
        outcome = AuthCramMD5Exchange(thread, initial);
    } else {
        thread.SendLine("504 Unrecognized authentication type");
        return;
    }
    if (outcome == TAuthOutcome::Aborted) {
        thread.SendLine("501 Authentication aborted");
    } else if (outcome == TAuthOutcome::Failed || !thread.Authenticated) {
        bool tooMany = LoginFailed(thread);
        thread.SendLine(ReplyAuthFailed);
        if (tooMany) {
            thread.SendLine("421 Too many failed logins, closing connection");
            thread.StopSession();
        }
    } else {
        thread.SendLine("235 Authentication successful");
        ClientIdentify(thread, thread.HeloName + "/" + thread.UserName);
    }
}

// The checks run in order: no TLS support makes the command unknown, then an already active TLS
// session, then extra arguments, then TLS that cannot be used right now.
void TMvSMTPServer::StartTlsCommand(TMvSMTPServerThread& thread) {
    const TMvSMTPServerSnapshot& settings = SettingsOf(thread);
    if (!settings.TlsEnabled) {
        thread.SendLine(ReplyUnknown);
    } else if (thread.Tls) {
        thread.SendLine("503 TLS already active");
    } else if (!thread.Args.empty()) {
        thread.SendLine("501 Syntax error (no parameters allowed)");
    } else if (!settings.Tls) {
        thread.SendLine("454 TLS not available due to temporary reason");
    } else {
        thread.SendLine("220 Ready to start TLS");
        // If the switch to TLS fails, the session's state is left as it was.
        if (!thread.SwitchToTls())
            return;
        // Nothing learnt before TLS counts: the client greets again and logs in again.
        thread.State = StateConnected;
        thread.HeloName.clear();
        thread.Sender.clear();
        thread.Recipients.clear();
        thread.Authenticated = false;
        thread.UserName.clear();
    }
}

namespace {
// The account check ends an exchange: its outcome replaces the session's authentication.
void ApplyAccountCheck(TMvSMTPServerThread& thread, bool passed, const std::string& user) {
    thread.Authenticated = passed;
    if (passed)
        thread.UserName = user;
    else
        thread.UserName.clear();
}
} // namespace

TMvSMTPServer::TAuthOutcome TMvSMTPServer::AuthPlain(TMvSMTPServerThread& thread,
                                                     const std::optional<std::string>& initial) {
    // An initial response of "*" aborts the exchange the same way as a "*" typed at the prompt.
    std::string response = initial ? *initial : Prompt(thread, "Send your data", true);
    if (response == "*")
        return TAuthOutcome::Aborted;
    std::string decoded;
    if (!DecodeBase64Strict(response, decoded))
        return TAuthOutcome::Failed;
    // authorization identity NUL user NUL password; the identity is not used.
    size_t userStart = decoded.find('\0');
    std::string user, password;
    if (userStart != std::string::npos) {
        size_t passwordStart = decoded.find('\0', userStart + 1);
        user =
            decoded.substr(userStart + 1, passwordStart == std::string::npos ? std::string::npos
                                                                             : passwordStart - userStart - 1);
        if (passwordStart != std::string::npos) {
            size_t passwordEnd = decoded.find('\0', passwordStart + 1);
            password = decoded.substr(passwordStart + 1, passwordEnd == std::string::npos
                                                             ? std::string::npos
                                                             : passwordEnd - passwordStart - 1);
        }
    }
    ApplyAccountCheck(thread, AccountManager->CheckPassword(user, password), user);
    return TAuthOutcome::Checked;
}

TMvSMTPServer::TAuthOutcome TMvSMTPServer::AuthLogin(TMvSMTPServerThread& thread,
                                                     const std::optional<std::string>& initial) {
    // The initial response is taken as the user name, and the password is always prompted for. "*"
    // is recognised in the raw text before any decoding.
    std::string userText = initial ? *initial : Prompt(thread, "Username:", false);
    if (userText == "*")
        return TAuthOutcome::Aborted;
    std::string passwordText = Prompt(thread, "Password:", true);
    if (passwordText == "*")
        return TAuthOutcome::Aborted;
    std::string user, password;
    if (!DecodeBase64Strict(userText, user) || !DecodeBase64Strict(passwordText, password))
        return TAuthOutcome::Failed;
    ApplyAccountCheck(thread, AccountManager->CheckPassword(user, password), user);
    return TAuthOutcome::Checked;
}

TMvSMTPServer::TAuthOutcome TMvSMTPServer::AuthCramMD5Exchange(TMvSMTPServerThread& thread,
                                                               const std::optional<std::string>& initial) {
    // The challenge comes first in this mechanism: a response sent ahead of it cannot be right.
    if (initial)
        return TAuthOutcome::Failed;
    // A number of its own for every challenge: a challenge seen once must never come back.
    std::string challenge = ChallengeText(NextChallengeNumber(), Domain->GetName());
    // With the logged challenge the response would allow an offline guess of the password.
    std::string response = Prompt(thread, challenge, true);
    if (response == "*")
        return TAuthOutcome::Aborted;
    std::string decoded;
    if (!DecodeBase64Strict(response, decoded))
        return TAuthOutcome::Failed;
    // The decoded response is "user digest"; the two tokens are split at the space and checked
    // against the same challenge that was sent.
    std::string user = FetchToken(decoded, true, " ", true);
    std::string digest = FetchToken(decoded, true, " ", true);
    ApplyAccountCheck(thread, AccountManager->CheckCRAMMD5(user, digest, challenge), user);
    return TAuthOutcome::Checked;
}

} // namespace mv
