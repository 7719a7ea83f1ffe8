/*
 * Runs the shared core of the protocol servers: one acceptor thread per listening port, a thread
 * per admitted client, and a command loop that reads lines and dispatches them to the commands
 * registered with AddCommand. Settings reach sessions as immutable snapshots, which Publish swaps
 * under a lock, so a session keeps the settings it started with. Before a session is started,
 * Admit refuses banned addresses and connections over the session limits. LoginFailed counts
 * failed logins per address to place bans. Under heavy load RelieveLoad cuts sessions that sit
 * idle between commands. Stop wakes the acceptors, joins them, asks sessions to say goodbye and
 * then cuts and reaps them.
 */
#include "net/server/MvTCPServer.h"

#include "base/MvAddress.h"
#include "base/MvException.h"
#include "base/MvFolders.h"
#include "base/MvText.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "net/server/MvIPFilter.h"
#include "platform/MvFiles.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <random>

namespace mv {

namespace {
// Bytes of a file sent at a time.
constexpr size_t FileBlock = 64 * 1024;
constexpr const char* TimedOutText = "Время ожидания истекло";
constexpr const char* LostText = "Соединение разорвано";
// How long a session may take to say goodbye when the server stops or its time is up.
constexpr int GoodbyeMs = 1000;
// Addresses with failed logins remembered before the old ones are swept out.
constexpr size_t FailureSweepThreshold = 1024;
// The TLS handshake's time when the idle time-out is off.
constexpr int HandshakeMs = 60000;
// How much of an over-long line the dialogue log shows.
constexpr size_t LoggedCutStart = 64;

// How the dialogue is written to the log: passwords and AUTH credentials never in clear.
std::string MaskForLog(const std::string& line) {
    // Only the keyword is compared without regard to case, so "pass secret" is masked as well as
    // "PASS secret".
    if (line.size() >= 5 && SameTextAscii(std::string_view(line).substr(0, 5), "PASS "))
        return "PASS ********";
    // An APOP digest together with the logged time stamp allows an offline guess of the password.
    if (line.size() >= 5 && SameTextAscii(std::string_view(line).substr(0, 5), "APOP ")) {
        std::string rest = line.substr(5);
        // The user name stays readable in the log; if the line holds no second word after it, the
        // line is logged unchanged.
        std::string user = FetchToken(rest, true, " ", true);
        if (!FetchToken(rest, true, " ", false).empty())
            return line.substr(0, 5) + user + " ********";
    }
    if (line.size() >= 5 && SameTextAscii(std::string_view(line).substr(0, 5), "AUTH ")) {
        std::string rest = line.substr(5);
        std::string mechanism = FetchToken(rest, true, " ", true);
        // The check works on a copy, so that rest still holds everything after the mechanism; a
        // bare "AUTH PLAIN" with no initial response is logged as sent.
        std::string copy = rest;
        if (!FetchToken(copy, true, " ", false).empty())
            return line.substr(0, 5) + mechanism + " ********";
    }
    return line;
}
} // namespace

// ---- session ----

TMvServerThread::TMvServerThread(TMvTCPServer& server, std::unique_ptr<TMvConnection> connection)
    : Server(server), Settings(server.CurrentSettings()), FConnection(std::move(connection)) {
    // The remote address is taken once here; Admit, the ban checks and the log all read this copy.
    RemoteIP = FConnection->RemoteAddress();
}

size_t TMvServerThread::Receive(char* buffer, size_t room) {
    // If a line deadline is set, the wait is whatever is left of it, capped at the idle time-out.
    // For example, TimeOut 600000 with 2500 ms left gives a wait of 2500 ms. Without a deadline, a
    // negative TimeOut is passed through to Read unchanged.
    int waitMs = Settings->TimeOut;
    if (FLineDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*FLineDeadline -
                                                                          std::chrono::steady_clock::now())
                        .count();
        // A deadline that has already passed ends the session before any read is tried.
        if (left <= 0)
            throw EMvTimedOut(TimedOutText);
        waitMs = static_cast<int>(std::min<int64_t>(left, waitMs));
    }
    size_t received = 0;
    TMvReadStatus status = FConnection->Read(buffer, room, waitMs, received);
    // A wait cut short under load ends the session as its idle time-out does.
    if (status == TMvReadStatus::TimedOut ||
        (status != TMvReadStatus::Data && FCommandWaitSince.load() == WaitCut))
        throw EMvTimedOut(TimedOutText);
    // Any other failed read means the client is gone, not idle, so no goodbye follows in
    // RunSession.
    if (status != TMvReadStatus::Data)
        throw EMvException(LostText);
    return received;
}

