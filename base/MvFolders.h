// Folders. Folder texts use "/" and end with "/"; a "\" is read as a separator too.
#pragma once

#include <string>
#include <string_view>

namespace mv {

bool DeleteFolder(const std::string& dir);
bool ForceFolder(const std::string& dir);
// A folder setting as the file system wants it: "\" becomes "/", and a trailing "/" is ensured
// unless the text is empty.
std::string NormalizeFolder(std::string_view dir);

} // namespace mv
