// The ESMTP server: takes mail from the office's clients and from other servers and puts every
// accepted message with its envelope into the inbound spool, where the router picks it up.
//
// Beyond address syntax it decides a few things itself: a recipient outside the local domain is
// accepted only from an authenticated session or from a client on the office's own network, so
// the server is never an open relay; a local recipient that could not be delivered to anyone is
// refused at once; and messages, recipients and the spool's free space have limits. Message data is stored
// byte for byte as received; data with a bare CR or LF is refused, so that no other server can read a
// different end of data into it.
#pragma once

#include "net/server/MvTCPServer.h"
#include "platform/MvSocket.h"
#include "platform/MvTime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mv {

class TMvMessageWriter;

// The SMTP settings a session keeps from its start (see TMvServerSnapshot).
struct TMvSMTPServerSnapshot : TMvServerSnapshot, TMvSMTPServerOptions {};

class TMvSMTPServerThread : public TMvServerThread {
public:
    using TMvServerThread::TMvServerThread;

    // Outcome of the session's last completed authentication.
    bool Authenticated = false;
    std::string HeloName;
    // Envelope of the current transaction, without angle brackets.
    std::string Sender;
    std::vector<std::string> Recipients;
};

// The persisted settings are TMvSMTPServerSettings: the shared ones and TMvSMTPServerOptions.
class TMvSMTPServer : public TMvTCPServer, public TMvSMTPServerOptions {
public:
    TMvSMTPServer();
    ~TMvSMTPServer() override;

    void Describe(TMvFiler& filer) override;
    // The persisted settings as they now stand, as one struct.
    TMvSMTPServerSettings Settings() const;
    void ClientConnected(TMvServerThread& thread) override;
    void ClientDisconnected(TMvServerThread& thread) override;

    // The trace header line put in front of every stored message, without its CR LF.
    static std::string MakeReceivedLine(const std::string& heloName, uint32_t clientIp,
                                        const std::string& domain, uint32_t localIp,
                                        const TMvLocalTime& time);

    // Whether a client may relay without authenticating: the office's own network by default.
    // Set before Start; tests replace it to play an outside client over loopback.
    std::function<bool(uint32_t remoteIp)> IsTrustedClient = IsPrivateAddress;

protected:
    std::shared_ptr<TMvServerSnapshot> MakeSettings() const override;
    std::unique_ptr<TMvServerThread> CreateSession(std::unique_ptr<TMvConnection> connection) override;

private:
    // Whether a spool without room was already logged (once until room is back).
    std::atomic<bool> FShortOfSpace{false};

    enum class TAuthOutcome { Aborted, Failed, Checked };
    enum class TDataOutcome { Complete, BareLineEnd, WriteFailed, TooBig };

    void Helo(TMvSMTPServerThread& thread, bool extended);
    void Mail(TMvSMTPServerThread& thread);
    void Rcpt(TMvSMTPServerThread& thread);
    void Data(TMvSMTPServerThread& thread);
    void Rset(TMvSMTPServerThread& thread);
    void Auth(TMvSMTPServerThread& thread);
    void StartTlsCommand(TMvSMTPServerThread& thread);

    TAuthOutcome AuthPlain(TMvSMTPServerThread& thread, const std::optional<std::string>& initial);
    TAuthOutcome AuthLogin(TMvSMTPServerThread& thread, const std::optional<std::string>& initial);
    TAuthOutcome AuthCramMD5Exchange(TMvSMTPServerThread& thread, const std::optional<std::string>& initial);
    // Sends a 334 prompt and reads the answer; masked answers never reach the log in clear.
    std::string Prompt(TMvSMTPServerThread& thread, const std::string& text, bool masked);

    // Reads message data up to CR LF "." CR LF through the session's reader and writes it while
    // writing holds. Reads to the end even after a failed write or past maxSize (0: no limit), so
    // the dialogue stays in step.
    TDataOutcome ReceiveData(TMvSMTPServerThread& thread, TMvMessageWriter& writer, bool writing,
                             uint64_t maxSize);
    // Whether the inbound spool's file system has room above the floor; logs the first refusal.
    bool HasStorageRoom(TMvSMTPServerThread& thread);
};

// The program's SMTP server; the application sets it.
extern TMvSMTPServer* SMTPServer;

} // namespace mv
