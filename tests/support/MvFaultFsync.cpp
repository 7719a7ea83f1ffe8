// fsync and fdatasync defined here take the place of the C library's in the program they are
// linked into, or preloaded into (LD_PRELOAD). Without a fault they call the library's own.
//
// The preloaded form reads its faults from the file named by MV_FAULT_FSYNC_RULES at each flush,
// so a test can change them while the program runs. One rule a line, each failing with EIO:
//   dir FOLDER                 the flush of that folder (its path with a trailing "/")
//   dir-holding FOLDER SUFFIX  the same, but only while the folder holds a file ending in SUFFIX
//   file PREFIX                the flush of a regular file whose path starts with PREFIX
#include "MvFaultFsync.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::test {
namespace {

std::mutex FaultLock;
std::shared_ptr<const TFlushFault> CurrentFault;

std::shared_ptr<const TFlushFault> Fault() {
    std::lock_guard lock(FaultLock);
    return CurrentFault;
}

std::string PathOf(int fd) {
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

bool FolderHolds(const std::string& folder, const std::string& suffix) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        if (entry.path().filename().string().ends_with(suffix))
            return true;
    return false;
}

int RuleFileFault(const std::string& path, bool isFolder) {
    const char* rules = std::getenv("MV_FAULT_FSYNC_RULES");
    if (rules == nullptr || *rules == '\0')
        return 0;
    std::ifstream file(rules);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string kind, target, suffix;
        words >> kind >> target >> suffix;
        if (isFolder && kind == "dir" && path == target)
            return EIO;
        if (isFolder && kind == "dir-holding" && path == target && FolderHolds(path, suffix))
            return EIO;
        if (!isFolder && kind == "file" && path.starts_with(target))
            return EIO;
    }
    return 0;
}

// 0 to flush, else the errno to fail with.
int FaultFor(int fd) {
    const auto fault = Fault();
    const char* rules = std::getenv("MV_FAULT_FSYNC_RULES");
    if (!fault && (rules == nullptr || *rules == '\0'))
        return 0;
    struct stat st {};
    const bool isFolder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const std::string path = PathOf(fd) + (isFolder ? "/" : "");
    if (fault)
        if (const int error = (*fault)(path, isFolder); error != 0)
            return error;
    return RuleFileFault(path, isFolder);
}

using TFlushCall = int (*)(int);

TFlushCall LibraryCall(const char* name) {
    return reinterpret_cast<TFlushCall>(dlsym(RTLD_NEXT, name));
}

// The fault for fd, else the C library's own call.
int FlushOrFail(int fd, TFlushCall real) {
    if (const int error = FaultFor(fd); error != 0) {
        errno = error;
        return -1;
    }
    return real(fd);
}

} // namespace

void SetFlushFault(TFlushFault fault) {
    std::lock_guard lock(FaultLock);
    CurrentFault = fault ? std::make_shared<const TFlushFault>(std::move(fault)) : nullptr;
}

} // namespace mv::test

extern "C" int fsync(int fd) {
    static const auto real = mv::test::LibraryCall("fsync");
    return mv::test::FlushOrFail(fd, real);
}

extern "C" int fdatasync(int fd) {
    static const auto real = mv::test::LibraryCall("fdatasync");
    return mv::test::FlushOrFail(fd, real);
}
