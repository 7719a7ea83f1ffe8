#include "base/MvFolders.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace mv {

namespace {

std::string TrimOneSeparator(std::string path) {
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries are removed where they are: a symbolic link is deleted as a link, never followed, so the
// deletion cannot reach into another tree.
void DeleteContents(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Removing entries needs write permission on the folder that holds them.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    // Listed first, deleted after: removing entries under a running iteration is best avoided.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        std::error_code entryEc;
        if (fs::symlink_status(entry, entryEc).type() == fs::file_type::directory)
            DeleteContents(entry);
        fs::remove(entry, entryEc);
    }
}

} // namespace

// ---- Folders -----------------------------------------------------------------------------------

std::string NormalizeFolder(std::string_view dir) {
    std::string result(dir);
    std::replace(result.begin(), result.end(), '\\', '/');
    if (!result.empty() && result.back() != '/')
        result += '/';
    return result;
}

bool DeleteFolder(const std::string& dir) {
    namespace fs = std::filesystem;
    std::string path(dir);
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Never the current folder or the root, whatever a setting says.
    if (path.empty() || path == "/" || path == ".")
        return false;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec)
        return false;
    if (status.type() == fs::file_type::directory)
        DeleteContents(path);
    else if (status.type() != fs::file_type::symlink)
        return false;
    return fs::remove(path, ec) && !ec;
}

bool ForceFolder(const std::string& dir) {
    std::string path(dir);
    std::replace(path.begin(), path.end(), '\\', '/');
    path = TrimOneSeparator(std::move(path));
    if (path.empty() || path.find_first_not_of('/') == std::string::npos)
        return true;
    if (IsDirectory(path))
        return true;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && !ForceFolder(path.substr(0, slash + 1)))
        return false;
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    // Someone else may have created it meanwhile, or the path ends in "." or "..".
    return errno == EEXIST && IsDirectory(path);
}

} // namespace mv
