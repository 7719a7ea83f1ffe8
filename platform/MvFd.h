// A file descriptor owned by one object, and the read/write loops every caller needs: EINTR and
// short transfers are handled here once. Nothing here throws; errors come back as errno codes.
#pragma once

#include <string>
#include <sys/types.h>

namespace mv {

// Owns a descriptor and closes it when it goes; moving hands the ownership on.
class TMvFd {
public:
    TMvFd() = default;
    explicit TMvFd(int fd) noexcept : FFd(fd) {}
    ~TMvFd() { Reset(); }
    TMvFd(const TMvFd&) = delete;
    TMvFd& operator=(const TMvFd&) = delete;
    TMvFd(TMvFd&& other) noexcept : FFd(other.Release()) {}
    TMvFd& operator=(TMvFd&& other) noexcept;

    int Get() const noexcept { return FFd; }
    bool IsOpen() const noexcept { return FFd >= 0; }
    // Gives the descriptor up without closing it.
    int Release() noexcept;
    // Closes the descriptor held (if any) and takes fd.
    void Reset(int fd = -1) noexcept;
    // Closes now and reports close's own result: delayed write errors show up only there.
    bool Close(int& error) noexcept;

private:
    int FFd = -1;
};

// One read() that is retried on EINTR: the count read, 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, char* buffer, size_t length);

// Fills buffer completely unless the file ends first: the count read, or -1 on an error.
ssize_t ReadFull(int fd, char* buffer, size_t length);

// Writes all of length bytes to fd, retrying short writes and EINTR.
bool WriteAll(int fd, const void* data, size_t length);

// Writes content into the new file fd, fsyncs and closes it: the content is on disk when this
// returns true. On failure errno is in error; the file itself is left for the caller to remove.
bool WriteSyncAndClose(TMvFd fd, const std::string& content, int& error);

} // namespace mv
