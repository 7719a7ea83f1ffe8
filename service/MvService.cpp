/*
 * Keeps the daemon's service state, reports it through a notifier (systemd's notify socket unless
 * another is given), and turns control codes and signals into state changes. It also installs or
 * removes the program's autostart, either as a systemd unit with its multi-user.target.wants link
 * or as an XDG autostart entry. The state, the check point and the progress snapshot share one
 * mutex between the main thread and the optional pulse thread. The pulse thread reports a pending
 * state again only when the process-wide progress counter has moved since the last report. The
 * install helpers write their files with ReplaceFileDurably and return the reason of a failure
 * through an out string, which SetInstalled turns into the user's message.
 */
#include "service/MvService.h"

#include "base/MvFolders.h"
#include "log/MvLog.h"
#include "platform/MvFiles.h"
#include "platform/MvSystemd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mv {

TMvService* Service = nullptr;

namespace {

// Atomic so that NoteServiceProgress needs neither the service lock nor a service object. Pulse
// compares it with FProgressReported to see whether work was done since the last report.
std::atomic<uint64_t> ProgressCount{0};

bool IsPending(TMvServiceState state) {
    return state == TMvServiceState::StartPending || state == TMvServiceState::StopPending;
}

// Outside systemd there is nobody to tell, and that is no failure.
bool NotifyIfSupervised(const std::string& state) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // Only a path socket (leading '/') or an abstract one (leading '@') counts. Unset or any other
    // value makes the notification a no-op that returns true, so ReportLocked logs nothing.
    if (socket == nullptr || (socket[0] != '/' && socket[0] != '@'))
        return true;
    return NotifySystemd(state);
}

// The words of the error message, by control code.
const char* ControlWord(uint32_t code) {
    switch (code) {
    case scStop:
        return "останове";
    case scInterrogate:
        return "осведомлении";
    case scShutdown:
        return "завершении работы";
    default:
        return "";
    }
}

} // namespace

void NoteServiceProgress() {
    ++ProgressCount;
}

IMvProgressSink& ServiceProgress() {
    class TServiceProgress final : public IMvProgressSink {
    public:
        void Advanced() override { NoteServiceProgress(); }
    };
    // A function-local static: made once on the first call, even when calls race, and kept until
    // the program exits.
    static TServiceProgress sink;
    return sink;
}

TMvService::TMvService(TNotifier notifier, std::chrono::milliseconds pulseInterval)
    : FNotify(notifier ? std::move(notifier) : TNotifier(NotifyIfSupervised)), FPulseInterval(pulseInterval) {
    // A zero or negative interval starts no thread. FPulse is the last member, so it is destroyed
    // first, and its jthread requests stop and joins before the lock and notifier go away.
    if (FPulseInterval.count() > 0)
        FPulse = std::jthread([this](std::stop_token stop) { Pulse(stop); });
}

TMvService::~TMvService() {
    // Clears the global only when it points at this object, so destroying some other instance
    // leaves the daemon's pointer alone.
    if (Service == this)
        Service = nullptr;
}

void TMvService::SetState(TMvServiceState state) {
    std::lock_guard lock(FLock);
    FState = state;
    ReportLocked();
}

TMvServiceState TMvService::State() const {
    std::lock_guard lock(FLock);
    return FState;
}

uint32_t TMvService::CheckPoint() const {
    std::lock_guard lock(FLock);
    return FCheckPoint;
}

void TMvService::ReportStatus() {
    std::lock_guard lock(FLock);
    ReportLocked();
}

void TMvService::ReportLocked(bool logFailure) {
    // The check point counts only repeats of the same pending state. StartPending is reported as
    // 0, then 1 and 2 when repeated; a switch to StopPending or Running resets it to 0.
    if (IsPending(FState) && FAnyReported && FReported == FState)
        ++FCheckPoint;
    else
        FCheckPoint = 0;
    FReported = FState;
    FAnyReported = true;
    // The snapshot lets Pulse stay silent until some work is noted after this report.
    FProgressReported = ProgressCount.load();
    // Cleared so that a notifier which fails without setting errno does not log a stale error from
    // an earlier call.
    errno = 0;
    if (!FNotify(StatusText(FState, FCheckPoint)) && logFailure)
        Log->Add(llError, lsApplication, '!', SystemErrorText(errno));
}

