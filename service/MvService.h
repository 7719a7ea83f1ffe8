// The service host: reports the daemon's states to systemd and answers its control requests, and
// installs or removes the program's unit.
//
// States and what systemd hears of them (through $NOTIFY_SOCKET, Type=notify):
//   start pending  "STATUS=Start pending, check point N" and EXTEND_TIMEOUT_USEC
//   running        "READY=1" and "STATUS=Running"
//   stop pending   "STOPPING=1", "STATUS=Stop pending, check point N" and EXTEND_TIMEOUT_USEC
//   stopped        "STATUS=Stopped"
// A pending state reported again counts its check point up from 0, so a slow start or stop shows
// progress and keeps systemd's time-out from running out while work goes on. Only progress extends
// the time-out: the pulse thread reports a pending state again only when work was done since its
// last report (NoteServiceProgress), so a stop that hangs runs into systemd's time-out.
//
// Control requests arrive as signals on the main thread: SIGTERM is STOP (systemctl stop),
// SIGINT is SHUTDOWN, SIGUSR2 is INTERROGATE (the state is reported again). Only the main thread
// calls HandleControl and SetState; ReportStatus may also run on the pulse thread, which repeats
// a pending state every PulseInterval while it lasts.
#pragma once

#include "base/MvProgress.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mv {

enum class TMvServiceState : uint8_t { Stopped = 0, StartPending = 1, StopPending = 2, Running = 3 };

// The control codes of the service manager.
enum TMvServiceControl : uint32_t {
    scStop = 1,
    scInterrogate = 4,
    scShutdown = 5,
};

class TMvService {
public:
    // Sends one notification; false when it could not be sent.
    using TNotifier = std::function<bool(const std::string& state)>;

    // The notifier defaults to systemd's socket. A pulse interval of zero repeats nothing.
    explicit TMvService(TNotifier notifier = {},
                        std::chrono::milliseconds pulseInterval = std::chrono::milliseconds(2000));
    ~TMvService();
    TMvService(const TMvService&) = delete;
    TMvService& operator=(const TMvService&) = delete;

    void SetState(TMvServiceState state);
    TMvServiceState State() const;
    uint32_t CheckPoint() const;
    // Sends the current state again; a pending state advances its check point.
    void ReportStatus();

    // Handles one control request; true when the program is to stop (STOP, SHUTDOWN).
    bool HandleControl(uint32_t code);
    // The control request a signal stands for, or 0.
    static uint32_t ControlForSignal(int signal);
    // Logs an exception that left the daemon's own run, "Ошибка службы при выполнении: ...".
    static void LogRunError(const std::string& message);

    // What systemd is told for a state and check point.
    static std::string StatusText(TMvServiceState state, uint32_t checkPoint);

    // Wait hint: how long a pending state may last before it is reported again.
    static constexpr std::chrono::milliseconds WaitHint{5000};

private:
    void ReportLocked(bool logFailure = true);
    void Pulse(std::stop_token stop);
    // The step of HandleControl that may raise.
    bool ApplyControl(uint32_t code);

    TNotifier FNotify;
    std::chrono::milliseconds FPulseInterval;
    mutable std::mutex FLock;
    std::condition_variable_any FChanged;
    TMvServiceState FState = TMvServiceState::Stopped;
    TMvServiceState FReported = TMvServiceState::Stopped;
    bool FAnyReported = false;
    uint32_t FCheckPoint = 0;
    // NoteServiceProgress's count at the last report.
    uint64_t FProgressReported = 0;
    std::jthread FPulse;
};

// Tells the service host that stopping or starting work went a step further (a job ended, a task
// thread was joined). Safe from any thread, also when there is no service object.
void NoteServiceProgress();
// The same as a sink for the layers below the application, which report to base/MvProgress.h's
// ProgressSink; lives as long as the program.
IMvProgressSink& ServiceProgress();

// The daemon's service object; null when the program does not run as a daemon.
extern TMvService* Service;

// Installation of the autostart: a systemd unit where systemd is installed, an XDG autostart entry
// of the user's desktop session elsewhere.
struct TMvServiceSetup {
    enum class TKind { Auto, Systemd, Autostart };
    TKind Kind = TKind::Auto;
    // Where the unit goes; its "multi-user.target.wants" subfolder gets the link that enables it.
    std::string UnitFolder = "/etc/systemd/system/";
    // Where the autostart entry goes; empty: $XDG_CONFIG_HOME/autostart or ~/.config/autostart.
    std::string AutostartFolder;
    // The program to start; empty: this executable.
    std::string ExecutablePath;
    // Whether to tell systemd (daemon-reload, enable, disable). Auto: only for the system's own
    // unit folder on a machine that runs systemd.
    enum class TSystemctl { Auto, Never, Always } Systemctl = TSystemctl::Auto;
};

inline constexpr const char* ServiceName = "MervaneMS";
inline constexpr const char* ServiceDisplayName = "Mervane Mail Server";
inline constexpr const char* UnitName = "mervanems.service";
inline constexpr const char* AutostartName = "mervanems.desktop";

// The command line that starts the program as a service: the full path in quotes and "/service".
std::string ServiceCommandLine(const std::string& executablePath);
// The unit's text for a program path.
std::string ServiceUnitText(const std::string& executablePath);
// The autostart entry's text for a program path.
std::string AutostartEntryText(const std::string& executablePath);

bool IsInstalled(const TMvServiceSetup& setup = {});
// Installs (value true) or removes the autostart. Does nothing and succeeds when it is already so.
// On failure nothing is left changed, errorText gets the message for the user, and the result is
// false.
bool SetInstalled(bool value, std::string& errorText, const TMvServiceSetup& setup = {});

} // namespace mv
