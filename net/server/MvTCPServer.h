// The common base of the SMTP and POP3 servers: a listening socket, one thread per connection
// with a fresh session state, the IP filter asked before any byte is sent, a line reader with the
// 8192-byte limit and the idle time-out, and a command table that maps the first word of a line to
// a handler by session state and argument count.
//
// Ownership: the server owns its acceptor thread and every session with its thread; Stop closes
// every connection and joins every thread. Events are called from session threads (connect,
// disconnect, identify) or from the thread that starts or stops the server; set them before Start.
// Errors inside a session (time-out, lost connection, a failing handler) are EMvException; they
// end that session with a log line and never reach the server.
#pragma once

#include "app/MvClasses.h"
#include "log/MvLog.h"
#include "platform/MvSocket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mv {

class TMvTCPServer;

// The settings a session works with. A server publishes a new snapshot whenever its settings are
// loaded or it starts; each session takes the snapshot current when it is accepted and keeps it,
// so a reload changes the sessions that begin after it and never one half-way through.
struct TMvServerSettings {
    virtual ~TMvServerSettings() = default;
    int32_t TimeOut = 600000;
};

// One connection's session. Protocol servers derive their own session state from it.
class TMvServerThread {
public:
    TMvServerThread(TMvTCPServer& server, std::unique_ptr<TMvConnection> connection);
    virtual ~TMvServerThread() = default;
    TMvServerThread(const TMvServerThread&) = delete;
    TMvServerThread& operator=(const TMvServerThread&) = delete;

    // The next line without its CR LF. Throws EMvException on time-out or a lost connection.
    std::string ReadLine();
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
    bool IsStopping() const { return FStopping.load(); }

    // Raw access to the bytes already received and not yet returned as lines: the SMTP server
    // reads message data straight from here.
    std::string& InputBuffer() { return FInBuffer; }
    // Reads more bytes into the input buffer (at most maxBuffer held); throws like ReadLine.
    void FillBuffer(size_t maxBuffer);

    TMvTCPServer& Server;
    TMvConnection& Connection() { return *FConnection; }
    uint32_t RemoteIP = 0;
    std::string SessionId;
    uint8_t State = 1;
    std::string ArgText;
    std::vector<std::string> Args;
    bool LogLines = true;
    std::string UserName;
    // Thread id as a number, for the challenges that need one.
    uint32_t ThreadNumber = 0;
    // Taken when the session is accepted and kept to its end.
    std::shared_ptr<const TMvServerSettings> Settings;

private:
    friend class TMvTCPServer;
    void Run();
    void LogReceived(const std::string& line);

    std::unique_ptr<TMvConnection> FConnection;
    std::string FInBuffer;
    std::atomic<bool> FStopping{false};
};

struct TMvCommand {
    std::string Keyword;
    uint8_t States = 255;
    int MinArgs = 0;
    std::function<void(TMvServerThread&)> Handler;
};

class TMvTCPServer : public TMvComponent {
public:
    using TServerEvent = std::function<void(TMvTCPServer&)>;
    using TSessionEvent = std::function<void(TMvServerThread&)>;
    using TIdentifyEvent = std::function<void(TMvServerThread&, const std::string&)>;

    TMvTCPServer();
    ~TMvTCPServer() override;

    void Start() override;
    void Stop() override;
    // Loads the settings and publishes them for the sessions that begin afterwards.
    void LoadFromStream(TMvStream& stream) override;
    // Makes the persisted settings, as they now stand, the ones new sessions take. Start and
    // LoadFromStream call it; code that changes settings of a running server calls it after.
    void Publish();
    std::shared_ptr<const TMvServerSettings> CurrentSettings() const;

    virtual void ClientConnected(TMvServerThread& thread);
    virtual void ClientDisconnected(TMvServerThread& thread);
    void ClientIdentify(TMvServerThread& thread, const std::string& text);

    void AddCommand(std::string keyword, uint8_t states, std::function<void(TMvServerThread&)> handler,
                    int minArgs);

    // The port actually listened on (differs from Port only when Port is 0).
    int BoundPort() const { return FBoundPort.load(); }
    size_t SessionCount() const;
    // Closes the connection of the session with this id, as the connections view does.
    bool DisconnectSession(const std::string& sessionId);

    uint8_t LogSource = 0;
    int32_t Port = 0;
    std::string ProtocolName;
    int32_t TimeOut = 600000;
    std::string ReplyUnknown, ReplyTooFewArgs, ReplyBadSequence;
    std::vector<TMvCommand> Commands;

    TServerEvent OnStart, OnStop;
    TSessionEvent OnClientConnect, OnClientDisconnect;
    TIdentifyEvent OnClientIdentify;

protected:
    // Each protocol copies its own settings; overrides fill the base fields with CopySettings.
    virtual std::shared_ptr<TMvServerSettings> MakeSettings() const;
    void CopySettings(TMvServerSettings& settings) const;
    // Each protocol makes its own session state for a new connection.
    virtual std::unique_ptr<TMvServerThread> CreateSession(std::unique_ptr<TMvConnection> connection) = 0;
    // Runs a session: ask the IP filter, connect, command loop, disconnect.
    void RunSession(TMvServerThread& thread);
    bool ExecuteCommand(const TMvCommand& command, TMvServerThread& thread, const std::string& line);

private:
    friend class TMvServerThread;
    struct TSessionSlot {
        std::unique_ptr<TMvServerThread> Session;
        std::thread Thread;
        std::atomic<bool> Done{false};
    };

    void AcceptLoop();
    void ReapFinished(bool all);

    TMvListener FListener;
    std::thread FAcceptor;
    std::atomic<bool> FStopRequested{false};
    std::atomic<int> FBoundPort{0};
    mutable std::mutex FSessionsLock;
    std::list<std::shared_ptr<TSessionSlot>> FSessions;
    mutable std::mutex FSettingsLock;
    std::shared_ptr<const TMvServerSettings> FSettings;
};

} // namespace mv
