// Advisory locks between processes on one program folder (flock on a lock file), and the
// configuration file's replacement with a unique temporary name and a kept previous copy.
// Nothing here throws; errors come back as errno-style codes.
#pragma once

#include "platform/MvFd.h"

#include <string>
#include <sys/types.h>

namespace mv {

// An exclusive flock held on a lock file for the life of the object. The descriptor is closed on
// exec, so a program started by the holder never keeps the lock alive after it.
class TMvFileLock {
public:
    TMvFileLock() = default;

    // Waits until the lock is had. The lock file is created (mode 0644) when missing; a file of
    // another user that can only be read still serves, since flock needs no write access.
    bool Acquire(const std::string& path, int& error);
    // Takes the lock only when nobody holds it; error is EWOULDBLOCK when somebody does.
    bool TryAcquire(const std::string& path, int& error);
    void Release();
    bool Held() const { return FFile.IsOpen(); }

    // Writes the process id into the held lock file, for whoever finds the lock taken.
    bool WriteProcessId(pid_t pid);

private:
    bool Open(const std::string& path, int& error);
    bool Lock(const std::string& path, int operation, int& error);

    TMvFd FFile; // closing the last descriptor of the open file releases the lock
};

// The process id written into a lock file, or 0 when it holds none (yet).
pid_t ReadLockOwner(const std::string& path);

// Keeps the file path also under copyPath, replacing copyPath atomically: a hard link where the
// file system has them, else a copy written and fsynced. The folder itself is not flushed.
bool KeepFileCopy(const std::string& path, const std::string& copyPath, int& error);

// Replaces path with content so that a crash or a full disk at any moment leaves the old file or
// the new one, and two writers never share a temporary file: a unique temporary file beside path
// (mode), written and fsynced; the file being replaced is kept as backupPath first (none when
// backupPath is empty or there is no file yet); rename; the folder is fsynced. Any failure leaves
// path as it was and removes the temporary file.
bool ReplaceFileKeepingBackup(const std::string& path, const std::string& content, unsigned mode,
                              const std::string& backupPath, int& error);

// The prefix of the temporary names ReplaceFileKeepingBackup uses for path: path + ".~".
std::string TemporaryPrefix(const std::string& path);

} // namespace mv
