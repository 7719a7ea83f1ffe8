// The POP3 server: mail clients log in with USER/PASS or APOP against the local accounts and read
// and empty their mailbox; STLS or the implicit-TLS port protects the session. A logged-in session holds the
// mailbox's lock until it ends, whichever way; messages marked with DELE are removed only by QUIT, so a lost
// connection deletes nothing.
//
// Message files already hold the transmission form (CR LF line ends, leading periods doubled), so
// RETR sends them byte for byte and only adds the terminating ".".
#pragma once

#include "model/MvAccounts.h"
#include "net/server/MvTCPServer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mv {

// The POP3 settings a session keeps from its start (see TMvServerSnapshot).
struct TMvPOP3ServerSnapshot : TMvServerSnapshot, TMvPOP3ServerOptions {};

class TMvPOP3ServerThread : public TMvServerThread {
public:
    using TMvServerThread::TMvServerThread;

    // The greeting's timestamp, the APOP challenge of this session.
    std::string Timestamp;
    // The logged-in account, held so that its mailbox outlives a replaced account list.
    std::shared_ptr<TMvAccount> Account;
    // The account's mailbox while this session holds its lock; null otherwise.
    TMvMailbox* Mailbox = nullptr;

    // Lets go of the mailbox lock, once; marked messages stay.
    void ReleaseMailbox();
};

// The persisted settings are TMvPOP3ServerSettings: the shared ones and TMvPOP3ServerOptions.
class TMvPOP3Server : public TMvTCPServer, public TMvPOP3ServerOptions {
public:
    TMvPOP3Server();
    ~TMvPOP3Server() override;

    void Describe(TMvFiler& filer) override;
    // The persisted settings as they now stand, as one struct.
    TMvPOP3ServerSettings Settings() const;
    void ClientConnected(TMvServerThread& thread) override;
    void ClientDisconnected(TMvServerThread& thread) override;

protected:
    std::shared_ptr<TMvServerSnapshot> MakeSettings() const override;
    std::unique_ptr<TMvServerThread> CreateSession(std::unique_ptr<TMvConnection> connection) override;

private:
    using THandler = void (TMvPOP3Server::*)(TMvPOP3ServerThread&);
    void Add(const char* keyword, uint8_t states, THandler handler, int minArgs);

    void DoUser(TMvPOP3ServerThread& thread);
    void DoPass(TMvPOP3ServerThread& thread);
    void DoApop(TMvPOP3ServerThread& thread);
    void DoQuit(TMvPOP3ServerThread& thread);
    void DoStat(TMvPOP3ServerThread& thread);
    void DoList(TMvPOP3ServerThread& thread);
    void DoRetr(TMvPOP3ServerThread& thread);
    void DoDele(TMvPOP3ServerThread& thread);
    void DoNoop(TMvPOP3ServerThread& thread);
    void DoRset(TMvPOP3ServerThread& thread);
    void DoTop(TMvPOP3ServerThread& thread);
    void DoUidl(TMvPOP3ServerThread& thread);
    void DoCapa(TMvPOP3ServerThread& thread);
    void DoStls(TMvPOP3ServerThread& thread);

    void Login(TMvPOP3ServerThread& thread, bool credentialsOk);
    // The index of the message the first argument names, or nothing after the error reply.
    std::optional<size_t> SelectMessage(TMvPOP3ServerThread& thread, bool deleting);
    std::string MessagePath(const TMvPOP3ServerThread& thread, size_t index) const;
};

// The program's POP3 server; the application object creates it.
extern TMvPOP3Server* POP3Server;

} // namespace mv
