/*
 * Tests the pppd-backed remote-access layer against a shell script put first on PATH as pppd. The
 * script records its pid, its arguments, the dial number from its environment and the contents of
 * any "file" argument into a records folder, then acts by peer name: "good" prints connection
 * lines and loops until SIGTERM, "busy" exits with status 8, and "stubborn" ignores SIGTERM. The
 * fixture builds bin, peers, rec and net folders in a temporary directory and points the options
 * at them. The tests cover availability, the peers folder as phone book, state reports, exit
 * statuses, forced ends, a foreign pppd seen through a fake proc folder, and the dial-up manager
 * driving it all.
 */
#include "scheduler/MvRASPppd.h"

#include "MvTestUtil.h"
#include "log/MvLog.h"
#include "scheduler/MvDialUp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;
using test::PathExists;
using test::ReadFileBytes;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFileBytes;

// Polls every 5 ms. The predicate is checked before the deadline on each turn, so it is always
// tried at least once, and one that turns true just at the limit still counts. Returns false only
// when the limit passed with the predicate still false.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Stands in for pppd: records how it was started, then plays the peer named after "call".
const char* const StandInScript = R"(#!/bin/sh
rec="$(dirname "$0")/../rec"
peer="$2"
echo "$$" > "$rec/$peer.pid"
printf '%s\n' "$@" > "$rec/$peer.args"
printf '%s' "$MERVANE_DIAL_NUMBER" > "$rec/$peer.number"
prev=""
for arg in "$@"; do
    if [ "$prev" = file ]; then cat "$arg" > "$rec/$peer.file"; fi
    prev="$arg"
done
case "$peer" in
good)
    echo "Serial connection established."
    echo "Connect: ppp0 <--> /dev/ttyS0"
    echo "CHAP authentication succeeded"
    echo "local  IP address 10.0.0.2"
    echo "remote IP address 10.0.0.1"
    trap 'echo yes > "$rec/$peer.term"; exit 5' TERM
    while :; do sleep 0.05; done ;;
busy)
    echo "Connect script failed"
    exit 8 ;;
stubborn)
    trap '' TERM
    while :; do sleep 0.05; done ;;
esac
exit 1
)";

// A folder with the stand-in pppd first on PATH, a peers folder, a folder of records.
class MvRASPppdTest : public ::testing::Test {
protected:
    MvRASPppdTest() : FPath("PATH", (Dir / "bin" + ":" + OldPath()).c_str()) {}

    // The script finds its records at dirname($0)/../rec, so bin and rec must stay sibling folders
    // under Dir.
    void SetUp() override {
        for (const char* folder : {"bin", "peers", "rec", "net"})
            std::filesystem::create_directory(Dir / folder);
        // The script must be executable, or PATH lookup and exec would skip it.
        WriteFileBytes(Dir / "bin/pppd", StandInScript);
        ::chmod((Dir / "bin/pppd").c_str(), 0755);
        // Two phone comments with different spacing and a user line with a trailing comment; the
        // tests expect the first number as the local one, the second as an alternate, and the user
        // name without quotes.
        WriteFileBytes(Dir / "peers/good", "# phone: 5551234\n#phone:5550000\nuser \"alice\" # saved\n");
        WriteFileBytes(Dir / "peers/busy", "# phone: 5559999\n");
        WriteFileBytes(Dir / "peers/stubborn", "");
        // A hidden file, a backup file ending in "~" and a subfolder, none of which may show up as
        // entries.
        WriteFileBytes(Dir / "peers/.hidden", "");
        WriteFileBytes(Dir / "peers/good~", "");
        std::filesystem::create_directory(Dir / "peers/sub");
        Options.PeersFolder = Dir / "peers";
        Options.NetFolder = Dir / "net";
        // A short grace keeps the wait brief before the stubborn peer, which ignores SIGTERM, is
        // ended by other means.
        Options.HangUpGrace = 300ms;
    }

    static std::string OldPath() {
        const char* path = std::getenv("PATH");
        // Falls back to a fixed search path when PATH is unset.
        return path ? path : "/usr/bin:/bin";
    }

    // When the record holds no number yet, atoi gives 0. The stubborn test relies on this while it
    // waits for the script to start.
    pid_t PidOf(const std::string& peer) {
        return static_cast<pid_t>(std::atoi(ReadFileBytes(Dir / "rec/" + peer + ".pid").c_str()));
    }
    // Gone and reaped: a zombie would still answer signal 0.
    static bool Reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

    TempDir Dir{"mvpppd"};
    TMvPppdOptions Options;

private:
    ScopedEnv FPath;
};

