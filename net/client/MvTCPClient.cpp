/*
 * Carries a client job from start to end. Start takes a copy of the settings and starts a thread
 * that runs RunJob. RunJob publishes its TMvClientThread under FJobLock so that Stop and
 * DisconnectSession can shut its connection down. The job resolves the host, connects, and hands
 * control to the derived client's DoConnected and RunSession, then to DoDisconnected and AfterJob.
 * FBusy, FStopRequested and FIdle are shared between the calling threads and the job thread. The
 * job object also provides line I/O, file sending, body receiving and the TLS upgrade, together
 * with helpers for the TLS mode and certificate fingerprints.
 */
#include "net/client/MvTCPClient.h"

#include "base/MvException.h"
#include "base/MvProgress.h"
#include "base/MvText.h"
#include "model/MvDomain.h"
#include "net/client/MvDialUpHooks.h"
#include "net/client/MvResolver.h"
#include "platform/MvFiles.h"
#include "platform/MvTls.h"
#include "store/MvMailStorage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

namespace mv {

IMvDialUpJobs* DialUpJobs = nullptr;

namespace {
constexpr size_t DataChunk = TMvLineReader::BodyStep;
// Enough of a message's start to hold any sane header section; the rest is not looked at.
constexpr size_t MaxHeaderCapture = 256 * 1024;
constexpr const char* TimedOutText = "Время ожидания истекло";
constexpr const char* LostText = "Соединение разорвано";
constexpr const char* SendStoppedText = "Отправка потока прервана.";
constexpr const char* ReceiveStoppedText = "Прием сообщения прерван.";
constexpr const char* MessageTooLongText = "Сообщение длиннее %d байт, прием прерван";
constexpr const char* TlsFailedText = "Защищенное соединение с %s не установлено: %s";

} // namespace

// Relies on ctmImplicit being the highest known mode: a stored 7, for example, becomes
// ctmRequired.
TMvClientTlsMode ClientTlsModeOf(uint8_t stored) {
    // A mode from a newer program is not taken as "no TLS": that would send in the clear.
    return stored <= ctmImplicit ? static_cast<TMvClientTlsMode>(stored) : ctmRequired;
}

// ctmWhenOffered on a connection that is not secured gives false, so PLAIN and LOGIN are skipped.
bool PlainPasswordAllowed(TMvClientTlsMode mode, bool tlsActive) {
    return tlsActive || mode == ctmNone;
}

// Returns 64 lower-case hex digits (a SHA-256 digest), or an empty string when the text is not
// one. With or without single colons between byte pairs, "AB:CD:…" becomes "abcd…".
std::string NormalizedFingerprint(std::string_view text) {
    constexpr size_t Digits = 64;
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A colon only between two whole bytes: "ab:cd", never "a:bcd" or "ab::cd".
        if (c == ':' && hex.size() % 2 == 0 && !hex.empty() && i + 1 < text.size() && text[i + 1] != ':')
            continue;
        // Any other colon, including a trailing one, fails this test. A 65th digit is rejected
        // here, before the final length check.
        if (!std::isxdigit(static_cast<unsigned char>(c)) || hex.size() == Digits)
            return {};
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex.size() == Digits ? hex : std::string();
}

// Empty text counts as valid, so an unset fingerprint passes; anything else must normalize.
bool IsFingerprintText(std::string_view text) {
    return text.empty() || !NormalizedFingerprint(text).empty();
}

// ---- the job ----

TMvClientThread::TMvClientThread(TMvTCPClient& client, std::string sessionId,
                                 std::shared_ptr<const TMvClientSettings> settings)
    : Client(client), SessionId(std::move(sessionId)), Settings(std::move(settings)) {}

bool TMvClientThread::StopRequested() const {
    return Client.FStopRequested.load();
}

// Taken under FJobLock. Either Stop finds this connection and shuts it down, or Stop ran earlier
// and set the flag, and the check below shuts the connection down.
void TMvClientThread::Connected(std::unique_ptr<TMvConnection> connection) {
    std::lock_guard lock(Client.FJobLock);
    FConnection = std::move(connection);
    if (Client.FStopRequested.load())
        FConnection->Shutdown(); // a stop that came while connecting
}

size_t TMvClientThread::Receive(char* buffer, size_t room) {
    size_t received = 0;
    // Every status other than Data and TimedOut, such as a closed or failed connection, is
    // reported as a lost connection.
    TMvReadStatus status = FConnection->Read(buffer, room, Settings->Timeout, received);
    if (status == TMvReadStatus::TimedOut)
        throw EMvException(TimedOutText);
    if (status != TMvReadStatus::Data)
        throw EMvException(LostText);
    return received;
}

// Reset under the lock, so Stop and DisconnectSession never shut down a connection that is being
// destroyed.
void TMvClientThread::CloseConnection() {
    std::lock_guard lock(Client.FJobLock);
    FConnection.reset();
}

bool StartClientTls(TMvConnection& connection, const TMvClientSettings& settings, int timeoutMs,
                    TMvTlsSessionInfo& info, std::string& errorText) {
    TMvTlsClientOptions options;
    options.HostName = settings.Host;
    options.ExtraCAFile = settings.TlsCAFile;
    options.PinnedSha256 = settings.TlsFingerprint;
    // A new context is made for each upgrade. When ForClient fails, its errorText is what the
    // caller reports.
    const std::shared_ptr<TMvTlsContext> context = TMvTlsContext::ForClient(options, errorText);
    return context && StartTls(connection, *context, timeoutMs, info, errorText);
}

void TMvClientThread::StartTls() {
    // Bytes buffered before the handshake would otherwise be read as if they had come over the
    // secured link.
    FReader.DiscardBuffered();
    std::string errorText;
    TMvTlsSessionInfo info;
    if (!StartClientTls(*FConnection, *Settings, Settings->Timeout, info, errorText))
        throw EMvTlsFailed(FormatText(TlsFailedText, {Settings->Host, errorText}));
    FTlsActive = true;
    Log->AddFmt(llEvent, Client.LogSource, ' ', "Соединение защищено: %s, %s", {info.Version, info.Cipher},
                SessionId);
}

std::string TMvClientThread::ReadLine() {
    std::optional<std::string> line = FReader.ReadLine();
    // With no line available, the caller gets an empty string, whose reply code is -1.
    if (!line)
        return {};
    if (LogLines)
        Log->Add(llDetail, Client.LogSource, '>', *line, SessionId);
    return std::move(*line);
}

void TMvClientThread::SendLine(std::string_view line, std::string_view maskedForLog) {
    if (LogLines) {
        std::string_view shown = maskedForLog.empty() ? line : maskedForLog;
        // PASS lines are masked even when no masked text is given, for example "PASS x" is logged
        // as "PASS ********".
        if (line.substr(0, 5) == "PASS ")
            shown = "PASS ********";
        Log->Add(llDetail, Client.LogSource, '<', shown, SessionId);
    }
    std::string data(line);
    data += "\r\n";
    SendRaw(data);
}

void TMvClientThread::SendRaw(std::string_view data) {
    // A write that fails while a stop is pending reports the stop rather than a time-out.
    if (!FConnection->Write(data, Settings->Timeout))
        throw EMvException(StopRequested() ? SendStoppedText : TimedOutText);
}

// The file goes out in DataChunk blocks, and a stop is checked before each block. A read failure
// raises an error with the path and the system error text.
void TMvClientThread::SendFile(const std::string& path) {
    int error = 0;
    const bool read = ReadFileInBlocks(
        path, DataChunk,
        [this](std::string_view block) {
            if (StopRequested())
                throw EMvException(SendStoppedText);
            SendRaw(block);
            return true;
        },
        error);
    if (!read)
        throw EMvException(path + ": " + SystemErrorText(error));
}

// Writes the dot-terminated body to writer and returns the captured header text. The size limit is
// MaxMessageSize, with a negative value passed as 0.
std::string TMvClientThread::ReceiveBody(TMvMessageWriter& writer) {
    std::string headerText;
    bool headerDone = false;
    bool writing = true;
    TMvDotBody body(TMvBareLineEnds::MakeCrLf,
                    static_cast<uint64_t>(std::max<int64_t>(Client.MaxMessageSize, 0)));
    const TMvBodySink store = [&](std::string_view data) {
        if (!headerDone) {
            // Appends only the room that is left: with 10 bytes left under 256 KiB and a chunk of
            // 100, only 10 are kept.
            headerText.append(
                data.substr(0, MaxHeaderCapture - std::min(MaxHeaderCapture, headerText.size())));
            // The search runs over all the captured text, so a blank line split across two chunks
            // is still found.
            headerDone =
                headerText.find("\r\n\r\n") != std::string::npos || headerText.size() >= MaxHeaderCapture;
        }
        // After the first failed write, writer.Write is no longer called. The body is still read
        // up to its end, which keeps the dialogue in step, and the failure is reported afterwards.
        writing = writing && writer.Write(data);
    };
    {
        // The message's lines stay out of the dialogue log.
        struct TQuiet {
            bool& On;
            // Turns line logging back on even when reading the body throws.
            ~TQuiet() { On = true; }
        } quiet{LogLines};
        LogLines = false;
        // Up to the line "." that ends it; what follows stays in the buffer for the next reply.
        while (!FReader.TakeBody(body, store) && !body.TooBig()) {
            if (StopRequested())
                throw EMvException(ReceiveStoppedText);
            FReader.Fill(TMvLineReader::BodyStep);
        }
    }
    if (body.TooBig())
        throw EMvPeerTooLong(FormatText(MessageTooLongText, {Client.MaxMessageSize}));
    if (!writing)
        throw EMvException(writer.Folder() + writer.BaseName() +
                           ".~ms: " + SystemErrorText(writer.LastError()));
    return headerText;
}

void TMvClientThread::RunConnected(std::unique_ptr<TMvConnection> connection) {
    TMvTCPClient& client = Client;
    Connected(std::move(connection));
    try {
        // A derived client signals a failed start by shutting the connection down in DoConnected,
        // and that skips RunSession.
        client.DoConnected(*this);
        if (!FConnection->IsShutDown())
            client.RunSession(*this);
    } catch (const std::exception& error) {
        Log->AddFmt(llError, client.LogSource, '!', "Ошибка: %s", {error.what()}, SessionId);
    }
    try {
        // Runs even after a session error, so the disconnect is always logged and notified.
        client.DoDisconnected(*this);
    } catch (const std::exception& error) {
        Log->AddFmt(llError, client.LogSource, '!', "Ошибка: %s", {error.what()}, SessionId);
    }
    CloseConnection(); // the server sees the end before the job reports it
}

void TMvClientThread::Run() {
    TMvTCPClient& client = Client;
    // Ensures JobEnded pairs with JobStarted exactly once, even when later steps throw.
    bool dialUpCounted = false;
    try {
        client.BeforeJob();
        if (FUseDialUp && DialUpJobs != nullptr) {
            DialUpJobs->JobStarted();
            dialUpCounted = true;
        }
        Log->AddFmt(llEvent, client.LogSource, ' ', "%s клиент запущен (порт %d)",
                    {client.ClientName, Settings->Port}, SessionId);
        std::string errorText, address;
        std::unique_ptr<TMvConnection> connection;
        // Resolved apart from connecting, so that a stop need not wait for the name service.
        const int32_t connectTimeout = TMvTCPClient::ConnectTimeout(*Settings);
        // Both resolving and connecting are given the stop flag, so a stop interrupts either one.
        if (ResolveHost(Settings->Host, connectTimeout, client.FStopRequested, address, errorText) ==
            TMvResolveStatus::Resolved)
            connection = TMvConnection::Connect(address, Settings->Port, connectTimeout, errorText,
                                                &client.FStopRequested);
        // A failure to resolve and a failure to connect both end up here; errorText is not logged.
        if (!connection) {
            Log->AddFmt(llEvent, client.LogSource, '*', "Не удалось подключиться к %s (порт %d)",
                        {Settings->Host, Settings->Port}, SessionId);
        } else {
            RunConnected(std::move(connection));
        }
    } catch (const std::exception& error) {
        Log->AddFmt(llError, client.LogSource, '!', "Ошибка: %s", {error.what()}, SessionId);
    }
    Log->AddFmt(llEvent, client.LogSource, ' ', "%s клиент остановлен", {client.ClientName}, SessionId);
    if (dialUpCounted)
        DialUpJobs->JobEnded();
    try {
        client.AfterJob();
    } catch (const std::exception& error) {
        Log->AddFmt(llError, client.LogSource, '!', "Ошибка: %s", {error.what()}, SessionId);
    }
}

// ---- the client ----

TMvTCPClient::TMvTCPClient() = default;

TMvTCPClient::~TMvTCPClient() {
    StopAndWait();
}

void TMvTCPClient::LoadFromStream(TMvStream& stream) {
    std::unique_lock lock(FSettingsLock);
    TMvComponent::LoadFromStream(stream);
}

std::shared_ptr<TMvClientSettings> TMvTCPClient::MakeSettings() const {
    return std::make_shared<TMvClientSettings>(static_cast<const TMvClientCommonSettings&>(*this));
}

std::shared_ptr<const TMvClientSettings> TMvTCPClient::TakeSettings() const {
    std::shared_lock lock(FSettingsLock);
    return MakeSettings();
}

void TMvTCPClient::Start() {
    std::unique_lock lock(FJobLock);
    // A second Start while a job runs does nothing.
    if (FBusy.load())
        return;
    if (FThread.joinable())
        FThread.join(); // the last job has ended; its thread is returning
    // Cleared before the new job, so that a stop meant for the last job does not end this one.
    FStopRequested.store(false);
    FBusy.store(true);
    std::string sessionId = Domain->NewSessionId();
    try {
        // The settings are copied here under the shared lock, on the calling thread, so a
        // LoadFromStream during the job does not change them.
        FThread = std::thread([this, sessionId, useDialUp = UseDialUp, settings = TakeSettings()] {
            RunJob(sessionId, useDialUp, settings);
        });
    } catch (const std::system_error&) {
        // Lets Start be tried again after the thread could not be created.
        FBusy.store(false);
        throw;
    }
}

void TMvTCPClient::RunJob(const std::string& sessionId, bool useDialUp,
                          std::shared_ptr<const TMvClientSettings> settings) {
    // The job lives on this thread's stack. FJob is cleared under the lock before FBusy drops, so
    // Stop never reaches a destroyed job.
    TMvClientThread job(*this, sessionId, std::move(settings));
    job.FUseDialUp = useDialUp;
    {
        std::lock_guard lock(FJobLock);
        FJob = &job;
    }
    job.Run();
    NoteProgress(); // a stop waiting for this job is a step further
    std::lock_guard lock(FJobLock);
    FJob = nullptr;
    FBusy.store(false);
    FIdle.notify_all();
}

void TMvTCPClient::Stop() {
    std::lock_guard lock(FJobLock);
    if (!FBusy.load())
        return;
    FStopRequested.store(true);
    // The shutdown unblocks a pending read or write. Before the connection exists, Connected sees
    // the flag instead.
    if (FJob != nullptr && FJob->FConnection)
        FJob->FConnection->Shutdown();
}

void TMvTCPClient::WaitIdle() {
    std::unique_lock lock(FJobLock);
    // Waits until RunJob clears FBusy, then joins the thread, which by then is only returning.
    FIdle.wait(lock, [this] { return !FBusy.load(); });
    if (FThread.joinable())
        FThread.join();
}

void TMvTCPClient::StopAndWait() {
    Stop();
    WaitIdle();
}

void TMvTCPClient::DoConnected(TMvClientThread& thread) {
    Log->AddFmt(llEvent, LogSource, '+', "Подключение к %s (порт %d)",
                {thread.Settings->Host, thread.Settings->Port}, thread.SessionId);
    SessionEvents.Notify(MakeSessionEvent(TMvSessionChange::Connected, thread));
}

void TMvTCPClient::DoDisconnected(TMvClientThread& thread) {
    Log->AddFmt(llEvent, LogSource, '-', "Отключение от %s", {thread.Settings->Host}, thread.SessionId);
    SessionEvents.Notify(MakeSessionEvent(TMvSessionChange::Disconnected, thread));
}

TMvSessionEvent TMvTCPClient::MakeSessionEvent(TMvSessionChange change, const TMvClientThread& thread) const {
    TMvSessionEvent event;
    event.Change = change;
    event.Side = TMvSessionSide::Client;
    event.SessionId = thread.SessionId;
    event.Protocol = ClientName;
    event.RemoteAddress = thread.Settings->Host + ":" + std::to_string(thread.Settings->Port);
    event.UserName = thread.Settings->UserName;
    return event;
}

// Acts like Stop, but only for the job with the given session; it returns false when no job runs
// or the ids differ.
bool TMvTCPClient::DisconnectSession(const std::string& sessionId) {
    std::lock_guard lock(FJobLock);
    if (FJob == nullptr || FJob->SessionId != sessionId)
        return false;
    FStopRequested.store(true);
    if (FJob->FConnection)
        FJob->FConnection->Shutdown();
    return true;
}

std::string TMvTCPClient::ReadReply(TMvClientThread& thread) {
    // ReplyLines keeps the last reply, and CheckReply reports its first line.
    return ReadReplyLines(thread, ReplyLines);
}

// An empty list accepts any code. With {250, 251}, a 550 raises with the reply's first line.
void TMvTCPClient::CheckReply(int code, std::initializer_list<int> allowed) const {
    if (allowed.size() == 0)
        return;
    for (int candidate : allowed)
        if (candidate == code)
            return;
    throw EMvProtocolReplyError(code, ReplyLines.empty() ? std::string() : ReplyLines.front());
}

void TMvTCPClient::Command(TMvClientThread& thread, std::string_view line, std::initializer_list<int> allowed,
                           std::string_view maskedForLog) {
    thread.SendLine(line, maskedForLog);
    // GetReplyCode is virtual; the SMTP client reads it with SMTPReplyCode.
    CheckReply(GetReplyCode(ReadReply(thread)), allowed);
}

} // namespace mv
