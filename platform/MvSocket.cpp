/*
 * Wraps IPv4 TCP sockets so that every wait has a bound. Each connection passes its bytes through
 * a replaceable transport object, which starts as plain send and recv, while Read and Write
 * surround each transport call with a poll() against a deadline. Connect resolves the host and
 * connects without blocking, so the wait can be sliced and cancelled, then puts the socket back
 * into blocking mode. The listener pairs its listening socket with a self-pipe, so Wake can end a
 * waiting Accept. It also keeps a spare descriptor that RefuseOne gives up to answer a client when
 * descriptors run out.
 */
#include "platform/MvSocket.h"

#include "platform/MvFd.h"
#include "platform/MvFiles.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mv {

namespace {

// Plain TCP transport. It retries only on EINTR and hands every other result, EAGAIN included,
// back to the connection's poll loop; with nothing buffered, HasPending and WaitFor keep their
// defaults.
class TPlainTransport final : public TMvTransport {
public:
    ssize_t Receive(int fd, char* buffer, size_t length) override {
        for (;;) {
            // No MSG_DONTWAIT here: Read calls this only after poll() reported the socket
            // readable, so recv returns at once with data, 0 or an error.
            ssize_t n = recv(fd, buffer, length, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }
    ssize_t Send(int fd, const char* data, size_t length) override {
        for (;;) {
            // MSG_DONTWAIT makes a full send buffer come back as EAGAIN, which Write turns into a
            // bounded poll even though the socket is blocking. MSG_NOSIGNAL turns a vanished peer
            // into EPIPE instead of SIGPIPE.
            ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }
};

// A negative timeout counts as 0 here; callers that mean "no limit" test timeoutMs < 0 themselves
// and do not use this deadline.
std::chrono::steady_clock::time_point DeadlineAfter(int timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

// Clamped at 0 so poll() never gets a negative value, which it would take as "wait forever".
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// poll() that survives EINTR and keeps the overall deadline.
int PollFor(int fd, short events, int timeoutMs) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        // Recomputed on each pass, so an EINTR retry waits only for what is left. For example,
        // timeoutMs 500 interrupted after 200 ms polls again for about 300 ms. A negative
        // timeoutMs stays -1, poll's endless wait.
        int wait =
            timeoutMs < 0
                ? -1
                : static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            deadline - std::chrono::steady_clock::now())
                                                            .count()));
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        // Returns -1 on error, 0 on time-out, otherwise the revents mask, so callers can test
        // POLLERR and POLLHUP. A positive poll result means revents is non-zero, so a ready
        // descriptor is never mistaken for a time-out.
        return r < 0 ? -1 : (r == 0 ? 0 : p.revents);
    }
}

// A peer that vanished without a word (power cut, a dropped dial-up line) is noticed after about
// ten minutes instead of holding its session and descriptor until the idle time-out, or forever
// where that is off.
void EnableKeepAlive(int fd) {
    // Probing starts after 300 idle seconds and sends up to 5 probes 60 s apart: 300 + 5 × 60 =
    // 600 s, the ten minutes named above.
    constexpr int IdleSeconds = 300, IntervalSeconds = 60, Probes = 5;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &IdleSeconds, sizeof IdleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &IntervalSeconds, sizeof IntervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &Probes, sizeof Probes);
}

// Host byte order puts the first octet in the highest byte, the form RemoteAddress and
// LocalAddress return.
uint32_t AddressOf(const sockaddr_in& address) {
    return ntohl(address.sin_addr.s_addr);
}

} // namespace

// Compares the top bits against each range. 127/8 and 10/8 use the first octet; 172.16/12 uses the
// top 12 bits (172 << 4 | 1 = 2753, covering 172.16 to 172.31); 192.168/16 and 169.254/16 use the
// top 16 bits. Expects the host-order form that RemoteAddress gives.
bool IsPrivateAddress(uint32_t a) {
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) ||
           (a >> 16) == (192u << 8 | 168) || (a >> 16) == (169u << 8 | 254);
}

// Takes ownership of fd, which the destructor closes, and starts with plain TCP. The addresses
// stay 0 when the socket is not IPv4 or a lookup fails. TCP_NODELAY sends small protocol replies
// at once instead of holding them back under Nagle's algorithm.
TMvConnection::TMvConnection(int fd) : FFd(fd), FTransport(std::make_unique<TPlainTransport>()) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET) {
        FRemote = AddressOf(address);
        FRemotePort = ntohs(address.sin_port);
    }
    // getpeername set length to what it wrote, so it is reset before the same buffer is used
    // again.
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET)
        FLocal = AddressOf(address);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EnableKeepAlive(fd);
}