std::string TMvServerThread::ReadLine() {
    // The deadline is per line, so a client cannot hold a session with a byte now and then.
    if (Settings->TimeOut >= 0)
        FLineDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings->TimeOut);
    // When a line was longer than the reader's buffer, cutStart keeps its first LoggedCutStart
    // bytes for the log and cutLength adds up the lengths of all its pieces.
    std::optional<std::string> line;
    std::string cutStart;
    uint64_t cutLength = 0;
    try {
        line = FReader.ReadLine();
        // The rest of a cut line is no command of its own: it is read to its CR LF and dropped.
        while (line && FReader.LastLineCut()) {
            if (cutLength == 0)
                cutStart = line->substr(0, LoggedCutStart);
            cutLength += line->size();
            line = FReader.ReadLine();
        }
    } catch (...) {
        // The deadline is cleared on every path, so that later reads outside ReadLine, such as
        // message data, are not held to a finished line's deadline.
        FLineDeadline.reset();
        throw;
    }
    FLineDeadline.reset();
    if (!line)
        return {}; // stopping: the command loop ends
    if (cutLength > 0) {
        // The last piece, the one that ends the line, counts toward the length that is logged.
        cutLength += line->size();
        if (LogLines)
            LogReceived(cutStart + "...");
        Log->AddFmt(llEvent, Server.LogSource, 'x', "Отброшена слишком длинная строка (%u байт)", {cutLength},
                    SessionId);
        // RunSession catches this, replies ReplyLineTooLong and serves the next command, so an
        // over-long line costs only that command.
        throw EMvLineTooLong("line too long");
    }
    if (LogLines)
        LogReceived(*line);
    return std::move(*line);
}

void TMvServerThread::BeginCommandWait() {
    // The steady clock's tick count marks when the wait began; CutIdleWait compares it with a time
    // point of the same clock.
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    // If a cut was stored while the session was not waiting, the session still ends as timed out
    // rather than carrying on.
    if (FCommandWaitSince.exchange(std::max<int64_t>(now, 1)) == WaitCut)
        throw EMvTimedOut(TimedOutText);
}

void TMvServerThread::EndCommandWait() {
    // Reading the old value in the same exchange catches a cut that landed during the read, even
    // if the read still returned a full line.
    if (FCommandWaitSince.exchange(NotWaiting) == WaitCut)
        throw EMvTimedOut(TimedOutText);
}

bool TMvServerThread::CutIdleWait(TDeadline waitingSince) {
    // Only a session that is waiting for a command, is not cut already and began waiting before
    // waitingSince can be cut. The compare-exchange fails if the session ended or restarted its
    // wait after the load, and then nothing is cut.
    int64_t since = FCommandWaitSince.load();
    if (since == NotWaiting || since == WaitCut || since > waitingSince.time_since_epoch().count() ||
        !FCommandWaitSince.compare_exchange_strong(since, WaitCut))
        return false;
    // Receive then sees a failed read while the mark is WaitCut and throws a time-out, so
    // RunSession sends the closing reply.
    FConnection->ShutdownRead(); // wakes the read; the goodbye can still be sent
    return true;
}

void TMvServerThread::LogReceived(const std::string& line) {
    Log->Add(llDetail, Server.LogSource, '>', MaskForLog(line), SessionId);
}

void TMvServerThread::SendLine(std::string_view text) {
    if (LogLines)
        Log->Add(llDetail, Server.LogSource, '<', text, SessionId);
    // The text and its CR LF go out in one write.
    std::string data;
    data.reserve(text.size() + 2);
    data.append(text);
    data.append("\r\n");
    SendRaw(data);
}

void TMvServerThread::SendFmt(std::string_view format, std::initializer_list<TMvFmtArg> args) {
    SendLine(FormatText(format, args));
}

void TMvServerThread::SendRaw(std::string_view data) {
    // A failed or timed-out write throws, which ends the command loop in RunSession.
    if (!FConnection->Write(data, Settings->TimeOut))
        throw EMvException(LostText);
}

void TMvServerThread::SendFile(const std::string& path) {
    int error = 0;
    const bool read = ReadFileInBlocks(
        path, FileBlock,
        [this](std::string_view block) {
            // Returning false stops the transfer of the remaining blocks once the session is
            // stopping.
            if (IsStopping())
                return false;
            SendRaw(block);
            return true;
        },
        error);
    if (!read)
        throw EMvException(path + ": " + SystemErrorText(error));
}

// Unlike SendLine, this never throws and waits at most GoodbyeMs, so it can be used after an error
// or during a stop. An empty text sends nothing.
void TMvServerThread::SendGoodbye(std::string_view text) {
    if (text.empty())
        return;
    if (LogLines)
        Log->Add(llDetail, Server.LogSource, '<', text, SessionId);
    std::string data(text);
    data.append("\r\n");
    FConnection->Write(data, GoodbyeMs);
}