// The states one dialling reported, safe to read while they come.
struct StateLog {
    // Guards Reports, since notifications arrive on another thread while the test reads.
    std::mutex Lock;
    std::vector<std::pair<int, int>> Reports;
    // The callback captures this, so the StateLog must outlive every report the dial can still
    // make.
    TMvRasNotify Notify() {
        return [this](int state, int error) {
            std::lock_guard lock(Lock);
            Reports.emplace_back(state, error);
        };
    }
    // Returns a copy taken under the lock, so callers can iterate without holding it.
    std::vector<std::pair<int, int>> Get() {
        std::lock_guard lock(Lock);
        return Reports;
    }
    bool Has(int state) {
        for (auto [s, e] : Get())
            if (s == state)
                return true;
        return false;
    }
};

TEST_F(MvRASPppdTest, AvailableOnlyWithPppd) {
    TMvRasPppd onPath(Options);
    EXPECT_TRUE(onPath.Available());
    EXPECT_EQ(onPath.ProgramPath(), Dir / "bin/pppd");

    // With Program pointing at a missing file, every call below fails as unavailable.
    Options.Program = Dir / "bin/missing";
    TMvRasPppd without(Options);
    EXPECT_FALSE(without.Available());
    std::vector<std::string> names;
    std::string active;
    TMvRasHandle handle = 0;
    EXPECT_EQ(without.EnumEntries(names), RasErrorUnavailable);
    EXPECT_EQ(without.EnumConnections(active), RasErrorUnavailable);
    // The dial fields are entry, number, user name, password and a fifth left empty. A refused
    // dial leaves the handle at 0.
    EXPECT_EQ(without.Dial({"good", "T1", "", "", ""}, nullptr, handle), RasErrorUnavailable);
    EXPECT_EQ(handle, 0u);

    // The manager asks the layer for availability; an unavailable layer gives no entries after a
    // refresh.
    TMvDialUp manager(std::make_unique<TMvRasPppd>(Options));
    EXPECT_FALSE(manager.Available());
    manager.RefreshEntries();
    EXPECT_EQ(manager.Entries.Count(), 0u);
}

TEST_F(MvRASPppdTest, PhoneBookIsThePeersFolder) {
    TMvRasPppd ras(Options);
    std::vector<std::string> names;
    // Names come back sorted, without the hidden file, the "~" backup or the subfolder.
    ASSERT_EQ(ras.EnumEntries(names), RasSuccess);
    EXPECT_EQ(names, (std::vector<std::string>{"busy", "good", "stubborn"}));

    TMvRasEntryProperties properties;
    ASSERT_EQ(ras.GetEntryProperties("good", properties), RasSuccess);
    EXPECT_EQ(properties.LocalPhoneNumber, "5551234");
    EXPECT_EQ(properties.AlternateNumbers, (std::vector<std::string>{"5550000"}));
    TMvRasDialParams saved;
    ASSERT_EQ(ras.GetEntryDialParams("good", saved), RasSuccess);
    EXPECT_EQ(saved.UserName, "alice");

    // Paths that leave the folder, hidden names and the empty name are refused as not found, both
    // when reading properties and when dialling.
    for (const char* name : {"missing", "../peers/good", ".hidden", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ras.GetEntryProperties(name, properties), RasErrorEntryNotFound);
        TMvRasHandle handle = 0;
        EXPECT_EQ(ras.Dial({name, "T1", "", "", ""}, nullptr, handle), RasErrorEntryNotFound);
    }

    // A peers folder that does not exist is a phone-book error, not an empty list.
    Options.PeersFolder = Dir / "no-such-folder";
    TMvRasPppd noFolder(Options);
    EXPECT_EQ(noFolder.EnumEntries(names), RasErrorCannotOpenPhoneBook);
}

