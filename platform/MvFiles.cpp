#include "platform/MvFiles.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

bool ReadFileInBlocks(const std::string& path, size_t blockSize,
                      const std::function<bool(std::string_view block)>& block, int& error) {
    TMvFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) {
        error = errno;
        return false;
    }
    // Not zero-filled: only what read fills is looked at.
    auto buffer = std::make_unique_for_overwrite<char[]>(blockSize);
    for (;;) {
        const ssize_t n = ReadSome(file.Get(), buffer.get(), blockSize);
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0 || !block(std::string_view(buffer.get(), static_cast<size_t>(n))))
            return true;
    }
}

bool ReadWholeFile(const std::string& path, std::string& content, int& error) {
    content.clear();
    return ReadFileInBlocks(
        path, 65536,
        [&content](std::string_view block) {
            content.append(block);
            return true;
        },
        error);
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
int64_t FileSize(const TMvFd& file) {
    struct stat st {};
    return fstat(file.Get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
} // namespace

bool SameFileContent(const std::string& a, const std::string& b) {
    TMvFd first(open(a.c_str(), O_RDONLY | O_CLOEXEC)), second(open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (!first.IsOpen() || !second.IsOpen() || FileSize(first) < 0 || FileSize(first) != FileSize(second))
        return false;
    constexpr size_t BlockSize = 64 * 1024;
    std::string one(BlockSize, '\0'), two(BlockSize, '\0');
    for (;;) {
        const ssize_t n = ReadFull(first.Get(), one.data(), BlockSize);
        const ssize_t m = ReadFull(second.Get(), two.data(), BlockSize);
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
    int error = 0;
    {
        TMvFd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.IsOpen() || fsync(dir.Get()) != 0)
            error = errno;
    }
    errno = error; // the close must not hide why the flush failed
    return error == 0;
}

void FlushFolderIfAble(const std::string& folder) {
    if (!SyncFolder(folder))
        return; // said in the declaration: a failure changes nothing for the caller
}

namespace {
// Group flush of one folder. The flushes are numbered; a caller needs the first one that starts
// after it arrived, runs it itself when none is running, or waits for the one running to end and
// then for the next.
class TFolderFlusher {
public:
    bool Sync(const std::string& folder) {
        std::unique_lock lock(FLock);
        const uint64_t needed = FStarted + 1;
        while (FFinished < needed) {
            if (FRunning) {
                FDone.wait(lock);
                continue;
            }
            FRunning = true;
            const uint64_t mine = ++FStarted;
            lock.unlock();
            const bool ok = SyncFolder(folder);
            const int error = errno;
            lock.lock();
            FRunning = false;
            FFinished = mine;
            if (!ok) {
                FLastFailed = mine;
                FLastError = error;
            }
            FDone.notify_all();
        }
        if (FLastFailed < needed)
            return true;
        errno = FLastError; // the waiters learn why, not only the thread that ran the flush
        return false;
    }

    // Taken around the creations and renames in the folder, see FolderEntryLock.
    std::mutex EntryLock;

private:
    std::mutex FLock;
    std::condition_variable FDone;
    bool FRunning = false;
    uint64_t FStarted = 0, FFinished = 0, FLastFailed = 0;
    int FLastError = 0;
};

// One flusher per folder name, kept for the life of the process (a program writes a few folders).
TFolderFlusher& FlusherOf(const std::string& folder) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<TFolderFlusher>> flushers;
    std::lock_guard guard(lock);
    auto& flusher = flushers[folder];
    if (!flusher)
        flusher = std::make_unique<TFolderFlusher>();
    return *flusher;
}
} // namespace

bool SyncFolderShared(const std::string& folder) {
    return FlusherOf(folder).Sync(folder);
}

std::mutex& FolderEntryLock(const std::string& folder) {
    return FlusherOf(folder).EntryLock;
}

TMvFd CreateUniqueFile(const std::string& prefix, const std::string& suffix, unsigned mode, std::string& name,
                       int& error) {
    name = prefix + "XXXXXX" + suffix;
    TMvFd file(mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!file.IsOpen()) {
        error = errno;
        name.clear();
        return file;
    }
    fchmod(file.Get(), mode); // mkostemps makes 0600, and the umask must not change the caller's mode
    return file;
}

TMvFd ReplacementTemporary(const std::string& path, unsigned mode, std::string& name, int& error) {
    return CreateUniqueFile(path + ".", ".~tmp", mode, name, error);
}

bool ReplaceFileDurably(const std::string& path, const std::string& content, unsigned mode, int& error) {
    std::string temp;
    TMvFd file = ReplacementTemporary(path, mode, temp, error);
    if (!file.IsOpen())
        return false;
    bool ok = WriteSyncAndClose(std::move(file), content, error);
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    if (!SyncFolder(FolderOf(path))) {
        error = errno;
        return false;
    }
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
