/*
 * Sends one datagram carrying state to the Unix socket named in NOTIFY_SOCKET and returns true
 * only when the whole text went out. A name that starts with '@' becomes an abstract address by
 * putting NUL in its first byte. Each call uses a fresh socket that TMvFd closes, so calls share
 * no state.
 */
#include "platform/MvSystemd.h"

#include "platform/MvFd.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mv {

bool NotifySystemd(const std::string& state) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || (socketPath[0] != '/' && socketPath[0] != '@'))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    if (length >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0'; // abstract socket namespace
    // Never block the daemon on a manager that does not read its socket.
    TMvFd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socketFd.IsOpen())
        return false;
    // The length counts the path bytes only, with no terminating NUL, which an abstract name must
    // not include.
    socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    bool sent =
        sendto(socketFd.Get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&address), addressLength) == static_cast<ssize_t>(state.size());
    return sent;
}

} // namespace mv