TMvConnection::~TMvConnection() {
    // The transport may still say goodbye (TLS close_notify) on the socket, so it goes first.
    FTransport.reset();
    if (FFd >= 0)
        close(FFd);
}

// A dotted address is used as given; anything else goes through getaddrinfo, limited to IPv4, and
// the first result is taken. The socket is non-blocking so connect returns EINPROGRESS and the
// wait can be sliced and cancelled. TMvFd closes it on every early return until Release hands it
// over.
std::unique_ptr<TMvConnection> TMvConnection::Connect(const std::string& host, int port, int timeoutMs,
                                                      std::string& errorText,
                                                      const std::atomic<bool>* cancel) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
        if (rc != 0 || result == nullptr) {
            // Name lookup failures have their own codes, so gai_strerror gives the text, not
            // errno.
            errorText = gai_strerror(rc);
            return nullptr;
        }
        address.sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
        freeaddrinfo(result);
    }
    TMvFd socketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = socketFd.Get();
    if (fd < 0) {
        errorText = SystemErrorText(errno);
        return nullptr;
    }
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) {
        errorText = SystemErrorText(errno);
        return nullptr;
    }
    if (rc != 0) {
        // Wait in short slices so that a cancel request is noticed soon.
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        int ready = 0;
        for (;;) {
            if (cancel != nullptr && cancel->load()) {
                errorText = SystemErrorText(ECANCELED);
                return nullptr;
            }
            // Each poll lasts at most 100 ms, or whatever is left of timeoutMs when that is less.
            // For example, timeoutMs 250 polls for 100, 100, then about 50 ms. A negative
            // timeoutMs keeps polling in 100 ms slices until the connection is made, fails or is
            // cancelled.
            int slice = 100;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                // The deadline passed with ready still 0, which becomes ETIMEDOUT below; timeoutMs
                // 0 ends here on the first pass.
                if (left <= 0)
                    break;
                slice = static_cast<int>(std::min<int64_t>(left, 100));
            }
            ready = PollFor(fd, POLLOUT, slice);
            if (ready != 0)
                break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Writability only means the attempt ended. SO_ERROR then tells whether it succeeded (0)
        // or failed, for example with ECONNREFUSED.
        if (ready <= 0)
            error = ready == 0 ? ETIMEDOUT : errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            errorText = SystemErrorText(error);
            return nullptr;
        }
    }
    // Back to blocking mode: waits are bounded by poll() before every read and write.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Release stops TMvFd from closing the descriptor that the connection now owns.
    return std::make_unique<TMvConnection>(socketFd.Release());
}

// Returns Closed at once after Shutdown. The poll is skipped while the transport holds decrypted
// bytes, which the socket cannot show. On EAGAIN it loops with the events the transport asks for
// against the same deadline, so retries do not stretch the time-out: with timeoutMs 1000, an
// EAGAIN at 400 ms leaves about 600 ms.
TMvReadStatus TMvConnection::Read(char* buffer, size_t length, int timeoutMs, size_t& received) {
    received = 0;
    if (FShutdown.load())
        return TMvReadStatus::Closed;
    const auto deadline = DeadlineAfter(timeoutMs);
    short events = POLLIN;
    for (;;) {
        if (!FTransport->HasPending()) {
            // Any non-zero revents, POLLHUP or POLLERR included, falls through to Receive, which
            // reports the close (0) or the error (-1).
            int ready = PollFor(FFd, events, timeoutMs < 0 ? -1 : MillisecondsUntil(deadline));
            if (ready == 0)
                return TMvReadStatus::TimedOut;
            if (ready < 0)
                return TMvReadStatus::Failed;
        }
        ssize_t n = FTransport->Receive(FFd, buffer, length);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Part of a TLS record, or the transport has to send first: wait again, same deadline.
            events = FTransport->WaitFor(POLLIN);
            continue;
        }
        if (n == 0)
            return TMvReadStatus::Closed;
        if (n < 0)
            return TMvReadStatus::Failed;
        received = static_cast<size_t>(n);
        return TMvReadStatus::Data;
    }
}

// Loops until all length bytes are sent, and a partial send moves data forward. Each EAGAIN gets a
// fresh poll of up to timeoutMs, so a slow peer can take longer than timeoutMs in total. Any
// failure sets FWriteFailed, so no later call writes after a message that may have been cut short.
bool TMvConnection::Write(const char* data, size_t length, int timeoutMs) {
    if (FWriteFailed || FShutdown.load())
        return false;
    while (length > 0) {
        ssize_t n = FTransport->Send(FFd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = PollFor(FFd, FTransport->WaitFor(POLLOUT), timeoutMs);
            // A socket that is writable but also reports an error or hang-up counts as a failure
            // rather than another try.
            if (ready > 0 && !(ready & (POLLERR | POLLHUP | POLLNVAL)))
                continue;
        }
        FWriteFailed = true;
        return false;
    }
    return true;
}

