// The common base of the SMTP and POP3 servers: a listening socket, one thread per connection
// with a fresh session state, the IP filter asked before any byte is sent, the shared line reader
// (net/MvLineReader.h) with the idle time-out, and a command table that maps the first word of a line to
// a handler by session state and argument count.
//
// Ownership: the server owns its acceptor thread and every session with its thread; Stop closes
// every connection and joins every thread. Events are called from session threads (connect,
// disconnect, identify) or from the thread that starts or stops the server, as values (see
// base/MvEvents.h for what observers may do); subscribe any time.
// Errors inside a session (time-out, lost connection, a failing handler) are EMvException; they
// end that session with a log line and never reach the server.
#pragma once

#include "base/MvClasses.h"
#include "base/MvEvents.h"
#include "base/MvException.h"
#include "log/MvLog.h"
#include "net/MvLineReader.h"
#include "net/server/MvServerSettings.h"
#include "platform/MvSocket.h"
#include "platform/MvTls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mv {

class TMvTCPServer;

// The client kept the session waiting longer than the idle time-out.
class EMvTimedOut : public EMvException {
public:
    using EMvException::EMvException;
};

// A command line longer than the line reader takes: read to its CR LF and dropped, so that no
// piece of it runs as a command; the command loop answers it.
class EMvLineTooLong : public EMvException {
public:
    using EMvException::EMvException;
};

// The settings a session works with. A server publishes a new snapshot whenever its settings are
// loaded or it starts; each session takes the snapshot current when it is accepted and keeps it,
// so a reload changes the sessions that begin after it and never one half-way through. Each
// protocol adds its own options beside the shared settings.
struct TMvServerSnapshot : TMvServerSettings {
    virtual ~TMvServerSnapshot() = default;
    // The server's TLS as loaded at its start: null when TLS is off or could not be switched on.
    std::shared_ptr<const TMvTlsContext> Tls;
    // Whether PLAIN, LOGIN and USER/PASS wait for TLS: TLS switched on and logins restricted.
    bool PlainLoginsNeedTls = false;
};

// One connection's session. Protocol servers derive their own session state from it.
class TMvServerThread : private IMvByteSource {
public:
    TMvServerThread(TMvTCPServer& server, std::unique_ptr<TMvConnection> connection);
    ~TMvServerThread() override = default;
    TMvServerThread(const TMvServerThread&) = delete;
    TMvServerThread& operator=(const TMvServerThread&) = delete;

    // The next line without its CR LF (see TMvLineReader); empty when the session is stopping.
    // The whole line must arrive within the idle time-out: a trickle of bytes does not keep a
    // session alive. Throws EMvTimedOut on time-out, EMvLineTooLong once a line longer than
    // TMvLineReader::MaxLine has been read to its end, and EMvException on a lost connection.
    std::string ReadLine();
    // Reads a body up to its end line, each read waiting at most the idle time-out; throws like
    // ReadLine. What the client sent after the end line stays for the next command.
    void ReadBody(TMvDotBody& body, const TMvBodySink& sink) { FReader.ReadBody(body, sink); }
    // Sends text and CR LF; throws EMvException when the write fails or times out.
    void SendLine(std::string_view text);
    void SendFmt(std::string_view format, std::initializer_list<TMvFmtArg> args);
    // Sends bytes as they are, unlogged (message files).
    void SendRaw(std::string_view data);
    // Sends a file unchanged; throws EMvException when it cannot be opened or read.
    void SendFile(const std::string& path);

    // Ends the session after the current handler (QUIT, a refused login).
    void StopSession() { FStopping.store(true); }
    // Ends the session from another thread: also wakes its blocked read.
    void Terminate();
    // The server is stopping: wakes the session's read but lets it send its goodbye.
    void BeginServerStop();
    bool IsStopping() const { return FStopping.load(); }
    bool IsServerStopping() const { return FServerStopping.load(); }
    // Waits ms milliseconds unless the session is stopped meanwhile; false when it was.
    bool Pause(int ms);

    // The command loop marks its wait for the next command: only a session waiting there (never
    // one inside DATA or a login exchange) may be ended early while the server is near its
    // session limit. EndCommandWait throws EMvTimedOut when the session was ended meanwhile.
    void BeginCommandWait();
    void EndCommandWait();

    // Sends a last line at the end of the session, briefly and only if the connection still takes it.
    void SendGoodbye(std::string_view text);

    // Switches the session to TLS once the client has heard the go-ahead (or at once on the
    // implicit-TLS port): drops whatever the client sent in plain text meanwhile, so that none of
    // it passes for a command sent under TLS, runs the handshake within the idle time-out and logs
    // the version and cipher. False when the handshake failed (logged): the connection is then
    // of no use and the session must end without another word.
    bool SwitchToTls();
    // Whether plain-text logins (PLAIN, LOGIN, USER/PASS) are refused in this session now.
    bool PlainLoginsBarred() const { return Settings->PlainLoginsNeedTls && !Tls; }

