// The common base of the SMTP relay client and the POP3 accounts of the collector: one job at a
// time per client, run on a thread of its own that connects to Host:Port, runs the protocol
// session of the descendant and ends by itself.
//
// Ownership: the client owns its job thread. Stop only asks the job to end (its connection is shut
// down, so no wait outlasts the request); the destructor of every descendant must call
// StopAndWait() so that a job never outlives the objects it uses. Session events (connected,
// disconnected) are reported as values on the job thread (see base/MvEvents.h).
// Settings: the persisted fields belong to the thread that loads the client. LoadFromStream holds
// the settings lock while it reads them, and Start copies them under that lock into the job, which
// works on that copy only: a load while a job runs changes the next job, never the running one.
// Errors inside a job are exceptions (EMvException, EMvProtocolReplyError); the job logs them as
// "Ошибка: %s" and ends.
#pragma once

#include "base/MvClasses.h"
#include "base/MvEvents.h"
#include "base/MvException.h"
#include "log/MvLog.h"
#include "net/MvLineReader.h"
#include "net/client/MvClientSettings.h"
#include "net/client/MvLineTransport.h"
#include "platform/MvSocket.h"
#include "store/MvMailStorage.h"
#include "store/MvMessage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mv {

class TMvTCPClient;

// A peer's reply or message went past what the client takes in; the session ends as a failure.
class EMvPeerTooLong : public EMvException {
public:
    using EMvException::EMvException;
};

// The connection could not be secured as the settings ask (a failed handshake or verification,
// an upgrade the server does not offer or refuses); the session ends and nothing is handed over.
class EMvTlsFailed : public EMvException {
public:
    using EMvException::EMvException;
};

// The upgrade (STARTTLS, STLS) the TLS mode asks for is not offered (Reply empty) or was refused
// (Reply); the dialogue is still in step, so a goodbye may follow.
class EMvUpgradeRefused : public EMvTlsFailed {
public:
    EMvUpgradeRefused(const std::string& message, std::string reply)
        : EMvTlsFailed(message), Reply(std::move(reply)) {}
    std::string Reply;
};

// What the client takes in from a peer: a reply line as ReadLine gives it, a reply of several
// lines, and one received message as stored.
inline constexpr size_t MaxReplyLine = TMvLineReader::MaxLine;
inline constexpr size_t MaxReplyLines = 256;
inline constexpr size_t MaxReplyBytes = 64 * 1024;
inline constexpr int64_t MaxReceivedMessage = 64 * 1024 * 1024;

// The mode a stored byte stands for (see TMvClientTlsMode).
TMvClientTlsMode ClientTlsModeOf(uint8_t stored);
// Whether a password may go in the clear (AUTH PLAIN/LOGIN, USER/PASS): inside TLS, or when the
// mode is "none" and the administrator chose plain text. "When offered" must not fall back to it,
// or anyone on the way who strips the upgrade gets the password.
bool PlainPasswordAllowed(TMvClientTlsMode mode, bool tlsActive);
// A SHA-256 fingerprint as 64 lower-case hex digits, from hex digits of either case with or without
// colons between the bytes; empty when the text is no such fingerprint.
std::string NormalizedFingerprint(std::string_view text);

// What a job works on: the client's settings as they were when the job started, with the TLS mode
// the stored byte stands for. Descendants add their own options in a derived structure.
struct TMvClientSettings : TMvClientCommonSettings {
    TMvClientSettings() = default;
    explicit TMvClientSettings(const TMvClientCommonSettings& settings) : TMvClientCommonSettings(settings) {
        TlsMode = ClientTlsModeOf(TlsMode);
    }
    virtual ~TMvClientSettings() = default;
};

struct TMvTlsSessionInfo;

// The client's side of a TLS handshake on a live connection, checked as the settings ask: the
// system's certificate authorities and the extra CA file, the pinned fingerprint, the host name.
// False with the reason in errorText when it fails.
bool StartClientTls(TMvConnection& connection, const TMvClientSettings& settings, int timeoutMs,
                    TMvTlsSessionInfo& info, std::string& errorText);

// One job: the connection, the bytes received and not yet returned, the session id.
class TMvClientThread : private IMvByteSource, public IMvLineTransport {
public:
    TMvClientThread(TMvTCPClient& client, std::string sessionId,
                    std::shared_ptr<const TMvClientSettings> settings);
    TMvClientThread(const TMvClientThread&) = delete;
    TMvClientThread& operator=(const TMvClientThread&) = delete;

    // The settings of the client's kind.
    template <class T>
    const T& SettingsAs() const {
        return static_cast<const T&>(*Settings);
    }

    // The next line without its CR LF (see TMvLineReader); an empty line at once when a stop was
    // requested. A line longer than MaxReplyLine comes back in pieces (LastLineCut tells).
    // Throws EMvException on time-out or a lost connection.
    std::string ReadLine() override;
    bool LastLineCut() const override { return FReader.LastLineCut(); }
    // Sends line and CR LF; logs maskedForLog instead of the line when it is given. A line that
    // begins with "PASS " is always logged as "PASS ********".
    void SendLine(std::string_view line, std::string_view maskedForLog = {}) override;
    // Sends a file unchanged, in blocks; stops with an error when a stop is requested.
    void SendFile(const std::string& path);
    void SendRaw(std::string_view data);