bool TMvServerThread::SwitchToTls() {
    // Bytes that arrived in clear before the handshake are dropped, so that none of them is read
    // as a command of the encrypted session.
    if (const size_t dropped = FReader.DiscardBuffered(); dropped > 0)
        Log->AddFmt(llEvent, Server.LogSource, 'x', "Отброшено %u байт, присланных до начала TLS", {dropped},
                    SessionId);
    TMvTlsSessionInfo info;
    std::string error;
    // Without a TLS context in the snapshot, for example when loading the certificate failed at
    // start, the switch fails and the session is stopped. The handshake gets the idle time-out if
    // it is positive, otherwise HandshakeMs.
    if (!Settings->Tls || !StartTls(*FConnection, *Settings->Tls,
                                    Settings->TimeOut > 0 ? Settings->TimeOut : HandshakeMs, info, error)) {
        Log->AddFmt(llError, Server.LogSource, '!', "Ошибка TLS с клиентом [%s]: %s",
                    {IPAddrToStr(RemoteIP), error}, SessionId);
        StopSession();
        return false;
    }
    Tls = true;
    Log->AddFmt(llEvent, Server.LogSource, ' ', "Сеанс TLS: %s, %s", {info.Version, info.Cipher}, SessionId);
    return true;
}

void TMvServerThread::Terminate() {
    {
        // FStopping is set under FPauseLock, so a Pause that is checking its predicate cannot miss
        // the notify that follows.
        std::lock_guard lock(FPauseLock);
        FStopping.store(true);
    }
    FPauseWake.notify_all();
    // A full shutdown also aborts a blocked write; BeginServerStop below shuts down only the read
    // side, so the goodbye can still be written.
    FConnection->Shutdown();
}

void TMvServerThread::BeginServerStop() {
    {
        std::lock_guard lock(FPauseLock);
        // FServerStopping makes RunSession send ReplyClosing, which a stop through Terminate does
        // not.
        FServerStopping.store(true);
        FStopping.store(true);
    }
    FPauseWake.notify_all();
    FConnection->ShutdownRead();
}

bool TMvServerThread::Pause(int ms) {
    std::unique_lock lock(FPauseLock);
    // FPausing counts the sessions sleeping in Pause; it changes only while FPauseLock is held.
    ++Server.FPausing;
    // A negative ms counts as no wait. The result is true when the full time passed and false when
    // the session was stopped during the pause.
    const bool stopped = FPauseWake.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                                             [this] { return FStopping.load(); });
    --Server.FPausing;
    return !stopped;
}

void TMvServerThread::Run() {
    Server.RunSession(*this);
}

// ---- server ----

TMvTCPServer::TMvTCPServer() : FSettings(std::make_shared<TMvServerSnapshot>()) {}

// Stop returns at once if the server is not active.
TMvTCPServer::~TMvTCPServer() {
    // Protocol servers stop in their own destructors while their session objects are still whole;
    // this is the last line of defence.
    Stop();
}

void TMvTCPServer::AddCommand(std::string keyword, uint8_t states,
                              std::function<void(TMvServerThread&)> handler, int minArgs) {
    Commands.push_back({std::move(keyword), states, minArgs, std::move(handler)});
}

void TMvTCPServer::LoadFromStream(TMvStream& stream) {
    // Loaded settings are published at once, so sessions started after the load see them; sessions
    // already running keep their snapshot.
    TMvComponent::LoadFromStream(stream);
    Publish();
}

std::shared_ptr<TMvServerSnapshot> TMvTCPServer::MakeSettings() const {
    auto settings = std::make_shared<TMvServerSnapshot>();
    CopySettings(*settings);
    return settings;
}

void TMvTCPServer::CopySettings(TMvServerSnapshot& settings) const {
    // The assignment copies only the TMvServerSettings part of this object into the snapshot;
    // derived servers add their own fields in MakeSettings.
    static_cast<TMvServerSettings&>(settings) = *this;
    settings.Tls = FTlsContext;
    // Plain-text logins need TLS only when TLS is switched on; with TLS off,
    // PlainLoginsOnlyOverTls has no effect.
    settings.PlainLoginsNeedTls = TlsEnabled && PlainLoginsOnlyOverTls;
}

void TMvTCPServer::Publish() {
    // The snapshot is built outside the lock; sessions that still hold the old pointer keep it
    // alive until they end.
    std::shared_ptr<const TMvServerSnapshot> settings = MakeSettings();
    std::lock_guard lock(FSettingsLock);
    FSettings = std::move(settings);
}

std::shared_ptr<const TMvServerSnapshot> TMvTCPServer::CurrentSettings() const {
    std::lock_guard lock(FSettingsLock);
    return FSettings;
}