    TMvTCPServer& Server;
    TMvConnection& Connection() { return *FConnection; }
    uint32_t RemoteIP = 0;
    std::string SessionId;
    uint8_t State = 1;
    std::string ArgText;
    std::vector<std::string> Args;
    bool LogLines = true;
    std::string UserName;
    // The session's number, unique in the process, for the challenges that need one.
    uint32_t ThreadNumber = 0;
    // Failed logins in this session.
    int32_t LoginFailures = 0;
    // Taken when the session is accepted and kept to its end.
    std::shared_ptr<const TMvServerSnapshot> Settings;
    // Whether the session runs over TLS (the implicit-TLS port, or after STARTTLS or STLS).
    bool Tls = false;

private:
    friend class TMvTCPServer;
    using TDeadline = std::chrono::steady_clock::time_point;
    void Run();
    void LogReceived(const std::string& line);
    // The reader's source: waits the idle time-out, and no longer than the current line's deadline.
    size_t Receive(char* buffer, size_t room) override;
    bool StopRequested() const override { return IsStopping(); }
    // The server, under its sessions lock: ends the wait of a session that has waited for a
    // command since before the given time, as an idle time-out would. True when it did.
    bool CutIdleWait(TDeadline waitingSince);

    std::unique_ptr<TMvConnection> FConnection;
    // Accepted on the implicit-TLS port: the handshake comes before the greeting.
    bool FImplicitTls = false;
    TMvLineReader FReader{*this};
    std::optional<TDeadline> FLineDeadline;
    // Since when the session waits for a command (steady clock ticks), or one of the two marks.
    static constexpr int64_t NotWaiting = 0;
    static constexpr int64_t WaitCut = -1;
    std::atomic<int64_t> FCommandWaitSince{NotWaiting};
    std::atomic<bool> FStopping{false};
    std::atomic<bool> FServerStopping{false};
    std::mutex FPauseLock;
    std::condition_variable FPauseWake;
};

struct TMvCommand {
    std::string Keyword;
    uint8_t States = 255;
    int MinArgs = 0;
    std::function<void(TMvServerThread&)> Handler;
};

// The persisted settings are the inherited TMvServerSettings, described by each protocol.
class TMvTCPServer : public TMvComponent, public TMvServerSettings {
public:
    TMvTCPServer();
    ~TMvTCPServer() override;

    void Start() override;
    void Stop() override;
    // Loads the settings and publishes them for the sessions that begin afterwards.
    void LoadFromStream(TMvStream& stream) override;
    // Makes the persisted settings, as they now stand, the ones new sessions take. Start and
    // LoadFromStream call it; code that changes settings of a running server calls it after.
    void Publish();
    std::shared_ptr<const TMvServerSnapshot> CurrentSettings() const;

    virtual void ClientConnected(TMvServerThread& thread);
    virtual void ClientDisconnected(TMvServerThread& thread);
    void ClientIdentify(TMvServerThread& thread, const std::string& text);

    void AddCommand(std::string keyword, uint8_t states, std::function<void(TMvServerThread&)> handler,
                    int minArgs);

    // The port actually listened on (differs from Port only when Port is 0).
    int BoundPort() const { return FBoundPort.load(); }
    // The implicit-TLS port listened on; 0 when there is none.
    int BoundTlsPort() const { return FBoundTlsPort.load(); }
    size_t SessionCount() const;
    // Sessions in a pause now (tests wait for one before they stop the server).
    size_t PausingSessions() const { return FPausing.load(); }
    // Closes the connection of the session with this id, as the connections view does.
    bool DisconnectSession(const std::string& sessionId);

    // A login failed in this session: costs the client a pause (cut short by a stop), counts
    // against the client's address and may ban it. True when the session must end now.
    bool LoginFailed(TMvServerThread& thread);
    // Whether the address is refused for too many failed logins.
    bool IsBanned(uint32_t address);
    // Asked before every login step: a session whose address was banned after it connected is
    // refused and ends. True when it was.
    bool RefuseBanned(TMvServerThread& thread);

    // A number for login challenges: never the same twice in this process, and not guessable
    // from one run to the next.
    static uint32_t NextChallengeNumber();

    uint8_t LogSource = 0;
    std::string ProtocolName;
    std::string ReplyUnknown, ReplyTooFewArgs, ReplyBadSequence, ReplyLineTooLong;
    // Sent before a connection is closed: too many sessions, a banned address, and (when not
    // empty) the end of a session by time-out or server stop.
    std::string ReplyBusy, ReplyBanned, ReplyClosing;
    std::vector<TMvCommand> Commands;

