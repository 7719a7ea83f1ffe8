// mervanectl: edits the configuration file of a MervaneMS program folder from the command line,
// through the program's own persistence code and with the checks of the management window's
// editors. It never starts anything; a running daemon applies the changes when it reloads.
//
// Exit codes: 0 done; 1 a value was refused (the message says why; nothing was written);
// 2 the command line is wrong; 3 the configuration file could not be read or written.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mv::ctl {

enum TExitCode { ecOK = 0, ecRefused = 1, ecUsage = 2, ecConfig = 3 };

struct TEnvironment {
    std::ostream& Out;
    std::ostream& Err;
    // Reads a password without showing it (a prompt on a terminal, else a line of standard
    // input); nothing when there is no input at all.
    std::function<std::optional<std::string>(const std::string& prompt)> ReadSecret;
    // The program folder used without --folder.
    std::string DefaultFolder;
};

// Runs one command line (without the program name).
int Run(const std::vector<std::string>& args, TEnvironment& env);

std::string HelpText();

} // namespace mv::ctl
