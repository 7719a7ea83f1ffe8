// The common base of the SMTP relay client and the POP3 accounts of the collector: one job at a
// time per client, run on a thread of its own that connects to Host:Port, runs the protocol
// session of the descendant and ends by itself.
//
// Ownership: the client owns its job thread. Stop only asks the job to end (its connection is shut
// down, so no wait outlasts the request); the destructor of every descendant must call
// StopAndWait() so that a job never outlives the objects it uses. Events (OnConnect,
// OnDisconnect) are called on the job thread.
// Errors inside a job are exceptions (EMvException, EMvProtocolReplyError); the job logs them as
// "Ошибка: %s" and ends.
#pragma once

#include "app/MvClasses.h"
#include "log/MvLog.h"
#include "platform/MvSocket.h"
#include "store/MvMessage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mv {

class TMvTCPClient;

// One job: the connection, the bytes received and not yet returned, the session id.
class TMvClientThread {
public:
    TMvClientThread(TMvTCPClient& client, std::string sessionId);

    // The next line without its CR LF; an empty line at once when a stop was requested.
    // Throws EMvException on time-out or a lost connection.
    std::string ReadLine();
    // Sends line and CR LF; logs maskedForLog instead of the line when it is given. A line that
    // begins with "PASS " is always logged as "PASS ********".
    void SendLine(std::string_view line, std::string_view maskedForLog = {});
    // Sends a file unchanged, in blocks; stops with an error when a stop is requested.
    void SendFile(const std::string& path);
    void SendRaw(std::string_view data);

    // Receives one message body (up to the line ".") into the inbound spool, with the envelope
    // the delivery target calls for, and commits it. Leaves no file behind on any failure.
    void ReceiveMessage(const std::string& deliveryTarget);

    bool StopRequested() const;
    TMvConnection* Connection() { return FConnection.get(); }

    TMvTCPClient& Client;
    const std::string SessionId;
    bool LogLines = true;

private:
    friend class TMvTCPClient;
    void Run();
    // Appends at most room bytes that arrive within the client's Timeout.
    void FillBuffer(size_t room);
    void Connected(std::unique_ptr<TMvConnection> connection);
    void CloseConnection();

    std::unique_ptr<TMvConnection> FConnection;
    std::string FInBuffer;
    // UseDialUp as it was when the job started: the field may be set again while the job runs.
    bool FUseDialUp = false;
};

class TMvTCPClient : public TMvComponent {
public:
    using TJobEvent = std::function<void(TMvClientThread&)>;

    TMvTCPClient();
    ~TMvTCPClient() override;
    TMvTCPClient(const TMvTCPClient&) = delete;
    TMvTCPClient& operator=(const TMvTCPClient&) = delete;

    // Starts a job unless one is running; returns at once. The job takes UseDialUp as it is now.
    void Start() override;
    // Asks the running job to end; returns at once.
    void Stop() override;
    // Asks the job to end and waits until its thread has finished.
    void StopAndWait();
    // Waits until no job runs (tests, shutdown).
    void WaitIdle();
    bool IsBusy() const { return FBusy.load(); }

    // Protocol slots.
    virtual int GetReplyCode(const std::string& line) const = 0;
    virtual void DoConnected(TMvClientThread& thread);
    virtual void DoDisconnected(TMvClientThread& thread);
    virtual void RunSession(TMvClientThread& thread) = 0;
    virtual void BeforeJob() {}
    virtual void AfterJob() {}

    // Reads a whole reply into ReplyLines and returns its first line.
    std::string ReadReply(TMvClientThread& thread);
    // Raises EMvProtocolReplyError when code is not allowed (an empty list allows every code).
    void CheckReply(int code, std::initializer_list<int> allowed) const;
    // SendLine, ReadReply, CheckReply of the first line's code. The reply stays in ReplyLines.
    void Command(TMvClientThread& thread, std::string_view line, std::initializer_list<int> allowed,
                 std::string_view maskedForLog = {});

    bool UseDialUp = false;
    uint8_t LogSource = 0;
    std::string Host;
    int32_t Port = 0;
    std::string ClientName;
    int32_t Timeout = 300000;
    std::string UserName;
    std::string Password;
    // The lines of the last reply; used by the job thread only.
    std::vector<std::string> ReplyLines;

    TJobEvent OnConnect, OnDisconnect;

    // How long a connect attempt may take; the connection's Timeout governs reads and writes.
    int32_t ConnectTimeout() const { return Timeout; }

protected:
    bool StopWasRequested() const { return FStopRequested.load(); }

private:
    friend class TMvClientThread;
    void RunJob(const std::string& sessionId, bool useDialUp);
    void JoinFinished();

    std::atomic<bool> FBusy{false};
    std::atomic<bool> FStopRequested{false};
    std::mutex FJobLock; // guards FJob, FThread and the connection pointer below
    std::thread FThread;
    TMvClientThread* FJob = nullptr;
    std::condition_variable FIdle;
};

} // namespace mv