    // Under load: from HighWaterPercent of MaxSessions on, a session that has waited ShortIdleMs
    // for a command is ended as by its idle time-out, until the sessions fall below
    // LowWaterPercent. A flood of idle connections then cannot keep new clients out for long.
    static constexpr int HighWaterPercent = 80;
    static constexpr int LowWaterPercent = 70;
    static constexpr int ShortIdleMs = 10000;

    // Where a self-signed certificate is kept; the application sets it.
    std::string ProgramFolder;
    // The self-signed certificate's files in ProgramFolder.
    static constexpr const char* SelfSignedCertificateName = "MervaneMS-tls.crt";
    static constexpr const char* SelfSignedKeyName = "MervaneMS-tls.key";

    // Not persisted; tests shorten the pause and move the clock. Set before Start.
    int32_t LoginFailureDelayMs = 1000;
    std::function<std::chrono::steady_clock::time_point()> Clock = [] {
        return std::chrono::steady_clock::now();
    };

    // Started and stopped; connected, identified and disconnected sessions.
    TMvObservers<TMvServerEvent> ServerEvents;
    TMvObservers<TMvSessionEvent> SessionEvents;

protected:
    // Each protocol copies its own settings; overrides fill the base fields with CopySettings.
    virtual std::shared_ptr<TMvServerSnapshot> MakeSettings() const;
    void CopySettings(TMvServerSnapshot& settings) const;
    // Each protocol makes its own session state for a new connection.
    virtual std::unique_ptr<TMvServerThread> CreateSession(std::unique_ptr<TMvConnection> connection) = 0;
    // Runs a session: ask the IP filter, connect, command loop, disconnect.
    void RunSession(TMvServerThread& thread);
    // Reads one command line and runs it.
    void ServeCommand(TMvServerThread& thread);
    bool ExecuteCommand(const TMvCommand& command, TMvServerThread& thread, const std::string& line);
    void ReportSession(TMvSessionChange change, const TMvServerThread& thread, const std::string& text = {});
    void ReportServer(TMvServerChange change, int32_t port, bool listening);

private:
    friend class TMvServerThread;
    std::atomic<size_t> FPausing{0};
    struct TSessionSlot {
        std::unique_ptr<TMvServerThread> Session;
        std::thread Thread;
        std::atomic<bool> Done{false};
    };

    struct TAddressFailures {
        std::deque<std::chrono::steady_clock::time_point> Times;
        std::chrono::steady_clock::time_point BannedUntil{};
    };

    void AcceptLoop(TMvListener& listener, bool implicitTls);
    void AcceptOne(TMvListener& listener, bool implicitTls);
    // Whether a new connection may have a session; if not, it has been told why.
    bool Admit(TMvConnection& connection);
    void StartSession(std::unique_ptr<TMvConnection> connection, bool implicitTls);
    void HandleDescriptorShortage(TMvListener& listener, int errorCode);
    // The TLS context for Start: null (logged) when it cannot be had.
    std::shared_ptr<const TMvTlsContext> LoadTls();
    // The certificate and key files to use, making the self-signed pair when none is set.
    bool TlsFiles(std::string& certificateFile, std::string& keyFile, std::string& errorText);
    void StartTlsListener();
    void ReapFinished(bool all);
    // Gives sessions a moment to say goodbye, then cuts the rest off.
    void EndSessions();
    void ForgetOldFailures(std::chrono::steady_clock::time_point now);
    // Sessions not yet finished; the caller holds FSessionsLock.
    size_t LiveSessionsLocked() const;
    // Acceptor threads: notes when the load crosses the water marks and, above them, ends the
    // sessions that have waited too long for a command.
    void RelieveLoad();

    TMvListener FListener;
    std::thread FAcceptor;
    TMvListener FTlsListener;
    std::thread FTlsAcceptor;
    // Loaded at Start, published with the settings.
    std::shared_ptr<const TMvTlsContext> FTlsContext;
    std::atomic<bool> FStopRequested{false};
    std::atomic<int> FBoundPort{0};
    std::atomic<int> FBoundTlsPort{0};
    mutable std::mutex FSessionsLock;
    std::list<std::shared_ptr<TSessionSlot>> FSessions;
    mutable std::mutex FSettingsLock;
    std::shared_ptr<const TMvServerSnapshot> FSettings;
    // Acceptor threads: whether the current episode was already logged.
    std::atomic<bool> FRefusingBusy{false};
    std::atomic<bool> FShortOfDescriptors{false};
    // Whether sessions waiting for a command get the short time-out; guarded by FSessionsLock.
    bool FUnderLoad = false;
    std::mutex FFailuresLock;
    std::unordered_map<uint32_t, TAddressFailures> FFailures;
};

} // namespace mv