void TMvTCPServer::Start() {
    if (Active)
        return;
    // The TLS context is loaded before Publish, so the first snapshot of this run already carries
    // it; a failed load leaves it null and TLS off.
    FTlsContext = TlsEnabled ? LoadTls() : nullptr;
    Publish();
    {
        std::lock_guard lock(FSessionsLock);
        FUnderLoad = false;
    }
    std::string errorText;
    // If the port cannot be opened, Active stays false and the report gives the configured port
    // rather than a bound one.
    if (FListener.Open(Port, errorText)) {
        FBoundPort.store(FListener.BoundPort());
        FStopRequested.store(false);
        FAcceptor = std::thread([this] { AcceptLoop(FListener, false); });
        Active = true;
        Log->AddFmt(llEvent, LogSource, ' ', "%s сервер запущен (порт %d)", {ProtocolName, Port});
        // The TLS listener starts only after the main one is up; a failure on the TLS port is
        // logged and leaves the plain port serving.
        StartTlsListener();
    } else {
        Log->AddFmt(llEvent, LogSource, '!', "Не удалось запустить %s сервер (порт %d занят)",
                    {ProtocolName, Port});
    }
    ReportServer(TMvServerChange::Started, Active ? FBoundPort.load() : Port, Active);
}

void TMvTCPServer::StartTlsListener() {
    // Implicit TLS needs both a loaded context and a positive TLS port; a port of 0 means STARTTLS
    // only.
    if (!FTlsContext || TlsPort <= 0)
        return;
    std::string errorText;
    if (!FTlsListener.Open(TlsPort, errorText)) {
        Log->AddFmt(llEvent, LogSource, '!', "Не удалось запустить %s сервер с TLS (порт %d: %s)",
                    {ProtocolName, TlsPort, errorText});
        return;
    }
    FBoundTlsPort.store(FTlsListener.BoundPort());
    FTlsAcceptor = std::thread([this] { AcceptLoop(FTlsListener, true); });
    Log->AddFmt(llEvent, LogSource, ' ', "%s сервер с TLS запущен (порт %d)", {ProtocolName, TlsPort});
}

bool TMvTCPServer::TlsFiles(std::string& certificateFile, std::string& keyFile, std::string& errorText) {
    certificateFile = TlsCertificateFile;
    keyFile = TlsKeyFile;
    if (!certificateFile.empty() && !keyFile.empty())
        return true;
    // Exactly one of the two files set is an error, and then no self-signed pair is made.
    if (!certificateFile.empty() || !keyFile.empty()) {
        errorText = certificateFile.empty() ? "no certificate file is set for the key"
                                            : "no key file is set for the certificate";
        return false;
    }
    // Both servers may share the pair: the second to start finds the first one's files.
    static std::mutex making;
    // The mutex is static, so both servers share it and the second to start cannot create the pair
    // while the first is writing it.
    std::lock_guard lock(making);
    const std::string folder = NormalizeFolder(ProgramFolder.empty() ? ExecutableFolder() : ProgramFolder);
    certificateFile = folder + SelfSignedCertificateName;
    keyFile = folder + SelfSignedKeyName;
    // An existing pair is reused as it stands; a new one is made only when either file is missing.
    if (FileExists(certificateFile) && FileExists(keyFile))
        return true;
    const std::string name = Domain->GetName();
    if (!MakeSelfSignedCertificate(name, certificateFile, keyFile, errorText))
        return false;
    std::string fingerprintError;
    Log->AddFmt(llEvent, LogSource, ' ',
                "Создан самоподписанный сертификат TLS для %s: %s, ключ %s, отпечаток SHA-256 %s",
                {name, certificateFile, keyFile, CertificateFingerprint(certificateFile, fingerprintError)});
    return true;
}

std::shared_ptr<const TMvTlsContext> TMvTCPServer::LoadTls() {
    std::string certificateFile, keyFile, errorText;
    std::shared_ptr<const TMvTlsContext> context;
    if (TlsFiles(certificateFile, keyFile, errorText))
        context = TMvTlsContext::ForServer(certificateFile, keyFile, errorText);
    // A null context disables both STARTTLS and the TLS listener for this run; the error is logged
    // once here.
    if (!context)
        Log->AddFmt(llError, LogSource, '!', "TLS для %s сервера не включён: %s", {ProtocolName, errorText});
    else
        Log->AddFmt(llEvent, LogSource, ' ', "TLS для %s сервера: сертификат %s",
                    {ProtocolName, certificateFile});
    return context;
}

void TMvTCPServer::Stop() {
    if (!Active)
        return;
    // The flag must be set before the listeners are woken, so that each acceptor leaves its loop
    // when its Accept returns.
    FStopRequested.store(true);
    FListener.Wake();
    FTlsListener.Wake();
    // The acceptors are joined before the listeners close, so no Accept runs on a closed listener
    // and no new session starts while EndSessions runs.
    if (FAcceptor.joinable())
        FAcceptor.join();
    if (FTlsAcceptor.joinable())
        FTlsAcceptor.join();
    FListener.Close();
    FTlsListener.Close();
    FBoundTlsPort.store(0);
    EndSessions();
    Active = false;
    // The bound port is read and cleared in one step, and the stop report carries it.
    const int32_t port = FBoundPort.exchange(0);
    Log->AddFmt(llEvent, LogSource, ' ', "%s сервер остановлен", {ProtocolName});
    ReportServer(TMvServerChange::Stopped, port, false);
}

