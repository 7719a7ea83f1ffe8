/*
 * Tests TMvService, which turns states and control codes into notification strings for the service
 * manager, logs reports that fail, maps signals to control codes, repeats pending states on a
 * timed pulse, and installs itself as a systemd unit or an autostart entry. ServiceTest captures
 * each report through a notifier lambda and each log line through a subscription. FakeNotifySocket
 * acts as the manager's datagram socket, which the service finds through NOTIFY_SOCKET when it is
 * given no notifier. The install tests work only inside a temporary folder, with systemctl never
 * run.
 */
#include "service/MvService.h"

#include "MvTestUtil.h"
#include "log/MvLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Appended to every pending report, so that each one extends the manager's timeout by 5000000
// microseconds, i.e. five seconds.
const std::string Extend = "\nEXTEND_TIMEOUT_USEC=5000000";

// Expected start report; for example StartPending(2) gives "STATUS=Start pending, check point 2"
// followed by the extension line.
std::string StartPending(int checkPoint) {
    return "STATUS=Start pending, check point " + std::to_string(checkPoint) + Extend;
}
// Stop reports put STOPPING=1 before the status line; otherwise they have the same form as start
// reports.
std::string StopPending(int checkPoint) {
    return "STOPPING=1\nSTATUS=Stop pending, check point " + std::to_string(checkPoint) + Extend;
}
// The final states carry no extension line, and only Running carries READY=1.
const std::string Running = "READY=1\nSTATUS=Running";
const std::string Stopped = "STATUS=Stopped";

// Records what the service tells the service manager; can be made to fail on one kind of report.
class ServiceTest : public ::testing::Test {
protected:
    // Appends each line that Log emits during the test, so that tests can check exact log text and
    // check that nothing was logged.
    void SetUp() override {
        LogSubscription =
            Log->LineEvents.Subscribe([this](const std::string& line) { LogLines.push_back(line); });
    }
    // Reset here so that the observer stops writing into LogLines before the fixture's members are
    // destroyed.
    void TearDown() override { LogSubscription.Reset(); }

    // Builds the notifier handed to TMvService: it records each state string and returns true,
    // unless the string contains FailOn, in which case it throws. A report that throws is never
    // added to Sent.
    TMvService::TNotifier Recorder() {
        return [this](const std::string& state) {
            if (!FailOn.empty() && state.find(FailOn) != std::string::npos)
                throw std::runtime_error("socket gone");
            Sent.push_back(state);
            return true;
        };
    }

