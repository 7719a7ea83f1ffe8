#include "net/client/MvSMTPClient.h"

#include "base/MvException.h"
#include "base/MvText.h"
#include "codec/MvMD5.h"
#include "codec/MvMIMECoder.h"
#include "model/MvDomain.h"
#include "platform/MvFiles.h"
#include "store/MvMailStorage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace mv {

TMvSMTPClient* SMTPClient = nullptr;

namespace {

constexpr const char* MaskedCredential = "********";
constexpr const char* MaskedAuthPlain = "AUTH PLAIN ********";
constexpr unsigned EnvelopeMode = 0640;

// A queued message without recipients can never be sent; it is put aside like a permanent refusal.
constexpr int NoRecipientsCode = 554;
constexpr const char* NoRecipientsText = "нет получателей";

// Replies that say the login is wrong (to AUTH) or missing (to any later command).
constexpr int AuthFailedCode = 535;
constexpr int AuthRequiredCode = 530;
constexpr const char* LoginRefusedText = "Сервер %s отклонил авторизацию (%s)";
// Without TLS a password in the clear would reach anyone on the way who stripped STARTTLS.
constexpr const char* PlainLoginSkippedText =
    "Вход на сервер %s не выполнен: соединение не защищено, а пароль открытым текстом не отправляется "
    "(сервер не предлагает CRAM-MD5)";

// The relay will take no message in this session: the queue stays as it is.
class EMvLoginRefused : public EMvException {
public:
    using EMvException::EMvException;
};

struct TRefusal {
    std::string Recipient;
    int Code = 0;
    std::string Line;
};

bool IsPermanent(int code) {
    return code > 499;
}

// When no recipient was accepted the message as a whole counts as refused: permanently only when
// every refusal was permanent, so one temporary refusal keeps the message queued.
EMvProtocolReplyError NoRecipientAccepted(const std::vector<TRefusal>& refused) {
    if (refused.empty())
        return EMvProtocolReplyError(NoRecipientsCode, NoRecipientsText);
    auto temporary = std::find_if(refused.begin(), refused.end(),
                                  [](const TRefusal& refusal) { return !IsPermanent(refusal.Code); });
    const TRefusal& reported = temporary != refused.end() ? *temporary : refused.back();
    return EMvProtocolReplyError(reported.Code, reported.Line);
}

// Whether a non-empty file ends with CR LF. The terminating "." must begin a line of its own, or
// the relay would wait for the end of data until the time-out, job after job.
bool LacksFinalLineBreak(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false; // sending it reports the problem
    char tail[2] = {};
    off_t size = lseek(fd, 0, SEEK_END);
    bool lacks = false;
    if (size >= 2)
        lacks = pread(fd, tail, 2, size - 2) != 2 || tail[0] != '\r' || tail[1] != '\n';
    else
        lacks = size == 1;
    close(fd);
    return lacks;
}

// Clears the spool's pass when the queue loop ends, however it ends, so the next job starts from
// a fresh listing.
class TPassScope {
public:
    TPassScope() { OutboundStorage->Iterating = false; }
    ~TPassScope() { OutboundStorage->Iterating = false; }
    TPassScope(const TPassScope&) = delete;
    TPassScope& operator=(const TPassScope&) = delete;
};

} // namespace

TMvSMTPClient::TMvSMTPClient() {
    LogSource = lsSMTPClient;
    ClientName = "SMTP";
    Port = DefaultPort;
    Host = PlaceholderHost;
}

TMvSMTPClient::~TMvSMTPClient() {
    StopAndWait();
}

void TMvSMTPClient::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvRelaySettings>(filer, *this);
}

TMvRelaySettings TMvSMTPClient::Settings() const {
    TMvRelaySettings settings;
    static_cast<TMvClientCommonSettings&>(settings) = *this;
    static_cast<TMvRelayOptions&>(settings) = *this;
    return settings;
}

void TMvSMTPClient::Start() {
    // No connection and no dial-up for an empty queue.
    if (!IsBusy() && HasQueue())
        TMvTCPClient::Start();
}

bool TMvSMTPClient::HasQueue() const {
    if (OutboundStorage->Count() > 0)
        return true;
    Log->Add(llDetail, LogSource, ' ', "Очередь отправки пуста", NoPrefix);
    return false;
}

std::shared_ptr<TMvClientSettings> TMvSMTPClient::MakeSettings() const {
    return std::make_shared<TMvSMTPClientSettings>(Settings());
}