void TMvTCPServer::EndSessions() {
    {
        std::lock_guard lock(FSessionsLock);
        // All sessions are asked to stop at once, so their goodbyes go out in parallel rather than
        // one after another.
        for (auto& slot : FSessions)
            slot->Session->BeginServerStop();
    }
    // A session blocked writing to a client that reads nothing would hold the stop for its whole
    // time-out: after the goodbye's own time, connections are cut.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * GoodbyeMs);
    for (;;) {
        {
            std::lock_guard lock(FSessionsLock);
            bool allDone = std::all_of(FSessions.begin(), FSessions.end(),
                                       [](const auto& slot) { return slot->Done.load(); });
            if (allDone || std::chrono::steady_clock::now() >= deadline) {
                for (auto& slot : FSessions)
                    if (!slot->Done.load())
                        slot->Session->Terminate();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // With all set, every slot is reaped and its thread joined, including the ones just
    // terminated.
    ReapFinished(true);
}

void TMvTCPServer::AcceptLoop(TMvListener& listener, bool implicitTls) {
    while (!FStopRequested.load()) {
        try {
            AcceptOne(listener, implicitTls);
        } catch (const std::exception& error) {
            // Whatever went wrong with one connection, the next ones must still be served.
            Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()});
            // The 100 ms pause keeps a fault that repeats on every accept from spinning the
            // thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } catch (...) {
            Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {"неизвестная ошибка"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void TMvTCPServer::AcceptOne(TMvListener& listener, bool implicitTls) {
    int errorCode = 0;
    // The one-second wait lets the loop see FStopRequested, reap finished sessions and check the
    // load at least once a second even when no client connects.
    auto connection = listener.Accept(1000, errorCode);
    ReapFinished(false);
    RelieveLoad();
    if (!connection) {
        // Running out of descriptors is handled apart from running out of memory; any other error
        // simply starts the next pass.
        if (errorCode == EMFILE || errorCode == ENFILE)
            HandleDescriptorShortage(listener, errorCode);
        else if (errorCode == ENOBUFS || errorCode == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    // A successful accept ends the shortage, so the next one is logged again.
    FShortOfDescriptors = false;
    if (Admit(*connection))
        StartSession(std::move(connection), implicitTls);
}

void TMvTCPServer::RelieveLoad() {
    // A MaxSessions of 0 or less means no limit, and then the server is never under load.
    const int32_t limit = CurrentSettings()->MaxSessions;
    int64_t live = 0;
    bool wasUnderLoad = false, underLoad = false;
    {
        std::lock_guard lock(FSessionsLock);
        live = static_cast<int64_t>(LiveSessionsLocked());
        // Under load starts when live × 100 reaches limit × HighWaterPercent and ends only when
        // live × 100 drops below limit × LowWaterPercent; between the two marks the state stays as
        // it was.
        wasUnderLoad = FUnderLoad;
        // Two marks, so that a load right at one does not log a start and an end every second.
        if (limit <= 0)
            FUnderLoad = false;
        else if (live * 100 >= int64_t{limit} * HighWaterPercent)
            FUnderLoad = true;
        else if (live * 100 < int64_t{limit} * LowWaterPercent)
            FUnderLoad = false;
        underLoad = FUnderLoad;
        if (underLoad) {
            // Sessions waiting for a command for longer than ShortIdleMs are cut; a session in the
            // middle of a command is never cut here.
            const auto waitingSince =
                std::chrono::steady_clock::now() - std::chrono::milliseconds(ShortIdleMs);
            for (const auto& slot : FSessions)
                if (!slot->Done.load())
                    slot->Session->CutIdleWait(waitingSince);
        }
    }
    // The log lines are written after the lock is released and only when the state changes.
    if (underLoad && !wasUnderLoad)
        Log->AddFmt(llEvent, LogSource, 'x',
                    "Много соединений %s клиентов (%d из %d): ожидание команды сокращено до %d с",
                    {ProtocolName, live, limit, ShortIdleMs / 1000});
    else if (!underLoad && wasUnderLoad)
        Log->AddFmt(llEvent, LogSource, ' ',
                    "Соединений %s клиентов снова %d из %d: обычное ожидание команды",
                    {ProtocolName, live, limit});
}

void TMvTCPServer::HandleDescriptorShortage(TMvListener& listener, int errorCode) {
    // The shortage is logged once until an accept succeeds again.
    if (!FShortOfDescriptors.exchange(true)) {
        Log->AddFmt(llError, LogSource, '!',
                    "Не хватает файловых дескрипторов для подключений %s клиентов: %s",
                    {ProtocolName, SystemErrorText(errorCode)});
    }
    // Without a reserve to spare, wait for descriptors to come free instead of spinning.
    if (!listener.RefuseOne(ReplyBusy + "\r\n"))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool TMvTCPServer::Admit(TMvConnection& connection) {
    const uint32_t address = connection.RemoteAddress();
    const std::shared_ptr<const TMvServerSnapshot> settings = CurrentSettings();
    // A ban is checked first; for a banned address the session counts are not taken and the reply
    // is ReplyBanned.
    bool banned = IsBanned(address);
    bool busy = false;
    if (!banned) {
        size_t total = 0, fromAddress = 0;
        std::lock_guard lock(FSessionsLock);
        for (const auto& slot : FSessions) {
            if (slot->Done.load())
                continue;
            ++total;
            // Only sessions not yet done count. For example, with MaxSessionsPerAddress 20 and 20
            // live sessions from one address, a 21st connection from it is refused.
            fromAddress += slot->Session->RemoteIP == address ? 1 : 0;
        }
        busy = (settings->MaxSessions > 0 && total >= static_cast<size_t>(settings->MaxSessions)) ||
               (settings->MaxSessionsPerAddress > 0 &&
                fromAddress >= static_cast<size_t>(settings->MaxSessionsPerAddress));
    }
    if (!banned && !busy) {
        // Each admission ends a run of busy refusals, so the next run is logged again.
        FRefusingBusy = false;
        return true;
    }
    // A client the IP filter refuses hears nothing at all, as ever: its session says so.
    if (!IPFilter->Check(address, ProtocolName))
        return true;
    if (busy && !FRefusingBusy.exchange(true)) {
        Log->AddFmt(llEvent, LogSource, 'x',
                    "Отказано в подключении %s клиента [%s]: слишком много соединений",
                    {ProtocolName, IPAddrToStr(address)});
    }
    // The refusal is written with the short goodbye time and its result is not checked; the
    // connection closes when it goes out of scope.
    connection.Write((banned ? ReplyBanned : ReplyBusy) + "\r\n", GoodbyeMs);
    return false;
}

void TMvTCPServer::StartSession(std::unique_ptr<TMvConnection> connection, bool implicitTls) {
    auto slot = std::make_shared<TSessionSlot>();
    slot->Session = CreateSession(std::move(connection));
    // The fields below are written before the thread starts; after that the session thread and
    // DisconnectSession only read them.
    slot->Session->FImplicitTls = implicitTls;
    // Set before the thread starts: DisconnectSession reads them from other threads.
    slot->Session->SessionId = Domain->NewSessionId();
    slot->Session->ThreadNumber = NextChallengeNumber();
    // The lock is held from the thread's start until the slot is in FSessions, so a reaper cannot
    // miss a slot whose thread is already running.
    std::lock_guard lock(FSessionsLock);
    try {
        // The thread holds a plain pointer to the slot; the shared_ptr in FSessions keeps the slot
        // alive until ReapFinished has joined the thread.
        slot->Thread = std::thread([this, slot = slot.get()] {
            try {
                slot->Session->Run();
            } catch (...) {
                // RunSession logs what it can; nothing may escape a thread.
            }
            // The client sees the end of the session now, not when the acceptor reaps the slot;
            // a TLS session ends with its close_notify first.
            slot->Session->Connection().CloseTransport();
            // Done is set last, so ReapFinished joins only threads that have already closed their
            // connection.
            slot->Session->Connection().Shutdown();
            slot->Done.store(true);
        });
    } catch (const std::system_error&) {
        // If no thread can be created, the slot is dropped along with the connection and nothing
        // is added to FSessions.
        return; // no thread to be had: the connection closes with the slot
    }
    FSessions.push_back(std::move(slot));
}

uint32_t TMvTCPServer::NextChallengeNumber() {
    // The counter is static, so it is shared by all servers in the process; fetch_add wraps around
    // at 2^32.
    static std::atomic<uint32_t> next{[] {
        std::random_device device;
        // Kept below 2^31 at the start, so a run has two thousand million numbers before any repeats.
        return static_cast<uint32_t>(device() & 0x7fffffff);
    }()};
    return next.fetch_add(1);
}

bool TMvTCPServer::IsBanned(uint32_t address) {
    const auto now = Clock();
    std::lock_guard lock(FFailuresLock);
    auto it = FFailures.find(address);
    // A ban ends by itself once BannedUntil has passed; nothing has to clear it.
    return it != FFailures.end() && it->second.BannedUntil > now;
}

bool TMvTCPServer::RefuseBanned(TMvServerThread& thread) {
    if (!IsBanned(thread.RemoteIP))
        return false;
    Log->AddFmt(llEvent, LogSource, 'x', "Вход с заблокированного адреса [%s] отклонён, сеанс закрыт",
                {IPAddrToStr(thread.RemoteIP)}, thread.SessionId);
    // The client hears ReplyBanned and the session ends, so a login from a banned address is never
    // checked.
    thread.SendLine(ReplyBanned);
    thread.StopSession();
    return true;
}

bool TMvTCPServer::LoginFailed(TMvServerThread& thread) {
    const TMvServerSnapshot& settings = *thread.Settings;
    // Each guess costs time; a stop does not wait for it.
    thread.Pause(LoginFailureDelayMs);
    ++thread.LoginFailures;
    const auto now = Clock();
    const auto window = std::chrono::minutes(std::max(settings.BanWindowMinutes, 0));
    {
        std::lock_guard lock(FFailuresLock);
        if (FFailures.size() >= FailureSweepThreshold)
            ForgetOldFailures(now);
        TAddressFailures& entry = FFailures[thread.RemoteIP];
        // Failures older than the window drop out before the new one is added. For example, with
        // BanFailures 5 and a window of 10 minutes, the fifth failure within 10 minutes bans the
        // address for BanMinutes and clears the list.
        while (!entry.Times.empty() && entry.Times.front() <= now - window)
            entry.Times.pop_front();
        entry.Times.push_back(now);
        if (settings.BanFailures > 0 && settings.BanMinutes > 0 &&
            entry.Times.size() >= static_cast<size_t>(settings.BanFailures)) {
            entry.Times.clear();
            entry.BannedUntil = now + std::chrono::minutes(settings.BanMinutes);
            Log->AddFmt(llEvent, LogSource, 'x',
                        "Адрес [%s] заблокирован на %d мин.: %d неудачных попыток входа за %d мин.",
                        {IPAddrToStr(thread.RemoteIP), settings.BanMinutes, settings.BanFailures,
                         settings.BanWindowMinutes},
                        thread.SessionId);
        }
    }
    // The ban counts failures per address across sessions, while this result counts only this
    // session's failures. With the default MaxLoginFailures of 3, the third failure in a session
    // returns true; 0 never does.
    return settings.MaxLoginFailures > 0 && thread.LoginFailures >= settings.MaxLoginFailures;
}

void TMvTCPServer::ForgetOldFailures(std::chrono::steady_clock::time_point now) {
    // The sweep uses the server's current window, not the snapshot of any one session.
    const auto window = std::chrono::minutes(std::max(BanWindowMinutes, 0));
    for (auto it = FFailures.begin(); it != FFailures.end();) {
        const TAddressFailures& entry = it->second;
        // An entry is kept while its ban is running or while its last failure is still inside the
        // window.
        bool stale = entry.BannedUntil <= now && (entry.Times.empty() || entry.Times.back() <= now - window);
        it = stale ? FFailures.erase(it) : std::next(it);
    }
}

void TMvTCPServer::ReapFinished(bool all) {
    // Finished slots are moved out under the lock and joined after it is released, so a slow join
    // never blocks Admit or the count of sessions.
    std::list<std::shared_ptr<TSessionSlot>> finished;
    {
        std::lock_guard lock(FSessionsLock);
        for (auto it = FSessions.begin(); it != FSessions.end();) {
            if (all || (*it)->Done.load()) {
                finished.push_back(std::move(*it));
                it = FSessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& slot : finished)
        if (slot->Thread.joinable())
            slot->Thread.join();
}

size_t TMvTCPServer::SessionCount() const {
    std::lock_guard lock(FSessionsLock);
    return LiveSessionsLocked();
}

// The caller must hold FSessionsLock.
size_t TMvTCPServer::LiveSessionsLocked() const {
    return static_cast<size_t>(std::count_if(FSessions.begin(), FSessions.end(),
                                             [](const auto& slot) { return !slot->Done.load(); }));
}

bool TMvTCPServer::DisconnectSession(const std::string& sessionId) {
    std::lock_guard lock(FSessionsLock);
    for (auto& slot : FSessions)
        if (!slot->Done.load() && slot->Session->SessionId == sessionId) {
            slot->Session->Terminate();
            return true;
        }
    return false;
}

void TMvTCPServer::RunSession(TMvServerThread& thread) {
    // A client the filter refuses gets no greeting and no reply, and ClientConnected is never
    // called for it.
    if (!IPFilter->Check(thread.RemoteIP, ProtocolName)) {
        Log->AddFmt(llEvent, LogSource, 'x', "Блокировано подключение %s клиента [%s]",
                    {ProtocolName, IPAddrToStr(thread.RemoteIP)}, thread.SessionId);
        return;
    }
    // On the implicit-TLS port even the greeting goes under TLS.
    if (thread.FImplicitTls && !thread.SwitchToTls())
        return;
    bool timedOut = false;
    try {
        ClientConnected(thread);
        while (!thread.IsStopping()) {
            try {
                ServeCommand(thread);
            } catch (const EMvLineTooLong&) {
                // Also from a handler's own read (an AUTH exchange): the command is over.
                thread.EndCommandWait();
                thread.SendLine(ReplyLineTooLong);
            }
        }
    } catch (const EMvTimedOut& error) {
        // Only a time-out, or a stop of the whole server, earns a goodbye; a lost connection or
        // any other error closes without one.
        timedOut = true;
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
    } catch (const std::exception& error) {
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
    }
    // The client hears why the connection closes (an idle time-out, the server stopping).
    if (timedOut || thread.IsServerStopping())
        thread.SendGoodbye(ReplyClosing);
    // ClientDisconnected runs even when ClientConnected threw, and its own errors are only logged.
    try {
        ClientDisconnected(thread);
    } catch (const std::exception& error) {
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
    }
}

void TMvTCPServer::ServeCommand(TMvServerThread& thread) {
    // Only the read is inside the wait marks, so RelieveLoad can cut a session that is idle
    // between commands but never one running a handler.
    thread.BeginCommandWait();
    std::string line = thread.ReadLine();
    thread.EndCommandWait();
    // An empty line read while stopping is not dispatched.
    if (thread.IsStopping())
        return;
    // Commands are tried in the order they were registered; the first whose keyword matches
    // handles the line.
    for (const TMvCommand& command : Commands)
        if (ExecuteCommand(command, thread, line))
            return;
    thread.SendLine(ReplyUnknown);
}

bool TMvTCPServer::ExecuteCommand(const TMvCommand& command, TMvServerThread& thread,
                                  const std::string& line) {
    // The keyword is the text up to the first space and is compared without regard to ASCII case.
    size_t space = line.find(' ');
    std::string_view word = std::string_view(line).substr(0, space);
    if (!SameTextAscii(word, command.Keyword))
        return false;
    // ArgText keeps everything after the first space as sent; Args holds its space-separated words
    // with empty pieces dropped. For example, "MAIL FROM:<a@b>  SIZE=10" gives ArgText "FROM:<a@b>
    // SIZE=10" and two Args.
    thread.ArgText = space == std::string::npos ? std::string() : line.substr(space + 1);
    thread.Args.clear();
    std::string rest = thread.ArgText;
    while (!rest.empty()) {
        std::string piece = FetchToken(rest, true, " ", true);
        if (!piece.empty())
            thread.Args.push_back(std::move(piece));
    }
    // States is a bit mask of the session states in which the command is allowed; a keyword that
    // matches in the wrong state still counts as handled and gets ReplyBadSequence.
    if ((thread.State & command.States) == 0)
        thread.SendLine(ReplyBadSequence);
    else if (static_cast<int>(thread.Args.size()) < command.MinArgs)
        thread.SendLine(ReplyTooFewArgs);
    else
        command.Handler(thread);
    return true;
}

void TMvTCPServer::ClientConnected(TMvServerThread& thread) {
    // State 1 is the first state of every session; the protocol handlers move it on from there.
    thread.State = 1;
    Log->AddFmt(llEvent, LogSource, '+', "Подключение %s клиента [%s]",
                {ProtocolName, IPAddrToStr(thread.RemoteIP)}, thread.SessionId);
    ReportSession(TMvSessionChange::Connected, thread);
}

void TMvTCPServer::ClientDisconnected(TMvServerThread& thread) {
    Log->AddFmt(llEvent, LogSource, '-', "Отключение %s клиента [%s]",
                {ProtocolName, IPAddrToStr(thread.RemoteIP)}, thread.SessionId);
    ReportSession(TMvSessionChange::Disconnected, thread);
}

void TMvTCPServer::ClientIdentify(TMvServerThread& thread, const std::string& text) {
    ReportSession(TMvSessionChange::Identified, thread, text);
}

void TMvTCPServer::ReportSession(TMvSessionChange change, const TMvServerThread& thread,
                                 const std::string& text) {
    // When nothing listens, the event is not built at all.
    if (SessionEvents.Empty())
        return;
    TMvSessionEvent event;
    event.Change = change;
    event.Side = TMvSessionSide::Server;
    event.SessionId = thread.SessionId;
    event.Protocol = ProtocolName;
    event.RemoteAddress = IPAddrToStr(thread.RemoteIP);
    event.UserName = thread.UserName;
    event.Text = text;
    SessionEvents.Notify(event);
}

void TMvTCPServer::ReportServer(TMvServerChange change, int32_t port, bool listening) {
    ServerEvents.Notify(TMvServerEvent{change, ProtocolName, port, listening});
}

} // namespace mv