// Assigning destroys the old transport, which lets a TLS transport send its close_notify. The
// socket stays open for plain use.
void TMvConnection::CloseTransport() {
    FTransport = std::make_unique<TPlainTransport>();
}

// The flag makes later Read and Write calls fail at once. shutdown(SHUT_RDWR) wakes a thread
// already blocked in poll or recv on this socket. The descriptor itself stays open until the
// destructor.
void TMvConnection::Shutdown() {
    FShutdown.store(true);
    shutdown(FFd, SHUT_RDWR);
}

// FShutdown stays false, so Read goes on and sees recv return 0 (Closed), while Write still sends.
void TMvConnection::ShutdownRead() {
    shutdown(FFd, SHUT_RD);
}

// ---- listener ----

TMvListener::~TMvListener() {
    Close();
}

// Closes any earlier socket first. SO_REUSEADDR lets a restart bind the port while old connections
// linger in TIME_WAIT. The socket is stored in FFd only after every step succeeded; an earlier
// failure closes it through TMvFd.
bool TMvListener::Open(int port, std::string& errorText) {
    Close();
    TMvFd socketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socketFd.Get();
    if (fd < 0) {
        errorText = SystemErrorText(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        errorText = SystemErrorText(errno);
        return false;
    }
    socklen_t length = sizeof address;
    // Reads back the port the kernel picked, which is needed when port is 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    FBoundPort = ntohs(address.sin_port);
    int pipeFds[2];
    // Non-blocking, so Wake never blocks on a full pipe and Accept's drain loop ends once the pipe
    // is empty.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        errorText = SystemErrorText(errno);
        return false;
    }
    FWakeRead = pipeFds[0];
    FWakeWrite = pipeFds[1];
    FFd = socketFd.Release();
    // Takes one spare descriptor for RefuseOne; if open fails, the listener works without it.
    OpenReserve();
    return true;
}

void TMvListener::OpenReserve() {
    // Does nothing while a reserve is already held.
    if (FReserve < 0)
        FReserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Closing the reserve frees one descriptor so accept4 can succeed even at EMFILE. The client
// socket is non-blocking, so sending the reply never stalls this thread; whatever does not fit
// into the socket buffer is dropped. SHUT_WR sends end-of-stream after the reply, and the reserve
// is taken back whether or not a client came.
bool TMvListener::RefuseOne(std::string_view reply) {
    if (FReserve >= 0) {
        close(FReserve);
        FReserve = -1;
    }
    int client = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
        [[maybe_unused]] ssize_t n = send(client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(client, SHUT_WR);
        close(client);
    }
    OpenReserve();
    return client >= 0;
}

// Sets each descriptor to -1, so a second Close, such as Open followed by the destructor, never
// closes a number twice.
void TMvListener::Close() {
    for (int* fd : {&FFd, &FWakeRead, &FWakeWrite, &FReserve}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// One byte makes the pipe's read end readable for Accept's poll. If the pipe is full the write
// fails, which changes nothing, because bytes are already waiting.
void TMvListener::Wake() {
    if (FWakeWrite >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = write(FWakeWrite, &byte, 1);
    }
}

// Returns nullptr with errorCode 0 on time-out, on a poll failure, on a wake, or when the socket
// shows no POLLIN; errorCode is set only when accept4 fails. A wake is served before a waiting
// connection, which stays queued for the next call. A negative timeoutMs waits without limit, as
// poll does.
std::unique_ptr<TMvConnection> TMvListener::Accept(int timeoutMs, int& errorCode) {
    errorCode = 0;
    pollfd fds[2] = {{FFd, POLLIN, 0}, {FWakeRead, POLLIN, 0}};
    int r = poll(fds, 2, timeoutMs);
    if (r <= 0)
        return nullptr;
    if (fds[1].revents & POLLIN) {
        char drain[64];
        // Drains every queued wake byte so the next Accept does not return at once for an old
        // Wake.
        while (read(FWakeRead, drain, sizeof drain) > 0) {
        }
        return nullptr;
    }
    if (!(fds[0].revents & POLLIN))
        return nullptr;
    // No SOCK_NONBLOCK: TMvConnection expects a blocking socket, and poll bounds its reads and
    // writes.
    int client = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        errorCode = errno;
        return nullptr;
    }
    return std::make_unique<TMvConnection>(client);
}

} // namespace mv
