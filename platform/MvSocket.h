// TCP over IPv4 with every wait bounded: the one place where the servers and clients read and
// write the network. A connection's bytes go through a transport, so a live connection can later
// be switched to TLS without the protocol code noticing.
//
// A connection is used by one session thread; Shutdown may be called from any other thread to
// wake that session's blocked read or write (the session then sees a lost connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mv {

// What a connection's bytes go through: plain TCP, or TLS (platform/MvTls.h).
class TMvTransport {
public:
    virtual ~TMvTransport() = default;
    // Bytes read (>0), 0 when the peer closed, -1 on an error; errno EAGAIN when it has to wait
    // (see WaitFor) and be called again. Called when the socket is readable or HasPending.
    virtual ssize_t Receive(int fd, char* buffer, size_t length) = 0;
    // Bytes written (>0), -1 on an error; errno EAGAIN when it has to wait and be called again
    // with the same data.
    virtual ssize_t Send(int fd, const char* data, size_t length) = 0;
    // Whether bytes are already buffered inside the transport (TLS records), so no wait is needed.
    virtual bool HasPending() const { return false; }
    // The poll() events the last Receive or Send that ended in EAGAIN waits for; usual is POLLIN
    // for Receive, POLLOUT for Send. TLS may have to write while reading or the other way round.
    virtual short WaitFor(short usual) const { return usual; }
};

enum class TMvReadStatus { Data, Closed, TimedOut, Failed };

class TMvConnection {
public:
    explicit TMvConnection(int fd);
    ~TMvConnection();
    TMvConnection(const TMvConnection&) = delete;
    TMvConnection& operator=(const TMvConnection&) = delete;

    // Connects to host (dotted IPv4 or a name) and port within timeoutMs; nullptr with errno-style
    // error text in errorText when that fails.
    // A cancel flag that turns true ends the attempt within about 100 ms.
    static std::unique_ptr<TMvConnection> Connect(const std::string& host, int port, int timeoutMs,
                                                  std::string& errorText,
                                                  const std::atomic<bool>* cancel = nullptr);

    // Waits at most timeoutMs (negative: without limit) for data, then reads what is there.
    TMvReadStatus Read(char* buffer, size_t length, int timeoutMs, size_t& received);
    // Writes everything; each wait for the socket is bounded by timeoutMs. False when it failed or
    // timed out; after that the connection is not written to again.
    bool Write(const char* data, size_t length, int timeoutMs);
    bool Write(std::string_view data, int timeoutMs) { return Write(data.data(), data.size(), timeoutMs); }

    // Wakes a blocked Read or Write from another thread and closes both directions.
    void Shutdown();
    // Wakes a blocked Read from another thread (it sees the connection closed) and leaves the
    // sending direction open, so the reader can still say goodbye.
    void ShutdownRead();
    bool IsShutDown() const { return FShutdown.load(); }

    // A transport that may get only part of what it needs from a readable socket (TLS records)
    // must read without blocking (MSG_DONTWAIT) and say EAGAIN; the socket itself stays blocking.
    void SetTransport(std::unique_ptr<TMvTransport> transport) { FTransport = std::move(transport); }
    // Lets the transport say goodbye (TLS close_notify) and goes back to plain TCP. Only from the
    // thread that reads and writes the connection; before Shutdown, which would cut the goodbye.
    void CloseTransport();
    int Handle() const { return FFd; }
    // Addresses as 32-bit numbers, first octet in the highest byte.
    uint32_t RemoteAddress() const { return FRemote; }
    uint32_t LocalAddress() const { return FLocal; }
    int RemotePort() const { return FRemotePort; }

private:
    int FFd;
    std::unique_ptr<TMvTransport> FTransport;
    uint32_t FRemote = 0, FLocal = 0;
    int FRemotePort = 0;
    std::atomic<bool> FShutdown{false};
    bool FWriteFailed = false;
};

// A listening socket on all local IPv4 addresses.
class TMvListener {
public:
    TMvListener() = default;
    ~TMvListener();
    TMvListener(const TMvListener&) = delete;
    TMvListener& operator=(const TMvListener&) = delete;

    // Port 0 picks a free port (tests); BoundPort tells which.
    bool Open(int port, std::string& errorText);
    void Close();
    bool IsOpen() const { return FFd >= 0; }
    int BoundPort() const { return FBoundPort; }

    // Waits at most timeoutMs for a connection or for Wake. nullptr when none came; errorCode is
    // set for accept failures (EMFILE and the like) so the caller can back off.
    std::unique_ptr<TMvConnection> Accept(int timeoutMs, int& errorCode);
    // Makes a waiting Accept return at once. Safe from any thread.
    void Wake();
    // Out of descriptors: gives up the reserve descriptor for a moment to take one waiting
    // connection, send it reply and close it, so the client hears why instead of hanging in the
    // queue. False when no connection could be taken even so.
    bool RefuseOne(std::string_view reply);

private:
    void OpenReserve();

    int FFd = -1;
    int FWakeRead = -1, FWakeWrite = -1;
    int FReserve = -1;
    int FBoundPort = 0;
};

// Whether an IPv4 address is loopback, private or link-local (the office's own network).
bool IsPrivateAddress(uint32_t address);

} // namespace mv
