#include "RwLaunch.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace runwick {

std::string_view ShowStateName(TRwShowState state) {
    switch (state) {
    case TRwShowState::Normal:
        return "normal";
    case TRwShowState::Hidden:
        return "hidden";
    case TRwShowState::Minimized:
        return "minimized";
    case TRwShowState::Maximized:
        return "maximized";
    }
    return "normal";
}

namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Everything the child needs is built before forking: a caller may have other threads (Glimtask
// runs Qt's), and after fork only async-signal-safe calls are allowed until exec.
struct TChildImage {
    std::vector<std::string> Environment;
    std::vector<char*> Argv;
    std::vector<char*> Envp;
};

TChildImage PrepareChild(const std::vector<std::string>& words, TRwShowState state) {
    TChildImage image;
    const std::string showVar = "RUNWICK_SHOW=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::string_view(*entry).substr(0, showVar.size()) != showVar)
            image.Environment.emplace_back(*entry);
    }
    image.Environment.push_back(showVar + std::string(ShowStateName(state)));
    for (const auto& word : words)
        image.Argv.push_back(const_cast<char*>(word.c_str()));
    image.Argv.push_back(nullptr);
    for (auto& entry : image.Environment)
        image.Envp.push_back(entry.data());
    image.Envp.push_back(nullptr);
    return image;
}

// Runs in the grandchild.
[[noreturn]] void ExecInChild(const std::string& path, const TChildImage& image) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0 && devNull != STDIN_FILENO) {
        ::dup2(devNull, STDIN_FILENO);
        ::close(devNull);
    }
    ::execve(path.c_str(), image.Argv.data(), image.Envp.data());
    ::_exit(127); // silently: a program that cannot be started is simply not there
}

} // namespace

std::string ResolveProgram(const std::string& name) {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return IsExecutableFile(name) ? name : std::string();
    const char* pathEnv = std::getenv("PATH");
    const std::string_view path = pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
    size_t from = 0;
    while (from <= path.size()) {
        size_t end = path.find(':', from);
        if (end == std::string_view::npos)
            end = path.size();
        // An empty PATH entry means the current folder, as for the shell.
        std::string dir(path.substr(from, end - from));
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (IsExecutableFile(candidate))
            return candidate;
        from = end + 1;
    }
    const std::string local = "./" + name;
    return IsExecutableFile(local) ? local : std::string();
}

bool StartDetached(const std::vector<std::string>& words, TRwShowState state) {
    if (words.empty())
        return false;
    // Resolved before forking so a missing program costs no processes.
    const std::string path = ResolveProgram(words.front());
    if (path.empty())
        return false;
    const TChildImage image = PrepareChild(words, state);

    const pid_t middle = ::fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        // The middle process leads a new session and leaves at once; its child is adopted by
        // init (or the nearest subreaper) and cannot take the launcher's terminal back.
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0)
            ExecInChild(path, image);
        ::_exit(program < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace runwick
