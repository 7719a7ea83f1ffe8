// mervanectl's entry: the terminal around the command (see MvCtl.h).
#include "MvCtl.h"

#include "platform/MvFiles.h"

#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace {

std::optional<std::string> ReadLine() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Reads a line from the terminal with echo off; the terminal is restored however it ends.
std::optional<std::string> ReadHidden(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    termios saved{};
    bool hidden = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (hidden) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<std::string> line = ReadLine();
    if (hidden)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << '\n';
    return line;
}

// A password: on a terminal typed twice without echo, otherwise one line of standard input.
std::optional<std::string> ReadSecret(const std::string& prompt) {
    if (!isatty(STDIN_FILENO))
        return ReadLine();
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<std::string> first = ReadHidden(prompt);
        if (!first)
            return std::nullopt;
        std::optional<std::string> second = ReadHidden("Again: ");
        if (second == first)
            return first;
        std::cerr << "The two entries differ; once more.\n";
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    mv::ctl::TEnvironment env{std::cout, std::cerr, ReadSecret, mv::ExecutableFolder()};
    return mv::ctl::Run(args, env);
}
