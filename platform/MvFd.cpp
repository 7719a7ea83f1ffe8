/*
 * Keeps a descriptor under one owner and loops reads and writes over EINTR and short counts.
 * Ownership moves through Release, which empties the holder, and Reset, which closes the old
 * descriptor first; WriteSyncAndClose takes the owner by value and closes it on every path.
 */
#include "platform/MvFd.h"

#include <cerrno>
#include <unistd.h>

namespace mv {

TMvFd& TMvFd::operator=(TMvFd&& other) noexcept {
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int TMvFd::Release() noexcept {
    int fd = FFd;
    FFd = -1;
    return fd;
}

void TMvFd::Reset(int fd) noexcept {
    if (FFd >= 0)
        close(FFd);
    FFd = fd;
}

bool TMvFd::Close(int& error) noexcept {
    if (FFd < 0)
        return true;
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    bool ok = close(Release()) == 0;
    if (!ok)
        error = errno;
    return ok;
}

ssize_t ReadSome(int fd, char* buffer, size_t length) {
    for (;;) {
        ssize_t n = read(fd, buffer, length);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

ssize_t ReadFull(int fd, char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        // A short file ends the loop early: asking for 10 bytes of a 4-byte file reads 4, then 0,
        // and returns 4.
        ssize_t n = ReadSome(fd, buffer + done, length - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = write(fd, p, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool WriteSyncAndClose(TMvFd fd, const std::string& content, int& error) {
    bool ok = WriteAll(fd.Get(), content.data(), content.size()) && fsync(fd.Get()) == 0;
    if (!ok)
        error = errno;
    int closeError = 0;
    // The close runs even after a failed write or fsync; its own error only counts when those
    // succeeded.
    if (!fd.Close(closeError) && ok) {
        error = closeError;
        ok = false;
    }
    return ok;
}

} // namespace mv
