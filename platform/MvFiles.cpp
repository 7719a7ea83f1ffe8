#include "platform/MvFiles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {

std::string SystemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string ExecutableFolder() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return "./";
    std::string path(buffer, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

bool ReadWholeFile(const std::string& path, std::string& content, int& error) {
    content.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool LinkNoReplace(const std::string& from, const std::string& to, int& error) {
    if (link(from.c_str(), to.c_str()) != 0) {
        error = errno;
        return false;
    }
    // The file is in place under its new name; an old name that stays behind is a stale temporary.
    unlink(from.c_str());
    return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, int& error) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
        return LinkNoReplace(from, to, error);
    return false;
}

namespace {
class TReadOnlyFile {
public:
    explicit TReadOnlyFile(const std::string& path) : FFile(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~TReadOnlyFile() {
        if (FFile >= 0)
            close(FFile);
    }
    TReadOnlyFile(const TReadOnlyFile&) = delete;
    TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

    int Handle() const { return FFile; }
    bool IsOpen() const { return FFile >= 0; }
    int64_t Size() const {
        struct stat st {};
        return fstat(FFile, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    // Fills buffer completely unless the file ends first; the count read, or -1 on an error.
    ssize_t ReadFull(char* buffer, size_t length) const {
        size_t done = 0;
        while (done < length) {
            ssize_t n = read(FFile, buffer + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

private:
    int FFile;
};
} // namespace

bool SameFileContent(const std::string& a, const std::string& b) {
    TReadOnlyFile first(a), second(b);
    if (!first.IsOpen() || !second.IsOpen() || first.Size() < 0 || first.Size() != second.Size())
        return false;
    constexpr size_t BlockSize = 64 * 1024;
    std::string one(BlockSize, '\0'), two(BlockSize, '\0');
    for (;;) {
        const ssize_t n = first.ReadFull(one.data(), BlockSize);
        const ssize_t m = second.ReadFull(two.data(), BlockSize);
        if (n < 0 || n != m || one.compare(0, static_cast<size_t>(n), two, 0, static_cast<size_t>(m)) != 0)
            return false;
        if (static_cast<size_t>(n) < BlockSize)
            return true;
    }
}

static std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool SyncFolder(const std::string& folder) {
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool ReplaceFileDurably(const std::string& path, const std::string& content, unsigned mode, int& error) {
    std::string temp = path + ".~tmp";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = errno;
        return false;
    }
    fchmod(fd, mode); // the umask must not widen or narrow what the caller asked for
    bool ok = WriteAll(fd, content.data(), content.size()) && fsync(fd) == 0;
    if (!ok)
        error = errno;
    if (close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    SyncFolder(FolderOf(path));
    return true;
}

std::vector<TMvDirEntry> ListFiles(const std::string& folder, const std::string& suffix) {
    std::vector<TMvDirEntry> entries;
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return entries;
    int dirFd = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat st {};
        if (fstatat(dirFd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        entries.push_back({std::move(name), static_cast<int64_t>(st.st_size), st.st_mtime});
    }
    closedir(dir);
    return entries;
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + ext;
    return path.substr(0, dot) + ext;
}

} // namespace mv
