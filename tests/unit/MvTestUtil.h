// Small helpers shared by the unit tests: a fresh folder per test, a scoped current directory,
// whole-file reads and writes, moments in local time, a counting progress sink.
#pragma once

#include "base/MvProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::test {

// A new empty folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "mvtest") {
        std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
        FPath = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder without a trailing "/".
    const std::string& Path() const { return FPath; }
    // The folder with a trailing "/", as folder settings are written.
    std::string Folder() const { return FPath + "/"; }
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

// Makes path the current directory until the end of the scope.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& path) : FPrevious(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~ScopedChdir() {
        std::error_code ec;
        std::filesystem::current_path(FPrevious, ec);
    }
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::filesystem::path FPrevious;
};

// Sets or clears an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : FName(name) {
        if (const char* old = std::getenv(name))
            FOld = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (FOld)
            ::setenv(FName.c_str(), FOld->c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string FName;
    std::optional<std::string> FOld;
};

// Counts the steps the engine reports while it is installed as the progress sink; puts back the
// sink it replaced.
class ScopedProgressCount final : public IMvProgressSink {
public:
    ScopedProgressCount() : FPrevious(ProgressSink.exchange(this)) {}
    ~ScopedProgressCount() override { ProgressSink = FPrevious; }
    ScopedProgressCount(const ScopedProgressCount&) = delete;
    ScopedProgressCount& operator=(const ScopedProgressCount&) = delete;

    void Advanced() override { ++FSteps; }
    int Steps() const { return FSteps.load(); }

private:
    IMvProgressSink* FPrevious;
    std::atomic<int> FSteps{0};
};

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits of a file, or -1 when it cannot be examined.
// The names in a folder; none when it does not exist.
inline std::set<std::string> FolderNames(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

inline int FileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// A moment given in local time; the system decides whether summer time applies.
inline std::chrono::system_clock::time_point LocalMoment(int year, int month, int day, int hour, int minute,
                                                         int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

} // namespace mv::test
