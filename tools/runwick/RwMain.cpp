// runwick: walks its arguments once, entering folders, pausing and starting programs detached.
// It writes nothing unless a "-pause" or "-cd" value stops it.
#include "RwCommandLine.h"
#include "RwLaunch.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

// Exit codes a calling script can tell apart.
constexpr int ExitBadPause = 2;
constexpr int ExitBadFolder = 3;

std::optional<runwick::TRwShowState> ShowSwitch(std::string_view sw) {
    using runwick::TRwShowState;
    if (sw == "-show")
        return TRwShowState::Normal;
    if (sw == "-hide")
        return TRwShowState::Hidden;
    if (sw == "-minimize")
        return TRwShowState::Minimized;
    if (sw == "-maximize")
        return TRwShowState::Maximized;
    return std::nullopt;
}

void ReportFailure(std::string_view sw, const std::string& value, const std::string& message) {
    std::fprintf(stderr, "runwick: %.*s \"%s\": %s\n", static_cast<int>(sw.size()), sw.data(), value.c_str(),
                 message.c_str());
}

// Handles one argument as a switch with its value; returns an exit code to stop with, or 0.
int Examine(std::string_view sw, const std::string& value) {
    if (sw == "-pause") {
        std::error_code error;
        const auto ms = runwick::ParseMilliseconds(value, error);
        if (!ms) {
            ReportFailure(sw, value, error.message());
            return ExitBadPause;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    } else if (sw == "-cd") {
        if (::chdir(value.c_str()) != 0) {
            ReportFailure(sw, value, std::strerror(errno));
            return ExitBadFolder;
        }
    } else if (const auto state = ShowSwitch(sw)) {
        // A line that cannot be split or started is passed over without a word.
        if (const auto words = runwick::SplitCommandLine(value))
            runwick::StartDetached(*words, *state);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Every argument is examined in its own turn, including those just used as a value.
    for (int i = 1; i < argc; ++i) {
        const std::string value = runwick::ReplaceQuot(i + 1 < argc ? argv[i + 1] : "");
        if (const int code = Examine(argv[i], value); code != 0)
            return code;
    }
    return 0;
}
