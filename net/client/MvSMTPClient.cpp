#include "net/client/MvSMTPClient.h"

#include "base/MvException.h"
#include "base/MvText.h"
#include "model/MvDomain.h"
#include "net/client/MvSMTPDialogue.h"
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

constexpr unsigned EnvelopeMode = 0640;

// A queued message without recipients can never be sent; it is put aside like a permanent refusal.
constexpr int NoRecipientsCode = 554;
constexpr const char* NoRecipientsText = "нет получателей";

// The reply that says a login is missing, to any command after the greeting.
constexpr int AuthRequiredCode = 530;
constexpr const char* LoginRefusedText = "Сервер %s отклонил авторизацию (%s)";
// Without TLS a password in the clear would reach anyone on the way who stripped STARTTLS.
constexpr const char* PlainLoginSkippedText =
    "Вход на сервер %s не выполнен: соединение не защищено, а пароль открытым текстом не отправляется "
    "(сервер не предлагает CRAM-MD5)";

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
    return SMTPReplyCode(line);
}

// ---- greeting and authentication ----

void TMvSMTPClient::DoConnected(TMvClientThread& thread) {
    TMvTCPClient::DoConnected(thread);
    try {
        if (thread.Settings->TlsMode == ctmImplicit)
            thread.StartTls();
        Greet(thread);
    } catch (const EMvUpgradeRefused& error) {
        // The queue waits for a connection that is as safe as the settings ask.
        SayGoodbye(thread);
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
        thread.Connection()->Shutdown();
    } catch (const EMvTlsFailed& error) {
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
    const auto& settings = thread.SettingsAs<TMvSMTPClientSettings>();
    const TMvSMTPGreeting greeting = GreetRelay(thread, settings, EffectiveEHLOName(settings));
    AuthMechanisms = greeting.Mechanisms;
    if (greeting.Login == TMvSMTPLogin::PlainSkipped)
        Log->AddFmt(llEvent, LogSource, '*', PlainLoginSkippedText, {settings.Host}, thread.SessionId);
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