    // Every report the service made through the notifier, in order.
    std::vector<std::string> Sent;
    std::vector<std::string> LogLines;
    // Empty means no report fails; otherwise it is the text that makes a report throw.
    std::string FailOn;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// Trace of the expected list: the first StartPending reports check point 0, the repeated state 1,
// and ReportStatus 2. Running resets the count, and the interrogation repeats Running without
// stopping. Codes 2 and 99 send nothing, Stop gives StopPending(0), the next ReportStatus gives
// StopPending(1), and Stopped ends the sequence.
TEST_F(ServiceTest, ReportsEachStateWithRisingCheckPointsWhilePending) {
    // With a 0ms interval, the test expects no reports beyond those the calls themselves make.
    TMvService service(Recorder(), 0ms);
    service.SetState(TMvServiceState::StartPending);
    service.SetState(TMvServiceState::StartPending); // the start thread reports it once more
    service.ReportStatus();
    service.SetState(TMvServiceState::Running);
    // Interrogation re-sends the current state, which is the second Running in Sent, and returns
    // false because it does not stop the service.
    EXPECT_FALSE(service.HandleControl(scInterrogate));
    EXPECT_EQ(service.State(), TMvServiceState::Running);
    EXPECT_FALSE(service.HandleControl(2)); // a code the program does not accept: ignored
    EXPECT_FALSE(service.HandleControl(99));
    EXPECT_TRUE(service.HandleControl(scStop));
    service.ReportStatus();
    // Checked before Stopped: two stop reports have been made, at check points 0 and 1.
    EXPECT_EQ(service.CheckPoint(), 1u);
    service.SetState(TMvServiceState::Stopped);
    EXPECT_EQ(Sent, (std::vector<std::string>{StartPending(0), StartPending(1), StartPending(2), Running,
                                              Running, StopPending(0), StopPending(1), Stopped}));
    EXPECT_TRUE(LogLines.empty());
}

// Shutdown follows the same path as Stop: it returns true, enters StopPending and reports check
// point 0.
TEST_F(ServiceTest, ShutdownStopsLikeStop) {
    TMvService service(Recorder(), 0ms);
    service.SetState(TMvServiceState::Running);
    EXPECT_TRUE(service.HandleControl(scShutdown));
    EXPECT_EQ(service.State(), TMvServiceState::StopPending);
    EXPECT_EQ(Sent.back(), StopPending(0));
}

// Only reports containing STOPPING=1 fail here. A Stop whose report throws returns false and
// leaves the state at Running, while a Shutdown still returns true and stays in StopPending. Both
// cases log exactly one error line, naming the request and the exception text.
TEST_F(ServiceTest, AFailedRequestIsLoggedAndOnlyAStopGoesBack) {
    struct TCase {
        uint32_t Code;
        bool Stops;
        TMvServiceState After;
        std::string Line;
    };
    const std::vector<TCase> cases = {
        {scStop, false, TMvServiceState::Running, "Ошибка службы при останове: socket gone"},
        {scShutdown, true, TMvServiceState::StopPending, "Ошибка службы при завершении работы: socket gone"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        LogLines.clear();
        TMvService service(Recorder(), 0ms);
        service.SetState(TMvServiceState::Running);
        // Set after SetState(Running), so that only the stop report fails.
        FailOn = "STOPPING=1";
        EXPECT_EQ(service.HandleControl(c.Code), c.Stops);
        // Cleared so that no later report in this case fails.
        FailOn.clear();
        EXPECT_EQ(service.State(), c.After);
        ASSERT_EQ(LogLines.size(), 1u);
        // Log line layout relied on here: the kind character comes first, the source tag occupies
        // characters 21 to 28, and the text starts at character 35.
        EXPECT_EQ(LogLines[0][0], '!');
        EXPECT_EQ(LogLines[0].substr(21, 8), "MRV_APPL");
        EXPECT_EQ(LogLines[0].substr(35), c.Line);
    }
}

// A failed interrogation report logs the interrogation wording with the exception text and leaves
// the state untouched.
TEST_F(ServiceTest, InterrogationThatFailsIsLoggedWithItsWord) {
    TMvService service(Recorder(), 0ms);
    service.SetState(TMvServiceState::Running);
    FailOn = "READY=1";
    EXPECT_FALSE(service.HandleControl(scInterrogate));
    EXPECT_EQ(service.State(), TMvServiceState::Running);
    ASSERT_EQ(LogLines.size(), 1u);
    EXPECT_EQ(LogLines[0].substr(35), "Ошибка службы при осведомлении: socket gone");
}

TEST(ServiceSignals, EachControlSignalStandsForItsRequest) {
    // ControlForSignal maps SIGTERM to stop, SIGINT to shutdown and SIGUSR2 to interrogate. SIGHUP
    // maps to 0, meaning it carries no control request.
    EXPECT_EQ(TMvService::ControlForSignal(SIGTERM), scStop);
    EXPECT_EQ(TMvService::ControlForSignal(SIGINT), scShutdown);
    EXPECT_EQ(TMvService::ControlForSignal(SIGUSR2), scInterrogate);
    EXPECT_EQ(TMvService::ControlForSignal(SIGHUP), 0u);
}

// A notification socket like systemd's, bound in a temporary folder.
class FakeNotifySocket {
public:
    explicit FakeNotifySocket(const std::string& path) : FPath(path) {
        // A datagram Unix socket, matching what the service sends one report at a time. It is
        // close-on-exec so that the systemd-analyze child started by another test does not inherit
        // it.
        FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most sizeof sun_path minus one bytes; the zero-initialised address keeps the
        // path terminated.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A 10-second receive timeout stops Receive from blocking forever. On timeout recv returns
        // -1, which Receive turns into an empty string.
        timeval wait{10, 0};
        setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~FakeNotifySocket() { close(FFd); }
    FakeNotifySocket(const FakeNotifySocket&) = delete;
    FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

    // True when nothing arrives within the wait.
    bool NothingWithin(std::chrono::milliseconds wait) {
        // poll returns 0 only when the wait elapses with nothing readable; an error returns -1 and
        // so counts as false.
        pollfd p{FFd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    // Each recv takes one whole datagram of up to 4096 bytes, so each call returns exactly one
    // report.
    std::string Receive() {
        char buffer[4096];
        ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string FPath;
    int FFd = -1;
};

TEST(ServiceNotify, PendingStateIsRepeatedThroughTheSocketUntilItEnds) {
    test::TempDir dir("mvsvc");
    const std::string path = dir / "notify";
    FakeNotifySocket notify(path);
    test::ScopedEnv env("NOTIFY_SOCKET", path.c_str());
    // Given an empty notifier, the service sends its reports to the socket named by NOTIFY_SOCKET
    // and pulses every 5ms.
    TMvService service({}, 5ms);
    service.SetState(TMvServiceState::StartPending);
    EXPECT_EQ(notify.Receive(), StartPending(0));
    // The pulse reports the pending state again after each step of work, one check point higher.
    for (int checkPoint = 1; checkPoint <= 3; ++checkPoint) {
        // Marks one step of work; the next pulse then reports the pending state again with the
        // check point raised by one.
        NoteServiceProgress();
        EXPECT_EQ(notify.Receive(), StartPending(checkPoint));
    }
    service.SetState(TMvServiceState::Running);
    std::string received;
    // Allows up to 100 receives, each able to wait up to 10 seconds, because pulses queued before
    // Running arrive first.
    for (int i = 0; i < 100 && received != Running; ++i)
        received = notify.Receive(); // pulses already on their way come first
    EXPECT_EQ(received, Running);
    // Entering Running resets the check point to 0.
    EXPECT_EQ(service.CheckPoint(), 0u);
}

// During a stop, a pulse sends nothing unless progress was noted since the last report, so a hung
// stop lets the manager's timeout run out. 300ms spans about 60 pulses at 5ms.
TEST(ServiceNotify, StopTimeOutIsExtendedOnlyWhileTheStopProgresses) {
    test::TempDir dir("mvsvc");
    const std::string path = dir / "notify";
    FakeNotifySocket notify(path);
    test::ScopedEnv env("NOTIFY_SOCKET", path.c_str());
    TMvService service({}, 5ms);
    service.SetState(TMvServiceState::StopPending);
    EXPECT_EQ(notify.Receive(), StopPending(0));
    // A stop that hangs: dozens of pulses go by, and systemd hears nothing that extends its wait.
    EXPECT_TRUE(notify.NothingWithin(300ms));
    NoteServiceProgress();
    EXPECT_EQ(notify.Receive(), StopPending(1));
    EXPECT_TRUE(notify.NothingWithin(300ms));
    service.SetState(TMvServiceState::Stopped);
    EXPECT_EQ(notify.Receive(), Stopped);
}

// ---- installation ----

class ServiceInstallTest : public ::testing::Test {
protected:
    // Builds a program path containing a blank by copying /bin/true into a folder whose name has a
    // space. With Systemctl set to Never no systemctl runs, and the unit is written only under the
    // temporary "units" folder.
    void SetUp() override {
        // A program path with a blank, as "/opt/Mervane Mail/": the unit must quote it.
        std::filesystem::create_directories(Dir / "Mervane Mail");
        Program = Dir / "Mervane Mail/MervaneMS";
        std::filesystem::copy_file("/bin/true", Program);
        std::filesystem::create_directories(Dir / "units");
        Setup.Kind = TMvServiceSetup::TKind::Systemd;
        Setup.Systemctl = TMvServiceSetup::TSystemctl::Never;
        Setup.UnitFolder = Dir / "units/";
        Setup.ExecutablePath = Program;
    }
    // Expected unit file path and the symlink that enables it for multi-user.target.
    std::string Unit() const { return Dir / "units/mervanems.service"; }
    std::string WantsLink() const { return Dir / "units/multi-user.target.wants/mervanems.service"; }

    test::TempDir Dir{"mvunit"};
    std::string Program;
    TMvServiceSetup Setup;
    std::string Error;
};

TEST_F(ServiceInstallTest, InstallsAndRemovesTheUnitOnceEach) {
    // The unit must be absent before install; each step below checks IsInstalled against what is
    // on disk.
    EXPECT_FALSE(IsInstalled(Setup));
    ASSERT_TRUE(SetInstalled(true, Error, Setup)) << Error;
    EXPECT_TRUE(IsInstalled(Setup));
    const std::string unit = ReadFileBytes(Unit());
    // ExecStart quotes the program path because it contains a blank, and appends the /service
    // switch.
    for (const std::string& line : std::vector<std::string>{
             "Description=Mervane Mail Server\n", "Type=notify\n", "ExecStart=\"" + Program + "\" /service\n",
             "ExecReload=/bin/kill -HUP $MAINPID\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
             "LimitNOFILE=65536\n", "Restart=on-failure\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    // Enabling is done by a symlink in multi-user.target.wants that points at the unit file.
    EXPECT_EQ(std::filesystem::read_symlink(WantsLink()).string(), Unit());

    // Installed already: nothing is written.
    WriteFileBytes(Unit(), unit + "# edited by hand\n");
    EXPECT_TRUE(SetInstalled(true, Error, Setup));
    EXPECT_EQ(ReadFileBytes(Unit()), unit + "# edited by hand\n");

    ASSERT_TRUE(SetInstalled(false, Error, Setup)) << Error;
    EXPECT_FALSE(PathExists(Unit()));
    EXPECT_FALSE(PathExists(WantsLink()));
    EXPECT_FALSE(IsInstalled(Setup));
    // Removing a unit that is not installed still succeeds and leaves Error empty.
    EXPECT_TRUE(SetInstalled(false, Error, Setup));
    EXPECT_TRUE(Error.empty());
}

// Requires systemd-analyze; the verify output must be empty, so even warnings fail the test.
TEST_F(ServiceInstallTest, UnitPassesSystemdVerification) {
    ASSERT_EQ(access("/usr/bin/systemd-analyze", X_OK), 0) << "systemd-analyze is not installed";
    ASSERT_TRUE(SetInstalled(true, Error, Setup)) << Error;
    const std::string output = Dir / "verify.txt";
    // Both paths are single-quoted for the shell, and stderr is folded into the same output file.
    const std::string command = "/usr/bin/systemd-analyze verify '" + Unit() + "' >'" + output + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFileBytes(output);
    EXPECT_EQ(ReadFileBytes(output), "");
}

TEST_F(ServiceInstallTest, FailuresNameTheReasonAndLeaveNothingBehind) {
    TMvServiceSetup missing = Setup;
    // The unit folder does not exist: install must fail with a message that starts with the
    // install-failure text and ends with the quoted system error, and it must not create the
    // folder.
    missing.UnitFolder = Dir / "no such folder/";
    EXPECT_FALSE(SetInstalled(true, Error, missing));
    // rfind with position 0 is a starts-with check: the result is 0 only when the message begins
    // with that text.
    EXPECT_EQ(Error.rfind("Не удалось установить службу, ошибка: \"", 0), 0u) << Error;
    EXPECT_NE(Error.find("No such file or directory\""), std::string::npos) << Error;
    EXPECT_FALSE(PathExists(Dir / "no such folder"));

    // Something that cannot be unlinked where the unit should be.
    std::filesystem::create_directories(Unit());
    WriteFileBytes(Unit() + "/keep", "x");
    ASSERT_TRUE(IsInstalled(Setup));
    Error.clear();
    EXPECT_FALSE(SetInstalled(false, Error, Setup));
    EXPECT_EQ(Error.rfind("Не удалось удалить службу, ошибка: \"" + Unit() + ": ", 0), 0u) << Error;
    EXPECT_TRUE(PathExists(Unit() + "/keep"));
}

// With the Autostart kind, installing writes a desktop entry whose Exec quotes the program and
// adds /service, under AutostartFolder.
TEST_F(ServiceInstallTest, WithoutSystemdAnAutostartEntryStartsTheProgram) {
    TMvServiceSetup autostart = Setup;
    autostart.Kind = TMvServiceSetup::TKind::Autostart;
    autostart.AutostartFolder = Dir / "autostart/";
    const std::string entry = Dir / "autostart/mervanems.desktop";
    ASSERT_TRUE(SetInstalled(true, Error, autostart)) << Error;
    const std::string text = ReadFileBytes(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"" + Program + "\" /service\n"), std::string::npos) << text;
    EXPECT_TRUE(IsInstalled(autostart));

    // An entry written without quotes counts too; one for another program does not.
    WriteFileBytes(entry, "[Desktop Entry]\nExec=" + Program + " /service\n");
    // IsInstalled matches an Exec line for this program with or without quotes, and rejects one
    // naming any other program.
    EXPECT_TRUE(IsInstalled(autostart));
    WriteFileBytes(entry, "[Desktop Entry]\nExec=/usr/bin/other /service\n");
    EXPECT_FALSE(IsInstalled(autostart));

    // Installing over an existing entry succeeds, and removing it deletes the file.
    ASSERT_TRUE(SetInstalled(true, Error, autostart)) << Error;
    ASSERT_TRUE(SetInstalled(false, Error, autostart)) << Error;
    EXPECT_FALSE(PathExists(entry));
    EXPECT_FALSE(IsInstalled(autostart));
}

TEST(ServiceCommandLine, SpecialCharactersOfThePathAreEscaped) {
    // The path is wrapped in double quotes, and " $ and backslash each get a backslash before them
    // while % is doubled. For example, a"b$c%d\e becomes a\"b\$c%%d\\e.
    EXPECT_EQ(ServiceCommandLine("/opt/mervanems/MervaneMS"), "\"/opt/mervanems/MervaneMS\" /service");
    EXPECT_EQ(ServiceCommandLine("/opt/a\"b$c%d\\e/MervaneMS"),
              "\"/opt/a\\\"b\\$c%%d\\\\e/MervaneMS\" /service");
}

} // namespace
} // namespace mv