std::string TMvService::StatusText(TMvServiceState state, uint32_t checkPoint) {
    // Only the pending states carry this. With WaitHint at 5000 ms it reads
    // EXTEND_TIMEOUT_USEC=5000000.
    const std::string extend =
        "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::chrono::microseconds(WaitHint).count());
    switch (state) {
    case TMvServiceState::StartPending:
        return "STATUS=Start pending, check point " + std::to_string(checkPoint) + extend;
    case TMvServiceState::Running:
        return "READY=1\nSTATUS=Running";
    case TMvServiceState::StopPending:
        return "STOPPING=1\nSTATUS=Stop pending, check point " + std::to_string(checkPoint) + extend;
    case TMvServiceState::Stopped:
        break;
    }
    // Reached for Stopped and also for any value outside the enum.
    return "STATUS=Stopped";
}

void TMvService::Pulse(std::stop_token stop) {
    std::unique_lock lock(FLock);
    while (!stop.stop_requested()) {
        // The predicate is always false, so the wait lasts the full interval unless the stop token
        // fires. The lock is released while waiting and held again for the check and the report
        // below.
        FChanged.wait_for(lock, stop, FPulseInterval, [] { return false; });
        // No log from here: the log is replaced while the application is made and freed, and
        // the main thread's next report shows a failure anyway. Without progress nothing is
        // sent, so that the time-out is not extended for work that hangs.
        if (!stop.stop_requested() && IsPending(FState) && ProgressCount.load() != FProgressReported)
            ReportLocked(false);
    }
}

bool TMvService::HandleControl(uint32_t code) {
    // Read before ApplyControl, under its own short lock, so that a failed control can restore it.
    const TMvServiceState before = State();
    try {
        return ApplyControl(code);
    } catch (const std::exception& error) {
        if (code != scShutdown) {
            // Back to where it was, without a report: the one that failed may fail again.
            std::lock_guard lock(FLock);
            FState = before;
        }
        // Codes 1 to 5 are logged with their word. For example, a failing INTERROGATE (4) restores
        // the state, is logged with its word and returns false.
        if (code >= 1 && code <= 5)
            Log->AddFmt(llError, lsApplication, '!', "Ошибка службы при %s: %s",
                        {ControlWord(code), error.what()});
        else
            Log->AddFmt(llError, lsApplication, '!', "Ошибка службы (%d): %s", {code, error.what()});
        // A shutdown goes on whatever failed on its way.
        return code == scShutdown;
    }
}

bool TMvService::ApplyControl(uint32_t code) {
    // STOP and SHUTDOWN both move to StopPending and report it. INTERROGATE only reports again,
    // which advances the check point when the state is pending.
    switch (code) {
    case scStop:
    case scShutdown:
        SetState(TMvServiceState::StopPending);
        return true;
    case scInterrogate:
        ReportStatus();
        return false;
    default:
        return false;
    }
}

uint32_t TMvService::ControlForSignal(int signal) {
    switch (signal) {
    case SIGTERM:
        return scStop;
    case SIGINT:
        return scShutdown;
    case SIGUSR2:
        return scInterrogate;
    // SIGHUP, SIGUSR1 and any other signal give 0, which ApplyControl ignores.
    default:
        return 0;
    }
}

void TMvService::LogRunError(const std::string& message) {
    Log->AddFmt(llError, lsApplication, '!', "Ошибка службы при %s: %s", {"выполнении", message});
}

// ---- installation ----

