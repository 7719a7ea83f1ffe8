/*
 * Holds an exclusive flock on a lock file through a TMvFd, and replaces files through a temporary
 * written beside them. Acquire and TryAcquire go through Lock, which opens with Open and then
 * calls flock; WriteProcessId needs that file still open. ReplaceFileKeepingBackup writes the
 * temporary, keeps the old file through KeepFileCopy, renames, then flushes the folder.
 */
#include "platform/MvFileLock.h"

#include "platform/MvFd.h"
#include "platform/MvFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace mv {

bool TMvFileLock::Open(const std::string& path, int& error) {
    Release();
    FFile.Reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!FFile.IsOpen() && errno == EACCES)
        FFile.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!FFile.IsOpen()) {
        error = errno;
        return false;
    }
    return true;
}

bool TMvFileLock::Acquire(const std::string& path, int& error) {
    return Lock(path, LOCK_EX, error);
}

bool TMvFileLock::TryAcquire(const std::string& path, int& error) {
    return Lock(path, LOCK_EX | LOCK_NB, error);
}

bool TMvFileLock::Lock(const std::string& path, int operation, int& error) {
    if (!Open(path, error))
        return false;
    while (flock(FFile.Get(), operation) != 0) {
        if (errno == EINTR)
            continue;
        error = errno;
        // A failed flock also closes the file, so Held turns false; with LOCK_NB a lock held
        // elsewhere ends here with EWOULDBLOCK.
        Release();
        return false;
    }
    return true;
}

void TMvFileLock::Release() {
    FFile.Reset();
}

bool TMvFileLock::WriteProcessId(pid_t pid) {
    if (!FFile.IsOpen())
        return false;
    std::string text = std::to_string(pid) + "\n";
    // Written over the old text before cutting it: on a full disk the old page is reused.
    if (pwrite(FFile.Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return false;
    // Cutting to the new length drops the tail of a longer old id: "12345\n" overwritten by
    // "987\n" reads "987\n5\n" until the truncate to 4 bytes.
    return ftruncate(FFile.Get(), static_cast<off_t>(text.size())) == 0;
}

pid_t ReadLockOwner(const std::string& path) {
    std::string content;
    int error = 0;
    if (!ReadWholeFile(path, content, error))
        return 0;
    long value = 0;
    // Only the leading digits count: "4321\n" gives 4321, while an empty file or one starting with
    // any other character gives 0.
    for (char c : content) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        // Anything above 2^30 is taken as no owner.
        if (value > 1 << 30)
            return 0;
    }
    return static_cast<pid_t>(value);
}

namespace {

std::string FolderOfPath(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Writes content into a new unique file beside target and flushes it; the name comes back.
bool WriteUniqueFile(const std::string& target, const std::string& content, unsigned mode, std::string& name,
                     int& error) {
    TMvFd file = CreateUniqueFile(TemporaryPrefix(target), "", mode, name, error);
    if (!file.IsOpen())
        return false;
    bool ok = WriteSyncAndClose(std::move(file), content, error);
    if (!ok) {
        unlink(name.c_str());
        name.clear();
    }
    return ok;
}

} // namespace

std::string TemporaryPrefix(const std::string& path) {
    return path + ".~";
}

bool KeepFileCopy(const std::string& path, const std::string& copyPath, int& error) {
    std::string linkName = TemporaryPrefix(copyPath) + "XXXXXX";
    // A unique name for the link, then one rename: copyPath is never missing or half written.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // mkostemp only reserves a free name: the temporary TMvFd closes the file at once and it
        // is unlinked, so link can create that name.
        if (!TMvFd(mkostemp(linkName.data(), O_CLOEXEC)).IsOpen())
            break;
        unlink(linkName.c_str());
        if (link(path.c_str(), linkName.c_str()) == 0) {
            if (rename(linkName.c_str(), copyPath.c_str()) == 0)
                return true;
            error = errno;
            unlink(linkName.c_str());
            return false;
        }
        // EEXIST means another process took the name between unlink and link, so a new one is
        // tried; other errors, or 100 clashes, fall to the byte copy.
        if (errno != EEXIST)
            break;
        // mkostemp wrote its letters into linkName, so the template is rebuilt before the next
        // try.
        linkName = TemporaryPrefix(copyPath) + "XXXXXX";
    }
    // No hard links here (or no room for the name): a copy of the bytes instead.
    std::string content;
    if (!ReadWholeFile(path, content, error))
        return false;
    struct stat st {};
    // The copy keeps the permission bits of path, or 0600 when they cannot be read.
    unsigned mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    std::string name;
    if (!WriteUniqueFile(copyPath, content, mode, name, error))
        return false;
    if (rename(name.c_str(), copyPath.c_str()) != 0) {
        error = errno;
        unlink(name.c_str());
        return false;
    }
    return true;
}

bool ReplaceFileKeepingBackup(const std::string& path, const std::string& content, unsigned mode,
                              const std::string& backupPath, int& error) {
    std::string temp;
    if (!WriteUniqueFile(path, content, mode, temp, error))
        return false;
    // The temporary is written first, so a failed write never touches backupPath; the backup is
    // taken before the rename, while path still holds the old content.
    if (!backupPath.empty() && FileExists(path) && !KeepFileCopy(path, backupPath, error)) {
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        unlink(temp.c_str());
        return false;
    }
    // The rename is done by now, so a failed flush leaves the new content at path with no
    // temporary left to remove.
    if (!SyncFolder(FolderOfPath(path))) {
        error = errno;
        return false;
    }
    return true;
}

} // namespace mv
