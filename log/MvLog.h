// The one place where the program reports what it does. Any thread may call Add or AddFmt; lines
// above the configured level are dropped, the rest go to the log file of the configured mode
// (rotated to ".old" when a size limit is set) and to the observers of LineEvents.
//
// Everything that touches the file, and the observers' calls, runs under one lock, so lines never
// interleave and observers see them in the file's order, with the lock held: an observer must not
// log (see base/MvEvents.h). File errors never reach the caller: a line that cannot be written still
// reaches the observers, and the next line tries to open the file again.
//
// The copy on standard error (a pipe to the journal under systemd) is written by a thread of its
// own from a bounded queue, never under the lock: a reader that stalls costs lines of that copy,
// not the sessions that log. The file keeps every line; the copy says how many it lost once it
// moves again.
#pragma once

#include "base/MvClasses.h"
#include "base/MvEvents.h"
#include "log/MvLogSettings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

class TMvLogEcho;

enum TMvLogSource : uint8_t {
    lsApplication = 0,
    lsSMTPServer = 1,
    lsPOP3Server = 2,
    lsSMTPClient = 3,
    lsPOP3Client = 4,
    lsScheduler = 5,
    lsDialUp = 6,
    lsRouter = 7,
};

// Levels: 0 errors, 1 events, 2 protocol detail.
enum TMvLogLevel : uint8_t { llError = 0, llEvent = 1, llDetail = 2 };

inline constexpr const char* NoPrefix = "    ";

// One argument of AddFmt: a text or a number, for %s, %d and %u.
class TMvFmtArg {
public:
    TMvFmtArg(std::string_view text) : FText(text) {}
    TMvFmtArg(const std::string& text) : FText(text) {}
    TMvFmtArg(const char* text) : FText(text) {}
    template <class T>
    requires std::is_integral_v<T> TMvFmtArg(T number) : FText(std::to_string(number)) {}
    const std::string& Text() const { return FText; }

private:
    std::string FText;
};

// Appends text with every control byte (below 0x20, and DEL) written as "\xHH": whatever a peer
// sends, one call to Add is one line in the log.
void AppendEscaped(std::string& line, std::string_view text);

// printf-like formatting of the placeholders the messages use: %s, %d, %u, and %% for a percent sign.
std::string FormatText(std::string_view format, std::initializer_list<TMvFmtArg> args);

// The persisted settings are the inherited file options and the level, TMvLogSettings. Change the
// file options only through Describe or before other threads log; the level at any time.
class TMvLog : public TMvComponent, public TMvLogFileOptions {
public:
    using TClock = std::function<std::chrono::system_clock::time_point()>;

    TMvLog();
    ~TMvLog() override;

    void Describe(TMvFiler& filer) override;

    void Add(uint8_t level, uint8_t source, char kind, std::string_view text,
             std::string_view prefix = NoPrefix);
    void AddFmt(uint8_t level, uint8_t source, char kind, std::string_view format,
                std::initializer_list<TMvFmtArg> args, std::string_view prefix = NoPrefix);
    // The same lines as one Add for each text, stamped with one moment and written with one system
    // call per destination: a reply of thousands of lines would otherwise cost a write per line.
    void AddLines(uint8_t level, uint8_t source, char kind, const std::vector<std::string>& texts,
                  std::string_view prefix = NoPrefix);

    // The persisted settings as they now stand, one copy.
    TMvLogSettings Settings() const;
    uint8_t GetLevel() const { return Level.load(std::memory_order_relaxed); }
    void SetLevel(uint8_t level) { Level.store(level, std::memory_order_relaxed); }

    // Every line that passed the level filter, without line end.
    TMvObservers<std::string> LineEvents;
    // The folder of the log files, asked when a file is opened (the domain's log folder).
    void SetFolderSource(std::function<std::string()> folderSource);
    // Also copy every line to standard error (the daemon's journal).
    void SetEchoToStderr(bool echo);
    // Tests move time forward without waiting for midnight.
    void SetClock(TClock clock);

    // Closes the open file; the next line opens it again under the settings then in force.
    void CloseFile();

private:
    std::chrono::system_clock::time_point Now();
    std::string FormatLine(std::string_view head, std::string_view prefix, std::string_view text) const;
    std::string LineHead(char kind, uint8_t source, std::chrono::system_clock::time_point now) const;
    void WriteLines(const std::vector<std::string>& lines, std::chrono::system_clock::time_point now);
    void CloseLocked();
    bool OpenLocked(const std::tm& today);
    std::string FolderLocked() const;

    // Read by every thread that logs; named as the description names it, which alone reaches it
    // here (TMvLogSettings::VisitFields).
    std::atomic<uint8_t> Level{2};
    friend struct TMvLogSettings;
    mutable std::mutex FLock;
    std::unique_ptr<TMvLogEcho> FEcho; // set while lines are copied to standard error
    std::function<std::string()> FFolderSource;
    TClock FClock;
    int FFile = -1;
    std::string FCurrentName;
    int FOpenYear = 0, FOpenYday = 0;
    int64_t FCurrentSize = 0;
};

// The program's log. Points at a silent log (no files, no callback) until the application sets
// its own, so that any unit can log from a test without building the whole application.
extern TMvLog* Log;

// The tags of the sources in every line, and the day names of the weekly log files.
extern const char* const SourceTags[8];
extern const char* const WeekdayNames[7];

} // namespace mv