namespace {

std::string ThisExecutable() {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure (-1) gives an empty path.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string ExecutableOf(const TMvServiceSetup& setup) {
    return setup.ExecutablePath.empty() ? ThisExecutable() : setup.ExecutablePath;
}

bool PathPresent(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string SystemctlPath() {
    // Only these two fixed paths are tried; the result is empty when neither is executable.
    for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

// systemd is installed when its control program is; it runs when it made its runtime folder.
bool SystemdInstalled() {
    return !SystemctlPath().empty() || FolderExists("/run/systemd/system");
}

TMvServiceSetup::TKind KindOf(const TMvServiceSetup& setup) {
    if (setup.Kind != TMvServiceSetup::TKind::Auto)
        return setup.Kind;
    // Auto is resolved on every call; IsInstalled and SetInstalled each decide on their own.
    return SystemdInstalled() ? TMvServiceSetup::TKind::Systemd : TMvServiceSetup::TKind::Autostart;
}

bool UsesSystemctl(const TMvServiceSetup& setup) {
    switch (setup.Systemctl) {
    case TMvServiceSetup::TSystemctl::Never:
        return false;
    case TMvServiceSetup::TSystemctl::Always:
        return true;
    case TMvServiceSetup::TSystemctl::Auto:
        break;
    }
    // systemctl knows only the system's own folder; and without a running systemd it has nobody
    // to tell, the link alone enables the unit for the next boot.
    return NormalizeFolder(setup.UnitFolder) == "/etc/systemd/system/" &&
           FolderExists("/run/systemd/system") && !SystemctlPath().empty();
}

std::string UnitPath(const TMvServiceSetup& setup) {
    return NormalizeFolder(setup.UnitFolder) + UnitName;
}

std::string WantsFolder(const TMvServiceSetup& setup) {
    return NormalizeFolder(setup.UnitFolder) + "multi-user.target.wants/";
}

std::string AutostartPath(const TMvServiceSetup& setup) {
    std::string folder = setup.AutostartFolder;
    if (folder.empty()) {
        const char* configHome = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        if (configHome && *configHome == '/')
            folder = std::string(configHome) + "/autostart/";
        else
            folder = std::string(home ? home : "") + "/.config/autostart/";
    }
    return NormalizeFolder(folder) + AutostartName;
}

// Runs systemctl with the arguments; the reason of a failure goes to reason.
bool RunSystemctl(std::initializer_list<const char*> arguments, std::string& reason) {
    std::string program = SystemctlPath();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // argv needs writable char pointers, so the arguments are copied into strings that stay alive
    // until the spawn.
    std::vector<std::string> copies(arguments.begin(), arguments.end());
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes the path as given, without a PATH search, and passes this process's
    // environment on.
    int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        reason = program + ": " + SystemErrorText(error);
        return false;
    }
    int status = 0;
    // waitpid is repeated when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    std::string command = "systemctl";
    for (const std::string& argument : copies)
        command += " " + argument;
    reason =
        command + " failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    return false;
}

// The reason of the last failed system call on path.
std::string Failure(const std::string& path, int error) {
    return path + ": " + SystemErrorText(error);
}

bool InstallUnit(const TMvServiceSetup& setup, std::string& reason) {
    const std::string unit = UnitPath(setup);
    const std::string wants = WantsFolder(setup);
    const std::string link = wants + UnitName;
    int error = 0;
    // The unit file is written before the link, so the link never points at a file that does not
    // exist yet.
    if (!ReplaceFileDurably(unit, ServiceUnitText(ExecutableOf(setup)), 0644, error)) {
        reason = Failure(unit, error);
        return false;
    }
    // The conditions short-circuit, so errno comes from the step that failed. An existing wants
    // folder and a missing old link are both accepted, and a link left from before is replaced.
    bool linked = (mkdir(wants.c_str(), 0755) == 0 || errno == EEXIST) &&
                  (unlink(link.c_str()) == 0 || errno == ENOENT) && symlink(unit.c_str(), link.c_str()) == 0;
    if (!linked)
        reason = Failure(link, errno);
    if (linked && UsesSystemctl(setup))
        linked = RunSystemctl({"daemon-reload"}, reason) && RunSystemctl({"enable", UnitName}, reason);
    if (!linked) {
        // Nothing half-installed stays behind.
        unlink(link.c_str());
        unlink(unit.c_str());
        return false;
    }
    return true;
}

bool RemoveUnit(const TMvServiceSetup& setup, std::string& reason) {
    const std::string unit = UnitPath(setup);
    const std::string link = WantsFolder(setup) + UnitName;
    bool systemctl = UsesSystemctl(setup);
    // Disabling comes first; when it fails, no file has been touched yet.
    if (systemctl && !RunSystemctl({"disable", UnitName}, reason))
        return false;
    // A unit or link that is already gone counts as removed.
    if (unlink(unit.c_str()) != 0 && errno != ENOENT) {
        reason = Failure(unit, errno);
        return false;
    }
    if (unlink(link.c_str()) != 0 && errno != ENOENT) {
        reason = Failure(link, errno);
        return false;
    }
    std::string ignored;
    // Its failure is ignored: the files are already gone, and the removal has succeeded.
    if (systemctl)
        RunSystemctl({"daemon-reload"}, ignored);
    return true;
}

bool InstallAutostart(const TMvServiceSetup& setup, std::string& reason) {
    const std::string path = AutostartPath(setup);
    // The folder keeps its trailing slash: everything up to and including the last '/'.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    int error = 0;
    if (!ForceFolder(folder)) {
        reason = Failure(folder, errno);
        return false;
    }
    if (!ReplaceFileDurably(path, AutostartEntryText(ExecutableOf(setup)), 0644, error)) {
        reason = Failure(path, error);
        return false;
    }
    return true;
}

bool RemoveAutostart(const TMvServiceSetup& setup, std::string& reason) {
    const std::string path = AutostartPath(setup);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        reason = Failure(path, errno);
        return false;
    }
    return true;
}

// Quotes an argument for systemd's command lines and for desktop entries alike: inside double
// quotes a backslash, a double quote, a dollar sign and a backquote are escaped with a backslash,
// and a percent sign is doubled (both read it as the start of a specifier or field code).
std::string QuoteArgument(const std::string& text) {
    // For example, /opt/a b/100%$x becomes "/opt/a b/100%%\$x", with the quotes.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

// The Exec value stored in an autostart entry, or empty.
std::string StoredExec(const std::string& path) {
    std::string content;
    int error = 0;
    if (!ReadWholeFile(path, content, error))
        return {};
    size_t start = 0;
    // The first line that begins with "Exec=" wins. An unreadable file or a file without that key
    // gives an empty result, which IsInstalled takes as not installed.
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind("Exec=", 0) == 0)
            return line.substr(5);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

} // namespace

std::string ServiceCommandLine(const std::string& executablePath) {
    // The unit's ExecStart and the autostart entry's Exec both use this form.
    return QuoteArgument(executablePath) + " /service";
}

std::string ServiceUnitText(const std::string& executablePath) {
    return "[Unit]\n"
           "Description=" +
           std::string(ServiceDisplayName) +
           "\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "ExecStart=" +
           ServiceCommandLine(executablePath) +
           "\n"
           "ExecReload=/bin/kill -HUP $MAINPID\n"
           "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
           // One descriptor per open session: the usual 1024 would cap the sessions well below
           // what the servers take.
           "LimitNOFILE=65536\n"
           "Restart=on-failure\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string AutostartEntryText(const std::string& executablePath) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(ServiceDisplayName) +
           "\n"
           "Exec=" +
           ServiceCommandLine(executablePath) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool IsInstalled(const TMvServiceSetup& setup) {
    if (KindOf(setup) == TMvServiceSetup::TKind::Systemd)
        return PathPresent(UnitPath(setup));
    // The entry counts when it starts this program, with its path in quotes or without.
    const std::string exec = StoredExec(AutostartPath(setup));
    const std::string program = ExecutableOf(setup);
    // For the program /usr/bin/ms, both "/usr/bin/ms" /service (quoted) and /usr/bin/ms /service
    // are accepted.
    return !exec.empty() && (exec == ServiceCommandLine(program) || exec == program + " /service");
}

bool SetInstalled(bool value, std::string& errorText, const TMvServiceSetup& setup) {
    // When nothing needs to change, errorText is left untouched.
    if (IsInstalled(setup) == value)
        return true;
    std::string reason;
    // The kind is resolved again here, in the same way IsInstalled resolved it just before.
    bool done = KindOf(setup) == TMvServiceSetup::TKind::Systemd
                    ? (value ? InstallUnit(setup, reason) : RemoveUnit(setup, reason))
                    : (value ? InstallAutostart(setup, reason) : RemoveAutostart(setup, reason));
    if (!done)
        errorText = FormatText(value ? "Не удалось установить службу, ошибка: \"%s\""
                                     : "Не удалось удалить службу, ошибка: \"%s\"",
                               {reason});
    return done;
}

} // namespace mv