std::string TMvSMTPClient::EffectiveEHLOName() const {
    return UseEHLOName ? EHLOName : Domain->GetName();
}

std::string TMvSMTPClient::EffectiveEHLOName(const TMvSMTPClientSettings& settings) {
    return settings.UseEHLOName ? settings.EHLOName : Domain->GetName();
}

TMvSessionEvent TMvSMTPClient::MakeSessionEvent(TMvSessionChange change,
                                                const TMvClientThread& thread) const {
    TMvSessionEvent event = TMvTCPClient::MakeSessionEvent(change, thread);
    event.Text = EffectiveEHLOName(thread.SettingsAs<TMvSMTPClientSettings>());
    return event;
}

int TMvSMTPClient::GetReplyCode(const std::string& line) const {
    if (line.size() < 3)
        return -1;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// ---- greeting and authentication ----

void TMvSMTPClient::DoConnected(TMvClientThread& thread) {
    TMvTCPClient::DoConnected(thread);
    try {
        if (thread.Settings->TlsMode == ctmImplicit)
            thread.StartTls();
        Greet(thread);
    } catch (const EMvTlsFailed& error) {
        // The queue waits for a connection that is as safe as the settings ask.
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
        thread.Connection()->Shutdown();
    } catch (const EMvLoginRefused& error) {
        LogLoginRefused(thread, error.what());
        SayGoodbye(thread);
        thread.Connection()->Shutdown();
    } catch (const EMvPeerTooLong& error) {
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
        thread.Connection()->Shutdown();
    } catch (const std::exception&) {
        // Without a greeted session there is nothing to hand over; the dialogue log shows why.
        thread.Connection()->Shutdown();
    }
}

void TMvSMTPClient::Greet(TMvClientThread& thread) {
    CheckReply(GetReplyCode(ReadReply(thread)), {220});
    const auto& settings = thread.SettingsAs<TMvSMTPClientSettings>();
    const std::string name = EffectiveEHLOName(settings);
    bool authenticating = false;
    try {
        AuthMechanisms.clear();
        Command(thread, "EHLO " + name, {250});
        // What the relay offered before TLS counts no more, AUTH above all.
        if (UpgradeToTls(thread))
            Command(thread, "EHLO " + name, {250});
        CollectMechanisms();
        authenticating = settings.UseAuth;
        if (settings.UseAuth)
            Authenticate(thread);
    } catch (const EMvProtocolReplyError& error) {
        if (thread.StopRequested())
            throw;
        // Wrong credentials stay wrong without a login: every message would be refused.
        if (authenticating && error.ReplyCode == AuthFailedCode)
            throw EMvLoginRefused(error.what());
        // A relay without EHLO cannot offer STARTTLS either.
        if (settings.TlsMode == ctmRequired && !thread.TlsActive())
            RefuseUnsecured(thread);
        // An old relay, or a mechanism it does not take after all: go on as a plain client;
        // refusals follow if the relay needs a login.
        Command(thread, "HELO " + name, {250});
    }
}

bool TMvSMTPClient::UpgradeToTls(TMvClientThread& thread) {
    const TMvClientTlsMode mode = thread.Settings->TlsMode;
    if (mode != ctmWhenOffered && mode != ctmRequired)
        return false;
    if (!HasExtension(ReplyLines, "STARTTLS")) {
        if (mode == ctmRequired)
            RefuseUnsecured(thread);
        return false; // plain, as the settings allow when the relay offers no TLS
    }
    thread.SendLine("STARTTLS");
    const std::string reply = ReadReply(thread);
    // Offered but refused: going on in the clear would let anyone in between strip TLS.
    if (GetReplyCode(reply) != 220) {
        SayGoodbye(thread);
        throw EMvTlsFailed(FormatText("Сервер %s отказал в STARTTLS (%s)", {thread.Settings->Host, reply}));
    }
    thread.StartTls();
    return true;
}

void TMvSMTPClient::RefuseUnsecured(TMvClientThread& thread) {
    SayGoodbye(thread);
    throw EMvTlsFailed(FormatText("Сервер %s не предлагает STARTTLS", {thread.Settings->Host}));
}

bool TMvSMTPClient::HasExtension(const std::vector<std::string>& ehloReply, std::string_view keyword) {
    // "250-STARTTLS" or "250 STARTTLS", after the greeting line of the reply.
    for (size_t i = 1; i < ehloReply.size(); ++i) {
        const std::string& line = ehloReply[i];
        if (line.size() < 4 + keyword.size())
            continue;
        const std::string_view word = std::string_view(line).substr(4);
        if (SameTextAscii(word.substr(0, keyword.size()), keyword) &&
            (word.size() == keyword.size() || word[keyword.size()] == ' '))
            return true;
    }
    return false;
}

void TMvSMTPClient::CollectMechanisms() {
    for (const std::string& reply : ReplyLines) {
        const std::string line = UpperAscii(reply);
        // "250-AUTH LOGIN PLAIN" and the older "250-AUTH=LOGIN PLAIN" name the same mechanisms.
        if (line.size() < 9 || line.compare(4, 4, "AUTH") != 0 || (line[8] != ' ' && line[8] != '='))
            continue;
        std::string names = line.substr(9);
        for (std::string name; !(name = FetchToken(names, true, " ", true)).empty();)
            AuthMechanisms.push_back(name);
    }
}

void TMvSMTPClient::Authenticate(TMvClientThread& thread) {
    auto announced = [this](std::string_view name) {
        return std::find(AuthMechanisms.begin(), AuthMechanisms.end(), name) != AuthMechanisms.end();
    };
    if (announced("CRAM-MD5")) {
        AuthCramMD5(thread);
        return;
    }
    if (!announced("PLAIN") && !announced("LOGIN"))
        return;
    if (!PlainPasswordAllowed(thread.Settings->TlsMode, thread.TlsActive())) {
        // The job goes on without a login: the relay may take the office's mail all the same.
        Log->AddFmt(llEvent, LogSource, '*', PlainLoginSkippedText, {thread.Settings->Host},
                    thread.SessionId);
        return;
    }
    if (announced("PLAIN"))
        AuthPlain(thread);
    else
        AuthLogin(thread);
}

void TMvSMTPClient::AuthCramMD5(TMvClientThread& thread) {
    Command(thread, "AUTH CRAM-MD5", {334});
    const std::string prompt = ReplyLines.front();
    std::string challenge;
    if (!DecodeBase64Strict(prompt.size() > 4 ? std::string_view(prompt).substr(4) : "", challenge)) {
        // Cancel the exchange so that the relay takes the HELO that follows as a command.
        Command(thread, "*", {});
        throw EMvProtocolReplyError(GetReplyCode(prompt), prompt);
    }
    const auto& settings = *thread.Settings;
    const std::string digest = LowerAscii(HMACMD5Hex(settings.Password, challenge));
    FinishAuth(thread, EncodeBase64(settings.UserName + " " + digest), MaskedCredential);
}

void TMvSMTPClient::FinishAuth(TMvClientThread& thread, const std::string& line, std::string_view masked) {
    // Any verdict but a wrong login goes on; a refusal that matters shows at MAIL.
    Command(thread, line, {}, masked);
    const int code = GetReplyCode(ReplyLines.front());
    if (code == AuthFailedCode)
        throw EMvProtocolReplyError(code, ReplyLines.front());
}

void TMvSMTPClient::LogLoginRefused(TMvClientThread& thread, const std::string& reply) {
    Log->AddFmt(llEvent, LogSource, '*', LoginRefusedText, {thread.Settings->Host, reply}, thread.SessionId);
}

void TMvSMTPClient::SayGoodbye(TMvClientThread& thread) {
    // The dialogue may be out of step or the connection dead: wait for nothing.
    try {
        thread.SendLine("QUIT");
    } catch (const std::exception&) {
    }
}

void TMvSMTPClient::AuthPlain(TMvClientThread& thread) {
    std::string credentials;
    credentials += '\0';
    credentials += thread.Settings->UserName;
    credentials += '\0';
    credentials += thread.Settings->Password;
    FinishAuth(thread, "AUTH PLAIN " + EncodeBase64(credentials), MaskedAuthPlain);
}

void TMvSMTPClient::AuthLogin(TMvClientThread& thread) {
    Command(thread, "AUTH LOGIN", {334});
    Command(thread, EncodeBase64(thread.Settings->UserName), {334}, MaskedCredential);
    FinishAuth(thread, EncodeBase64(thread.Settings->Password), MaskedCredential);
}

// ---- the queue ----

void TMvSMTPClient::RunSession(TMvClientThread& thread) {
    try {
        SendQueue(thread);
    } catch (const EMvLoginRefused& error) {
        // The message in progress and the rest of the queue wait for a correct login.
        LogLoginRefused(thread, error.what());
        SayGoodbye(thread);
        return;
    } catch (...) {
        SayGoodbye(thread);
        throw;
    }
    try {
        Command(thread, "QUIT", {});
    } catch (const std::exception&) {
        // The messages are handed over; how the relay takes the goodbye does not matter.
    }
}

void TMvSMTPClient::SendQueue(TMvClientThread& thread) {
    TPassScope pass;
    while (!thread.StopRequested()) {
        TMvMessage message;
        try {
            if (!OutboundStorage->Next(message))
                break;
        } catch (const EMvException& error) {
            // Removed since the listing; the rest of the queue still goes.
            Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
            continue;
        }
        try {
            SendMessage(thread, message);
        } catch (const EMvProtocolReplyError& error) {
            if (thread.StopRequested())
                break; // the "reply" was the empty line of a stop, not the relay's verdict
            if (error.ReplyCode == AuthRequiredCode)
                throw EMvLoginRefused(error.what()); // about the session, not this message
            Log->AddFmt(llEvent, LogSource, '*', "Cообщение %s не отправлено (%s)",
                        {message.FileName, error.what()}, thread.SessionId);
            if (IsPermanent(error.ReplyCode))
                PutAside(thread, message);
            try {
                Command(thread, "RSET", {250});
            } catch (const EMvProtocolReplyError& refusal) {
                if (refusal.ReplyCode == AuthRequiredCode)
                    throw EMvLoginRefused(refusal.what());
                throw;
            }
        }
    }
}

void TMvSMTPClient::SendMessage(TMvClientThread& thread, const TMvMessage& message) {
    if (message.Recipients.empty())
        throw NoRecipientAccepted({});
    Command(thread, "MAIL FROM:<" + message.Sender + ">", {250});
    std::vector<TRefusal> refused;
    for (const std::string& recipient : message.Recipients) {
        try {
            Command(thread, "RCPT TO:<" + recipient + ">", {250, 251});
        } catch (const EMvProtocolReplyError& error) {
            if (thread.StopRequested() || error.ReplyCode == AuthRequiredCode)
                throw;
            refused.push_back({recipient, error.ReplyCode, error.what()});
        }
    }
    // With nobody to deliver to, the relay would refuse DATA anyway; RSET follows in the caller.
    if (refused.size() == message.Recipients.size())
        throw NoRecipientAccepted(refused);
    Command(thread, "DATA", {354});
    const std::string path = OutboundStorage->Folder + message.FileName;
    // The file is stored in its transfer form already (leading dots doubled): sent as it is.
    thread.SendFile(path);
    if (LacksFinalLineBreak(path))
        thread.SendRaw("\r\n");
    Command(thread, ".", {250});
    Log->AddFmt(llEvent, LogSource, '@', "Отправлено сообщение от %s для %s",
                {message.Sender, WriteCommaText(message.Recipients)}, thread.SessionId);
    if (refused.empty()) {
        OutboundStorage->Delete(message);
        return;
    }
    std::vector<std::string> names;
    for (const TRefusal& refusal : refused)
        names.push_back(refusal.Recipient);
    KeepForRefused(thread, message, names);
}

void TMvSMTPClient::PutAside(TMvClientThread& thread, const TMvMessage& message) {
    // Only the message file changes its name: listings skip ".bad", the envelope stays for a look.
    const std::string path = OutboundStorage->Folder + message.FileName;
    if (rename(path.c_str(), ChangeFileExt(path, ".bad").c_str()) != 0) {
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {path + ": " + SystemErrorText(errno)},
                    thread.SessionId);
        return;
    }
    // A crash that undoes the rename leaves the message to be tried, and put aside, again.
    FlushFolderIfAble(OutboundStorage->Folder);
}

void TMvSMTPClient::KeepForRefused(TMvClientThread& thread, const TMvMessage& message,
                                   const std::vector<std::string>& refused) {
    // Replaced in one step: after a crash the envelope names either everyone or the refused only.
    const std::string path = OutboundStorage->Folder + ChangeFileExt(message.FileName, ".inf");
    int error = 0;
    if (!ReplaceFileDurably(path, FormatEnvelope(message.Sender, refused), EnvelopeMode, error))
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {path + ": " + SystemErrorText(error)},
                    thread.SessionId);
}

} // namespace mv
