// File-system calls the rest of the program needs, in one place: reading whole files, replacing
// a file atomically and durably, flushing folders, listing and the executable's own folder.
// Errors come back as results with errno-style codes; nothing here throws.
#pragma once

#include "platform/MvFd.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// The system's message for an errno value, e.g. "No such file or directory".
std::string SystemErrorText(int error);

// Folder of the running executable, ending with "/".
std::string ExecutableFolder();

bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);

// Reads a whole file. Returns false with errno left in error when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& content, int& error);

// Hands a file to block in pieces of at most blockSize bytes, in order, until the file ends or
// block returns false. Returns false with errno in error when it cannot be opened or read;
// whatever block throws passes through, and the file is closed either way.
bool ReadFileInBlocks(const std::string& path, size_t blockSize,
                      const std::function<bool(std::string_view block)>& block, int& error);

// A new empty file named prefix, six random letters or digits and suffix, created exclusively
// (never an existing file), open for writing, with exactly mode. On failure the descriptor is
// closed, name is empty and errno is in error.
TMvFd CreateUniqueFile(const std::string& prefix, const std::string& suffix, unsigned mode, std::string& name,
                       int& error);

// Replaces path with content so that a crash or a full disk at any moment leaves either the old
// file or the new one, never a mix: temporary file beside it, write, fsync, rename, fsync folder.
// Each call has a temporary file of its own ("path.XXXXXX.~tmp", see ReplacementTemporary), so
// two writers at once, or a crash's leftover, never share one; the last rename wins whole.
// False with errno in error when any step fails; after a failed flush of the folder the new file
// is in place but may not outlive a crash, so the caller must not count on it.
[[nodiscard]] bool ReplaceFileDurably(const std::string& path, const std::string& content, unsigned mode,
                                      int& error);
// Creates the temporary file ReplaceFileDurably writes for path. Its name ends in ".~tmp", which
// the spools' crash clean-up recognises.
TMvFd ReplacementTemporary(const std::string& path, unsigned mode, std::string& name, int& error);

// Gives from the name to, which must be free: a taken name fails with EEXIST and leaves both
// files as they were. Uses renameat2 with RENAME_NOREPLACE, or LinkNoReplace where the file system
// lacks it.
bool RenameNoReplace(const std::string& from, const std::string& to, int& error);
// The same through link and unlink, for file systems without RENAME_NOREPLACE. A crash between the
// two calls leaves the file under both names.
bool LinkNoReplace(const std::string& from, const std::string& to, int& error);

// True when both files can be read and hold the same bytes.
bool SameFileContent(const std::string& a, const std::string& b);

// Flushes a folder's entries (renames and creations in it) to disk. False with errno set when the
// disk did not take them: nothing made in the folder since its last good flush is safe then.
[[nodiscard]] bool SyncFolder(const std::string& folder);
// Flushes a folder after removals or undoing renames, where nothing depends on the outcome: a
// crash that brings the files back leaves what the folder's owner finds and settles again.
void FlushFolderIfAble(const std::string& folder);
// The same as SyncFolder, with the flush shared among the threads that ask for one folder at the same moment:
// it returns once a flush that began after the call has ended, so every entry made before the call
// is on disk, and callers that arrive while a flush runs share the next one. No lock is held while
// the disk works. False, with errno set, when that flush, or one after it, failed.
[[nodiscard]] bool SyncFolderShared(const std::string& folder);
// A lock for the threads of this process that create or rename entries in one folder. The kernel
// lets one such change into a folder at a time and its other callers spin on the processor while
// they wait; waiting here sleeps instead, which leaves the processor to the work that can run.
std::mutex& FolderEntryLock(const std::string& folder);

struct TMvDirEntry {
    std::string Name;
    int64_t Size = 0;
    time_t ModifyTime = 0;
};

// Regular files in folder whose names end with suffix, in the folder's listing order.
// A folder that cannot be listed gives an empty list.
std::vector<TMvDirEntry> ListFiles(const std::string& folder, const std::string& suffix);

// The path with its extension (from the last "." of the last component) replaced by ext (".old").
std::string ChangeFileExt(const std::string& path, const std::string& ext);

} // namespace mv