TEST_F(MvRASPppdTest, DialRunsPppdForThePeerAndHangUpEndsIt) {
    TMvRasPppd ras(Options);
    StateLog states;
    TMvRasHandle handle = 0;
    // Dial returns at once. The states are reported later from another thread, so the test waits
    // for the connected state before it compares the whole list.
    ASSERT_EQ(ras.Dial({"good", "T9,5551234", "bob", "se\"cret", ""}, states.Notify(), handle), RasSuccess);
    ASSERT_TRUE(WaitUntil([&] { return states.Has(RasStateConnected); }));
    EXPECT_EQ(states.Get(),
              (std::vector<std::pair<int, int>>{{0, 0}, {2, 0}, {3, 0}, {4, 0}, {14, 0}, {8192, 0}}));

    std::string active;
    EXPECT_EQ(ras.EnumConnections(active), RasSuccess);
    EXPECT_EQ(active, "good");
    // The number is passed to pppd through MERVANE_DIAL_NUMBER, not as an argument.
    EXPECT_EQ(ReadFileBytes(Dir / "rec/good.number"), "T9,5551234");
    std::string args = ReadFileBytes(Dir / "rec/good.args");
    // rfind with position 0 is a starts-with check on the recorded argument list, one argument per
    // line.
    EXPECT_EQ(args.rfind("call\ngood\nnodetach\nlogfd\n1\nuser\nbob\nfile\n", 0), 0u) << args;
    // The password file is the last argument. The test takes what follows the last "file" line and
    // drops the newline printf added.
    std::string passwordFile = args.substr(args.rfind("file\n") + 5);
    passwordFile.pop_back();
    // The password is written quoted, with the inner quote escaped by a backslash, to a file only
    // the owner can read or write.
    EXPECT_EQ(ReadFileBytes(Dir / "rec/good.file"), "password \"se\\\"cret\"\n");
    EXPECT_EQ(test::FileMode(passwordFile), 0600);
    int state = 0, error = 0;
    EXPECT_EQ(ras.GetConnectStatus(handle, state, error), RasSuccess);
    EXPECT_EQ(state, RasStateConnected);

    // The pid is read before the hang-up, so the test can check afterwards that the process was
    // collected.
    const pid_t pid = PidOf("good");
    EXPECT_EQ(ras.HangUp(handle), RasSuccess);
    // The term record is written by the script's TERM trap, so it proves SIGTERM was sent. Reaped
    // then shows HangUp also waited for the child.
    EXPECT_TRUE(PathExists(Dir / "rec/good.term")) << "pppd is asked to end with SIGTERM";
    EXPECT_TRUE(Reaped(pid));
    // The hang-up deletes the password file and makes the handle invalid, so a second HangUp
    // fails.
    EXPECT_FALSE(PathExists(passwordFile));
    EXPECT_EQ(ras.GetConnectStatus(handle, state, error), RasErrorInvalidHandle);
    EXPECT_EQ(states.Get().size(), 6u) << "nothing is reported after the hang-up";
    EXPECT_EQ(ras.HangUp(handle), RasErrorInvalidHandle);
}

TEST_F(MvRASPppdTest, PppdThatFailsReportsItsExitStatus) {
    TMvRasPppd ras(Options);
    StateLog states;
    TMvRasHandle handle = 0;
    // The busy script prints a connect-script failure and exits with 8 without connecting.
    ASSERT_EQ(ras.Dial({"busy", "P5559999", "", "", ""}, states.Notify(), handle), RasSuccess);
    ASSERT_TRUE(WaitUntil([&] { return states.Has(RasStateDisconnected); }));
    // The exit status becomes the error of the final Disconnected report.
    EXPECT_EQ(states.Get().back(), (std::pair<int, int>{RasStateDisconnected, 8}));
    int state = 0, error = 0;
    // The handle stays valid after pppd has exited, so the status stays readable until HangUp.
    EXPECT_EQ(ras.GetConnectStatus(handle, state, error), RasSuccess);
    EXPECT_EQ(state, RasStateDisconnected);
    EXPECT_EQ(error, 8);
    // Exit status 8 maps to a pppd message, while RAS codes map to texts of their own.
    EXPECT_EQ(ras.GetErrorString(8), "pppd: сценарий соединения завершился с ошибкой");
    EXPECT_EQ(ras.GetErrorString(RasErrorInvalidHandle), "Неверный дескриптор соединения");
    // Starts as "x" to show EnumConnections clears the name when nothing is connected.
    std::string active = "x";
    EXPECT_EQ(ras.EnumConnections(active), RasSuccess);
    EXPECT_EQ(active, "");
    EXPECT_TRUE(Reaped(PidOf("busy")));
    // Hanging up a connection that already ended still succeeds.
    EXPECT_EQ(ras.HangUp(handle), RasSuccess);
}

TEST_F(MvRASPppdTest, PppdThatIgnoresSigtermIsKilled) {
    TMvRasPppd ras(Options);
    StateLog states;
    TMvRasHandle handle = 0;
    ASSERT_EQ(ras.Dial({"stubborn", "T1", "", "", ""}, states.Notify(), handle), RasSuccess);
    // Waits only until the script has started. The pid is written before the TERM trap is set, so
    // this does not prove the trap is in place.
    ASSERT_TRUE(WaitUntil([&] { return PidOf("stubborn") > 0; }));
    const pid_t pid = PidOf("stubborn");
    EXPECT_EQ(ras.HangUp(handle), RasSuccess);
    // HangUp returns only after the process that ignored SIGTERM is gone and collected.
    EXPECT_TRUE(Reaped(pid));
}