    // Receives one message body (up to the line ".") into writer and gives its header section (as
    // much of the message's start as a sane header section takes). Bare CR and LF are stored as
    // CR LF, so the stored transfer form has only CR LF lines (a line that begins after such a
    // break gets its leading period doubled). A message larger than the client's MaxMessageSize is
    // a failure (EMvPeerTooLong); the writer is left failed on any error.
    std::string ReceiveBody(TMvMessageWriter& writer);

    // Switches the connection to TLS as the settings ask (system CAs, the extra CA file, the
    // pinned fingerprint; SNI and the host name are Settings->Host). What the server sent before
    // the handshake is dropped unread: it cannot be told apart from an attacker's. Logs the
    // version and cipher; throws EMvTlsFailed saying why when the handshake or the check fails.
    void StartTls() override;
    bool TlsActive() const override { return FTlsActive; }

    bool StopRequested() const override;
    TMvConnection* Connection() { return FConnection.get(); }

    // The part of a job after connecting: the session on connection, then its end. The fuzzing
    // harnesses call it with a connection whose peer is their input.
    void RunConnected(std::unique_ptr<TMvConnection> connection);

    TMvTCPClient& Client;
    const std::string SessionId;
    const std::shared_ptr<const TMvClientSettings> Settings;
    bool LogLines = true;

private:
    friend class TMvTCPClient;
    void Run();
    // The reader's source: at most room bytes that arrive within the client's Timeout.
    size_t Receive(char* buffer, size_t room) override;
    void Connected(std::unique_ptr<TMvConnection> connection);
    void CloseConnection();

    std::unique_ptr<TMvConnection> FConnection;
    TMvLineReader FReader{*this};
    // UseDialUp as it was when the job started: the field may be set again while the job runs.
    bool FUseDialUp = false;
    bool FTlsActive = false;
};

// The persisted settings are the inherited TMvClientCommonSettings, described by each descendant.
class TMvTCPClient : public TMvComponent, public TMvClientCommonSettings {
public:
    TMvTCPClient();
    ~TMvTCPClient() override;
    TMvTCPClient(const TMvTCPClient&) = delete;
    TMvTCPClient& operator=(const TMvTCPClient&) = delete;

    // Reads the settings under the settings lock.
    void LoadFromStream(TMvStream& stream) override;
    // Starts a job unless one is running; returns at once. The job takes UseDialUp and a copy of
    // the settings as they are now.
    void Start() override;
    // Asks the running job to end; returns at once.
    void Stop() override;
    // Asks the job to end and waits until its thread has finished.
    void StopAndWait();
    // Waits until no job runs (tests, shutdown).
    void WaitIdle();
    bool IsBusy() const { return FBusy.load(); }
    // Ends the running job when its session has this id, as Stop does; false when none has.
    bool DisconnectSession(const std::string& sessionId);

    // Protocol slots.
    virtual int GetReplyCode(const std::string& line) const = 0;
    virtual void DoConnected(TMvClientThread& thread);
    virtual void DoDisconnected(TMvClientThread& thread);
    virtual void RunSession(TMvClientThread& thread) = 0;
    virtual void BeforeJob() {}
    virtual void AfterJob() {}

    // Reads a whole reply into ReplyLines and returns its first line. A reply with a line longer
    // than MaxReplyLine, more than MaxReplyLines lines or more than MaxReplyBytes in all raises
    // EMvPeerTooLong.
    std::string ReadReply(TMvClientThread& thread);
    // Raises EMvProtocolReplyError when code is not allowed (an empty list allows every code).
    void CheckReply(int code, std::initializer_list<int> allowed) const;
    // SendLine, ReadReply, CheckReply of the first line's code. The reply stays in ReplyLines.
    void Command(TMvClientThread& thread, std::string_view line, std::initializer_list<int> allowed,
                 std::string_view maskedForLog = {});

    bool UseDialUp = false;
    uint8_t LogSource = 0;
    std::string ClientName;
    // The largest message ReceiveBody takes; not persisted (tests lower it).
    int64_t MaxMessageSize = MaxReceivedMessage;
    // The lines of the last reply; used by the job thread only.
    std::vector<std::string> ReplyLines;

    // The job's connection made and ended.
    TMvObservers<TMvSessionEvent> SessionEvents;
    // The event of this job's session, as observers receive it.
    virtual TMvSessionEvent MakeSessionEvent(TMvSessionChange change, const TMvClientThread& thread) const;

    // How long a connect attempt may take; the connection's Timeout governs reads and writes.
    static int32_t ConnectTimeout(const TMvClientSettings& settings) { return settings.Timeout; }

protected:
    bool StopWasRequested() const { return FStopRequested.load(); }
    // A new copy of the settings of this kind of client; called under the settings lock.
    virtual std::shared_ptr<TMvClientSettings> MakeSettings() const;

private:
    friend class TMvClientThread;
    void RunJob(const std::string& sessionId, bool useDialUp,
                std::shared_ptr<const TMvClientSettings> settings);
    void JoinFinished();
    std::shared_ptr<const TMvClientSettings> TakeSettings() const;

    mutable std::shared_mutex FSettingsLock;

    std::atomic<bool> FBusy{false};
    std::atomic<bool> FStopRequested{false};
    std::mutex FJobLock; // guards FJob, FThread and the connection pointer below
    std::thread FThread;
    TMvClientThread* FJob = nullptr;
    std::condition_variable FIdle;
};

} // namespace mv
