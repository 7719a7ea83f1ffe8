/*
 * Runs pppd as a remote access backend: entries are read straight from peer files, and each
 * dialling is one pppd child tracked by a TSession. Dial builds the command line, spawns pppd with
 * its output on a pipe, puts the session into FSessions under FLock and starts a thread running
 * Watch. Watch turns output lines into states, reaps the child with waitpid, cleans up the pipe
 * and the password file, then reports the disconnect. HangUp takes the session out of the map,
 * signals its process group, waits for Watch to see the end and joins it. FLock guards the map and
 * each session's Lock guards its state; where both are needed, the session's Lock is taken inside
 * FLock.
 */
#include "scheduler/MvRASPppd.h"

#include "base/MvText.h"
#include "platform/MvFd.h"
#include "platform/MvFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared here for DialEnvironment, which copies the process environment; POSIX does not require
// any header to declare it.
extern char** environ;

namespace mv {

namespace fs = std::filesystem;

namespace {

// pppd's own exit status for "terminated by a signal", also used when it was killed outright.
constexpr int PppdSignalled = 5;
// How long each round of Watch waits for output before asking waitpid whether pppd has ended, so
// an exit is noticed within about this time even while the pipe stays silent.
constexpr int OutputPollMs = 50;

// Adds a single '/' so that names can be joined by plain concatenation, e.g. "/etc/ppp/peers"
// becomes "/etc/ppp/peers/"; an empty folder stays empty.
std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// Directories and files without execute permission for this process are rejected; access checks
// with the real user and group IDs.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A configured path is taken as it is or not at all, with no fallback to PATH; otherwise the PATH
// folders are searched in order, then /usr/sbin and /sbin.
std::string FindProgram(const std::string& configured) {
    if (!configured.empty())
        return IsExecutableFile(configured) ? configured : std::string();
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string rest = path;
        while (!rest.empty()) {
            std::string folder = FetchToken(rest, false, ":", true);
            if (!folder.empty()) // an empty element would mean the current folder: never trusted
                folders.push_back(folder);
        }
    }
    // Appended after the PATH folders, so a pppd found on PATH wins; a folder listed twice does no
    // harm, because the first hit returns.
    folders.insert(folders.end(), {"/usr/sbin", "/sbin"});
    for (const std::string& folder : folders)
        if (IsExecutableFile(WithSlash(folder) + "pppd"))
            return WithSlash(folder) + "pppd";
    return {};
}

// A name that pppd's "call" resolves inside the peers folder and nowhere else.
bool IsPeerName(const std::string& name) {
    // A leading dot excludes ".", ".." and hidden files, and with no '/' the name cannot leave
    // PeersFolder when ReadPeer appends it.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos;
}

// Used only for listing: it also hides backups ending in '~' and names containing ".dpkg-", which
// IsPeerName alone would still accept for dialling.
bool IsPeerFileName(const std::string& name) {
    return IsPeerName(name) && name.back() != '~' && name.find(".dpkg-") == std::string::npos;
}

// The words of an options line as pppd reads them: blanks separate, double quotes group, a
// backslash takes the next character as it is, "#" outside quotes starts a comment.
std::vector<std::string> OptionWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A backslash at the very end of the line has no next character, so it falls through to
        // the last branch and is kept literally.
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (c == '"') {
            // The quote marks themselves are dropped; inWord is set so that an empty pair still
            // makes a word, e.g. user "" gives {"user", ""}.
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && c == '#') {
            // Outside quotes, '#' ends the line even in the middle of a word: a#b gives {"a"}.
            break;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

// A word as an options file needs it: quoted, with quotes and backslashes escaped.
std::string QuotedOption(const std::string& text) {
    // For example a"b\c becomes "a\"b\\c", which OptionWords reads back as a"b\c.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The state that one of pppd's messages shows, or -1.
int StateOfMessage(const std::string& line) {
    // Tests run from the latest stage back, so a line gets the most advanced state it matches.
    if (line.find("local  IP address") != std::string::npos)
        return RasStateConnected;
    if (line.find("authentication succeeded") != std::string::npos)
        return RasStateAuthenticated;
    // rfind at position 0 only tests for a prefix, so the line must begin with "Connect: ".
    if (line.rfind("Connect: ", 0) == 0)
        return RasStateAllDevicesConnected;
    if (line.find("Serial connection established") != std::string::npos)
        return RasStateDeviceConnected;
    return -1;
}

// Appends what the pipe holds now; true at its end.
bool ReadAvailable(int fd, std::string& pending) {
    // Drains the non-blocking pipe until it would block. It returns true at end of file and also
    // on any read error other than EAGAIN, so a failing pipe is treated as ended and no longer
    // polled.
    char buffer[4096];
    for (;;) {
        const ssize_t got = ReadSome(fd, buffer, sizeof buffer);
        if (got > 0)
            pending.append(buffer, static_cast<size_t>(got));
        else if (got == 0)
            return true;
        else
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Removes every complete line from pending and leaves the unfinished tail for the next read. With
// all set, the tail is returned as well: "a\nb\nc" gives {"a","b"} and keeps "c", or gives
// {"a","b","c"}.
std::vector<std::string> TakeLines(std::string& pending, bool all) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
        lines.push_back(pending.substr(start, end - start));
        start = end + 1;
    }
    pending.erase(0, start);
    if (all && !pending.empty()) {
        lines.push_back(pending);
        pending.clear();
    }
    return lines;
}

// The error a finished pppd leaves: its exit status, or pppd's own code for a signal.
int ErrorOfStatus(int status) {
    // Any status other than a normal exit maps to PppdSignalled: exit(8) gives 8, and a SIGKILL
    // gives 5.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return PppdSignalled;
}

// Writes the password into an options file only the owner can read; empty on failure.
std::string WritePasswordFile(const std::string& password) {
    // mkostemp replaces the six X characters inside path itself, so the buffer must be writable
    // and its length must not change.
    std::string path = (fs::temp_directory_path() / "mervane-pppd-XXXXXX").string();
    // O_CLOEXEC keeps this descriptor out of pppd, which opens the file by its path.
    TMvFd file(::mkostemp(path.data(), O_CLOEXEC)); // created with mode 0600
    if (!file.IsOpen())
        return {};
    std::string content = "password " + QuotedOption(password) + "\n";
    bool written = WriteAll(file.Get(), content.data(), content.size());
    file.Reset();
    // A partly written file is unlinked, so no stray file holds part of the password.
    if (!written) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

// The environment of pppd: ours, with the number to dial.
std::vector<std::string> DialEnvironment(const std::string& number) {
    // Any inherited entry for the variable is dropped, so the one appended last is the only one;
    // the number is added even when it is empty.
    std::string prefix = std::string(DialNumberVariable) + "=";
    std::vector<std::string> env;
    for (char** item = environ; item != nullptr && *item != nullptr; ++item)
        if (std::string_view(*item).rfind(prefix, 0) != 0)
            env.emplace_back(*item);
    env.push_back(prefix + number);
    return env;
}

// The pointers point into texts, so texts must outlive the result and must not be resized
// meanwhile; the final null ends the argv or envp list.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the program with its output on writeEnd and its input from /dev/null, in a process group
// of its own and with the signals at their defaults; 0 on success, else errno.
int SpawnPppd(const std::string& program, std::vector<std::string>& args, std::vector<std::string>& env,
              int writeEnd, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The child applies these actions in order: stdin from /dev/null, then stdout and stderr onto
    // the pipe. The pipe's own ends carry O_CLOEXEC, so only descriptors 1 and 2 reach pppd.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 2);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, signal);
    // An empty mask means no signal blocked in the calling thread stays blocked in pppd, so the
    // SIGTERM from HangUp can be delivered.
    posix_spawnattr_setsigmask(&attributes, &none);
    // A signal ignored in this process would stay ignored across exec; this restores the default
    // action for these five.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 with SETPGROUP makes the child lead a new group whose id is its pid, which is what
    // kill(-Pid) aims at.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = PointersTo(args);
    std::vector<char*> envp = PointersTo(env);
    // Returns an error number instead of setting errno; pid is only meaningful when the result is
    // 0.
    int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// Returns empty both for an unreadable file and for an empty one; ForeignConnections treats either
// as a process that is not pppd.
std::string ReadSmallFile(const std::string& path) {
    std::string content;
    int error = 0;
    if (!ReadWholeFile(path, content, error))
        return {};
    return content;
}

} // namespace

// One dialling, shared by FSessions, the watcher thread and any running HangUp. If pppd ends by
// itself, the session stays in the map with its final state until HangUp removes it.
struct TMvRasPppd::TSession {
    std::string EntryName;
    // Set by SpawnPppd, and also the id of pppd's process group.
    pid_t Pid = -1;
    // Non-blocking read end of pppd's output; only Watch reads it and closes it.
    int Output = -1;
    std::string PasswordFile;
    TMvRasNotify Notify;
    // Set by HangUp before it signals. From then on Watch still stores states but no longer calls
    // Notify.
    std::atomic<bool> HangingUp{false};
    std::thread Watcher;

    // Guards the fields below and, with Exited, the pid: a reaped pid is never signalled.
    std::mutex Lock;
    // Woken by Watch once Exited is set, for a HangUp waiting on the end.
    std::condition_variable Ended;
    // -1 until Watch reports the first state.
    int State = -1;
    int Error = 0;
    bool Exited = false;

    void Signal(int signal) {
        std::lock_guard lock(Lock);
        if (!Exited)
            ::kill(-Pid, signal); // the whole group: pppd and the scripts it runs
    }
};

// The program is looked up once here; the folders gain a trailing slash for joining by
// concatenation.
TMvRasPppd::TMvRasPppd(TMvPppdOptions options) : FOptions(std::move(options)) {
    FOptions.PeersFolder = WithSlash(FOptions.PeersFolder);
    FOptions.ProcFolder = WithSlash(FOptions.ProcFolder);
    FOptions.NetFolder = WithSlash(FOptions.NetFolder);
    FProgram = FindProgram(FOptions.Program);
}

// Handles are copied out first because HangUp takes FLock itself and erases from FSessions;
// calling it while iterating the map under FLock would deadlock.
TMvRasPppd::~TMvRasPppd() {
    std::vector<TMvRasHandle> handles;
    {
        std::lock_guard lock(FLock);
        for (const auto& [handle, session] : FSessions)
            handles.push_back(handle);
    }
    for (TMvRasHandle handle : handles)
        HangUp(handle);
}

// Returns false both for a name that fails IsPeerName and for an unreadable file. The split keeps
// a last line that has no newline.
bool TMvRasPppd::ReadPeer(const std::string& entryName, std::vector<std::string>& lines) {
    if (!IsPeerName(entryName))
        return false;
    std::string content;
    int error = 0;
    if (!ReadWholeFile(FOptions.PeersFolder + entryName, content, error))
        return false;
    lines = TakeLines(content, true);
    return true;
}

int TMvRasPppd::EnumEntries(std::vector<std::string>& names) {
    names.clear();
    if (!Available())
        return RasErrorUnavailable;
    std::error_code error;
    // A missing or unreadable peers folder gives RasErrorCannotOpenPhoneBook, not an empty list.
    fs::directory_iterator folder(FOptions.PeersFolder, error);
    if (error)
        return RasErrorCannotOpenPhoneBook;
    for (const fs::directory_entry& item : folder) {
        std::string name = item.path().filename().string();
        std::error_code typeError;
        // is_regular_file follows symlinks, so a link to a peer file is listed; an error while
        // checking the type counts as not regular.
        if (IsPeerFileName(name) && item.is_regular_file(typeError))
            names.push_back(name);
    }
    // Sorted by byte value, since directory order is arbitrary.
    std::sort(names.begin(), names.end());
    return RasSuccess;
}

int TMvRasPppd::GetEntryProperties(const std::string& entryName, TMvRasEntryProperties& properties) {
    if (!Available())
        return RasErrorUnavailable;
    std::vector<std::string> lines;
    if (!ReadPeer(entryName, lines))
        return RasErrorEntryNotFound;
    // Reset only once the entry is found, so a failed call leaves properties untouched.
    properties = {};
    bool first = true;
    for (const std::string& line : lines) {
        std::string text = Trim(line, " \t\r\n");
        if (text.empty() || text.front() != '#')
            continue;
        text = Trim(text.substr(1), " \t\r\n");
        // Blanks around the tag are allowed: "#  phone: 555" and "#phone:555" both give 555.
        if (!SameTextAscii(text.substr(0, 6), "phone:"))
            continue;
        std::string number = Trim(text.substr(6), " \t\r\n");
        if (number.empty())
            continue;
        // The first non-empty number becomes the main one and every later one an alternate, in
        // file order.
        if (first)
            properties.LocalPhoneNumber = number;
        else
            properties.AlternateNumbers.push_back(number);
        first = false;
    }
    return RasSuccess;
}

int TMvRasPppd::GetEntryDialParams(const std::string& entryName, TMvRasDialParams& params) {
    if (!Available())
        return RasErrorUnavailable;
    std::vector<std::string> lines;
    if (!ReadPeer(entryName, lines))
        return RasErrorEntryNotFound;
    // The password stays in pppd's secrets files, which pppd reads itself.
    params.UserName.clear();
    params.Password.clear();
    params.Domain.clear();
    for (const std::string& line : lines) {
        std::vector<std::string> words = OptionWords(line);
        // A later "user" line overwrites an earlier one, so the last one wins; "user" must be the
        // line's first word.
        if (words.size() >= 2 && words[0] == "user")
            params.UserName = words[1];
    }
    return RasSuccess;
}

std::vector<std::string> TMvRasPppd::ForeignConnections(const std::vector<pid_t>& own) {
    std::vector<std::string> names;
    std::error_code error;
    bool linkExists = false;
    // An unreadable NetFolder leaves the loop empty, so no foreign connection is reported.
    for (const fs::directory_entry& item : fs::directory_iterator(FOptions.NetFolder, error))
        if (item.path().filename().string().rfind("ppp", 0) == 0)
            linkExists = true;
    // Without a ppp interface no process scan is made, so a foreign pppd is not counted.
    if (!linkExists)
        return names;
    for (const fs::directory_entry& item : fs::directory_iterator(FOptions.ProcFolder, error)) {
        std::string pidText = item.path().filename().string();
        // Only all-digit names are process folders; names such as "self" are skipped.
        if (pidText.empty() || !std::all_of(pidText.begin(), pidText.end(), ::isdigit))
            continue;
        pid_t pid = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
        // A pppd started here is left out because EnumConnections reports it from its own session.
        if (std::find(own.begin(), own.end(), pid) != own.end())
            continue;
        std::string folder = item.path().string() + "/";
        // comm ends in a newline, hence the trim; a process that vanished reads as empty and is
        // skipped.
        if (Trim(ReadSmallFile(folder + "comm"), " \t\r\n") != "pppd")
            continue;
        std::string cmdline = ReadSmallFile(folder + "cmdline");
        std::vector<std::string> args;
        // Arguments in cmdline are separated by NUL bytes; each word that follows a "call" is
        // taken once as a peer name.
        for (size_t start = 0; start < cmdline.size();) {
            size_t end = cmdline.find('\0', start);
            if (end == std::string::npos)
                end = cmdline.size();
            args.push_back(cmdline.substr(start, end - start));
            start = end + 1;
        }
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "call" && std::find(names.begin(), names.end(), args[i + 1]) == names.end())
                names.push_back(args[i + 1]);
    }
    return names;
}

int TMvRasPppd::EnumConnections(std::string& entryName) {
    entryName.clear();
    if (!Available())
        return RasErrorUnavailable;
    std::vector<std::string> active;
    std::vector<pid_t> own;
    {
        // Each session's Lock is taken inside FLock here; no code in this file takes the two in
        // the opposite order.
        std::lock_guard lock(FLock);
        for (const auto& [handle, session] : FSessions) {
            // Every own pid is collected, connected or not, so that ForeignConnections skips all
            // of them.
            own.push_back(session->Pid);
            std::lock_guard sessionLock(session->Lock);
            // A session whose pppd has exited, even if HangUp has not removed it yet, is not
            // active.
            if (session->State == RasStateConnected && !session->Exited)
                active.push_back(session->EntryName);
        }
    }
    for (std::string& name : ForeignConnections(own))
        active.push_back(std::move(name));
    // A foreign pppd on the same peer as an own connection still counts as a second entry, so it
    // gives RasErrorTooManyConnections.
    if (active.size() > 1)
        return RasErrorTooManyConnections;
    if (!active.empty())
        entryName = active.front();
    return RasSuccess;
}

int TMvRasPppd::Dial(const TMvRasDialParams& params, TMvRasNotify notify, TMvRasHandle& handle) {
    // handle stays 0 on every failure.
    handle = 0;
    if (!Available())
        return RasErrorUnavailable;
    std::vector<std::string> peer;
    if (!ReadPeer(params.EntryName, peer))
        return RasErrorEntryNotFound;

    auto session = std::make_shared<TSession>();
    session->EntryName = params.EntryName;
    session->Notify = std::move(notify);
    // Options after "call" override the peer's own.
    std::vector<std::string> args = {FProgram, "call", params.EntryName, "nodetach", "logfd", "1"};
    if (!params.UserName.empty())
        args.insert(args.end(), {"user", params.UserName});
    if (!params.Password.empty()) {
        // Written before the steps that can fail, so each later early return unlinks it.
        session->PasswordFile = WritePasswordFile(params.Password);
        if (session->PasswordFile.empty())
            return RasErrorCannotStart;
        args.insert(args.end(), {"file", session->PasswordFile});
    }
    std::vector<std::string> env = DialEnvironment(params.PhoneNumber);

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        if (!session->PasswordFile.empty())
            ::unlink(session->PasswordFile.c_str());
        return RasErrorCannotStart;
    }
    // The write end is closed right after the spawn, so the read end sees end of file once pppd
    // and its scripts close their copies.
    int spawned = SpawnPppd(FProgram, args, env, pipeEnds[1], session->Pid);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        if (!session->PasswordFile.empty())
            ::unlink(session->PasswordFile.c_str());
        return RasErrorCannotStart;
    }
    ::fcntl(pipeEnds[0], F_SETFL, ::fcntl(pipeEnds[0], F_GETFL) | O_NONBLOCK);
    // The read end was made non-blocking just above, so ReadAvailable can drain it without
    // stalling Watch.
    session->Output = pipeEnds[0];

    // The entry and the thread start both happen under FLock, so a HangUp of this handle finds
    // Watcher already assigned before it tries to join it.
    std::lock_guard lock(FLock);
    // Handles count up from 1, so 0 is never issued.
    handle = FNextHandle++;
    FSessions.emplace(handle, session);
    // The lambda holds its own shared_ptr, keeping the session alive for Watch after HangUp drops
    // the map's.
    session->Watcher = std::thread([this, session] { Watch(session); });
    return RasSuccess;
}

void TMvRasPppd::Watch(const std::shared_ptr<TSession>& session) {
    TSession& s = *session;
    // States are stored under Lock but Notify runs outside it, so a callback that calls
    // GetConnectStatus or EnumConnections does not block on this session. A repeat of the same
    // state and error is dropped.
    auto report = [&s](int state, int error) {
        {
            std::lock_guard lock(s.Lock);
            if (s.State == state && s.Error == error)
                return;
            s.State = state;
            s.Error = error;
        }
        if (!s.HangingUp && s.Notify)
            s.Notify(state, error);
    };
    auto reportMessages = [&](std::string& pending, bool all) {
        for (const std::string& line : TakeLines(pending, all)) {
            int state = StateOfMessage(line);
            if (state >= 0)
                report(state, 0);
        }
    };

    // Reported at once, before any output arrives; nothing but the running pppd shows these two
    // states.
    report(RasStateOpenPort, 0);
    report(RasStateConnectDevice, 0);
    std::string pending;
    bool outputEnded = false;
    int exitError = 0;
    for (;;) {
        // Polled with a timeout: the end of pppd is noticed by waitpid, since a script it left
        // behind may keep the pipe open.
        pollfd output{outputEnded ? -1 : s.Output, POLLIN, 0};
        ::poll(&output, 1, OutputPollMs);
        // Once output has ended, the pollfd above holds -1, which poll ignores, so each round
        // becomes a plain OutputPollMs sleep before the next waitpid.
        if (!outputEnded)
            outputEnded = ReadAvailable(s.Output, pending);
        // Only complete lines are taken here; a partial line waits in pending for the rest.
        reportMessages(pending, false);
        bool exited;
        {
            // Reaping and setting Exited happen under the same Lock that Signal takes, so no
            // signal can fall between the two.
            std::lock_guard lock(s.Lock);
            int status = 0;
            pid_t reaped = ::waitpid(s.Pid, &status, WNOHANG);
            if (reaped == s.Pid) {
                exitError = ErrorOfStatus(status);
                s.Exited = true;
            } else if (reaped < 0 && errno == ECHILD) {
                exitError = 1; // reaped elsewhere: its status is lost
                s.Exited = true;
            }
            exited = s.Exited;
        }
        if (exited)
            break;
    }
    // HangUp waits with Exited as its predicate, checked under Lock, so a notification sent before
    // it starts waiting is not lost.
    s.Ended.notify_all();
    // A last read picks up what pppd wrote just before it ended; all=true then reports even an
    // unterminated last line.
    if (!outputEnded)
        ReadAvailable(s.Output, pending);
    reportMessages(pending, true);
    ::close(s.Output);
    if (!s.PasswordFile.empty())
        ::unlink(s.PasswordFile.c_str());
    // Sent last, after the pipe and the password file are gone; exitError 0 means a normal exit.
    // During a hang-up the state is stored but not notified.
    report(RasStateDisconnected, exitError);
}

int TMvRasPppd::HangUp(TMvRasHandle handle) {
    std::shared_ptr<TSession> session;
    {
        std::lock_guard lock(FLock);
        auto found = FSessions.find(handle);
        if (found == FSessions.end())
            return RasErrorInvalidHandle;
        session = found->second;
        // Erased first, so other calls with this handle get RasErrorInvalidHandle at once, even
        // while the waits below run.
        FSessions.erase(found);
    }
    session->HangingUp = true;
    // Sent to the whole group; Signal skips it if Watch has already reaped pppd.
    session->Signal(SIGTERM);
    {
        std::unique_lock lock(session->Lock);
        // Only Watch sets Exited, so this wait depends on the watcher thread still running.
        if (!session->Ended.wait_for(lock, FOptions.HangUpGrace, [&] { return session->Exited; })) {
            ::kill(-session->Pid, SIGKILL);
            // After the SIGKILL there is no time limit; Watch's next waitpid, within about
            // OutputPollMs, ends the wait.
            session->Ended.wait(lock, [&] { return session->Exited; });
        }
    }
    // Joined so that no state of this handle is reported after the hang-up, and the pipe is closed.
    session->Watcher.join();
    // RasSuccess also when pppd had already ended on its own before the hang-up.
    return RasSuccess;
}

// Returns the last state Watch stored. After pppd ends, the session still reads as
// RasStateDisconnected with its exit error until HangUp removes it.
int TMvRasPppd::GetConnectStatus(TMvRasHandle handle, int& state, int& error) {
    std::shared_ptr<TSession> session;
    {
        std::lock_guard lock(FLock);
        auto found = FSessions.find(handle);
        if (found == FSessions.end())
            return RasErrorInvalidHandle;
        session = found->second;
    }
    std::lock_guard lock(session->Lock);
    state = session->State;
    error = session->Error;
    return RasSuccess;
}

// Only statuses 1 to 19 have a text; 0 and every other value give an empty string.
std::string TMvRasPppd::ExitStatusText(int status) {
    switch (status) {
    case 1:
        return "pppd: неустранимая ошибка";
    case 2:
        return "pppd: ошибка в параметрах";
    case 3:
        return "pppd: недостаточно прав для запуска";
    case 4:
        return "pppd: ядро не поддерживает PPP";
    case 5:
        return "pppd: завершён по сигналу";
    case 6:
        return "pppd: не удалось заблокировать порт";
    case 7:
        return "pppd: не удалось открыть порт";
    case 8:
        return "pppd: сценарий соединения завершился с ошибкой";
    case 9:
        return "pppd: не удалось запустить команду pty";
    case 10:
        return "pppd: согласование PPP не удалось";
    case 11:
        return "pppd: удалённая сторона не прошла авторизацию";
    case 12:
        return "pppd: соединение разорвано из-за простоя";
    case 13:
        return "pppd: исчерпан лимит времени соединения";
    case 14:
        return "pppd: согласован обратный вызов";
    case 15:
        return "pppd: удалённая сторона не отвечает";
    case 16:
        return "pppd: модем разорвал соединение";
    case 17:
        return "pppd: на линии обнаружена петля";
    case 18:
        return "pppd: сценарий инициализации завершился с ошибкой";
    case 19:
        return "pppd: авторизация на удалённой стороне не удалась";
    default:
        return {};
    }
}

std::string TMvRasPppd::GetErrorString(int code) {
    // pppd's statuses are tried first. The shared codes lie above 255, so they never collide: 8
    // gives the connect script text, while 623 and 0 fall through to RasErrorText.
    std::string text = ExitStatusText(code);
    return text.empty() ? RasErrorText(code) : text;
}

} // namespace mv