TEST_F(MvRASPppdTest, PppdOfSomeoneElseCountsWhileAPppLinkExists) {
    const std::string proc = Dir / "proc";
    std::filesystem::create_directories(proc + "/4242");
    std::filesystem::create_directories(proc + "/77");
    WriteFileBytes(proc + "/4242/comm", "pppd\n");
    // The explicit lengths keep the NUL separators of a real cmdline: 15 + 5 + 7 = 27 bytes here,
    // and 5 + 5 + 5 = 15 for the bash entry.
    WriteFileBytes(proc + "/4242/cmdline", std::string("/usr/sbin/pppd\0call\0office\0", 27));
    // A non-pppd process with the same "call" arguments must not count.
    WriteFileBytes(proc + "/77/comm", "bash\n");
    WriteFileBytes(proc + "/77/cmdline", std::string("bash\0call\0home\0", 15));
    // Points the process scan at the fake proc folder.
    Options.ProcFolder = proc;
    TMvRasPppd ras(Options);
    std::string active;

    EXPECT_EQ(ras.EnumConnections(active), RasSuccess);
    // A foreign pppd counts only once a ppp interface exists in the net folder.
    EXPECT_EQ(active, "") << "no ppp link: that pppd has not connected";

    std::filesystem::create_directory(Dir / "net/ppp0");
    EXPECT_EQ(ras.EnumConnections(active), RasSuccess);
    // The connection is named after the argument that follows "call".
    EXPECT_EQ(active, "office");

    StateLog states;
    TMvRasHandle handle = 0;
    ASSERT_EQ(ras.Dial({"good", "T1", "", "", ""}, states.Notify(), handle), RasSuccess);
    ASSERT_TRUE(WaitUntil([&] { return states.Has(RasStateConnected); }));
    // The foreign link plus this dial make two connections, which EnumConnections reports as an
    // error instead of a name.
    EXPECT_EQ(ras.EnumConnections(active), RasErrorTooManyConnections);
    EXPECT_EQ(ras.HangUp(handle), RasSuccess);
}

// The dial-up lines logged while it lives, as "kind + text".
class DialUpLines {
public:
    // Raises the level to llEvent so the dial-up event lines are written, and remembers the old
    // level for the destructor.
    DialUpLines() : FOldLevel(Log->GetLevel()) {
        Log->SetLevel(llEvent);
        LogSubscription = Log->LineEvents.Subscribe([this](const std::string& line) {
            size_t at = line.find(" DIAL-UP      ");
            if (at == std::string::npos)
                return;
            std::lock_guard lock(FLock);
            // Keeps the line's first character as its kind (space, "*", "+" or "-" in the test
            // below) and the text past the DIAL-UP marker.
            FLines.push_back(line.substr(0, 1) + line.substr(at + 15));
        });
    }
    ~DialUpLines() {
        // The subscription is reset before the level is restored, so no callback runs on a
        // half-ended object.
        LogSubscription.Reset();
        Log->SetLevel(FOldLevel);
    }
    std::vector<std::string> Get() {
        std::lock_guard lock(FLock);
        return FLines;
    }

private:
    uint8_t FOldLevel;
    std::mutex FLock;
    std::vector<std::string> FLines;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

TEST_F(MvRASPppdTest, ManagerDialsAndHangsUpThroughPppd) {
    DialUpLines lines;
    {
        TMvDialUp manager(std::make_unique<TMvRasPppd>(Options));
        manager.RefreshEntries();
        ASSERT_EQ(manager.Entries.Count(), 3u);
        TMvDialUpEntry* good = manager.Entries.FindByName("good");
        ASSERT_NE(good, nullptr);
        EXPECT_EQ(good->Phones, (std::vector<std::string>{"5551234", "5550000"}));
        // One try each, so the busy entry fails after a single attempt instead of retrying.
        good->TryCount = 1;
        TMvDialUpEntry* busy = manager.Entries.FindByName("busy");
        busy->TryCount = 1;

        // Connect reports the failed dial with false; the failure lines appear in the log below.
        EXPECT_FALSE(manager.Connect(true, "busy", false));
        ASSERT_TRUE(manager.Connect(true, "good", false));
        EXPECT_TRUE(manager.TryJobStarted());
        const pid_t pid = PidOf("good");
        // JobEnded hangs up the connection, and the check below shows the pppd process was
        // collected.
        manager.JobEnded();
        EXPECT_TRUE(Reaped(pid));
    }
    // The manager's scope has ended before the lines are read, so the disconnection line is in.
    // The logged number is the peer's phone with a "T" in front, and the failure line carries the
    // exit status in brackets.
    EXPECT_EQ(lines.Get(), (std::vector<std::string>{" Дозвон на \"busy\" по номеру T5559999, попытка 1 из 1",
                                                     "*pppd: сценарий соединения завершился с ошибкой [8]",
                                                     "*Не удалось установить соединение \"busy\"",
                                                     " Дозвон на \"good\" по номеру T5551234, попытка 1 из 1",
                                                     "+Соединение \"good\" установлено",
                                                     "-Соединение \"good\" разорвано"}));
}

} // namespace
} // namespace mv
