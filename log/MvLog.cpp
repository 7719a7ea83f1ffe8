#include "log/MvLog.h"

#include "base/MvFolders.h"
#include "platform/MvFiles.h"
#include "platform/MvSignals.h"
#include "platform/MvTime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mv {

namespace {

TMvLog& SilentLog() {
    static TMvLog log;
    log.Mode = 0;
    return log;
}

} // namespace

TMvLog* Log = &SilentLog();

// The copy of the lines on standard error. Push never waits for the reader: a record that does not
// fit the queue is counted and dropped, and the next one that fits goes after a line that says how
// many were lost. The writer waits for the descriptor with poll and writes at most PIPE_BUF bytes
// at a time, so a stalled pipe never holds it in a write: at the end it gives up what is left
// after a short bounded wait instead of holding the program's stop.
class TMvLogEcho {
public:
    using TNotice = std::function<std::string(uint64_t dropped)>;

    explicit TMvLogEcho(int fd) : FFd(fd), FWriter([this](std::stop_token stop) { Run(stop); }) {}
    ~TMvLogEcho() {
        {
            std::lock_guard lock(FLock);
            FFinishBy = std::chrono::steady_clock::now() + FinishWait;
        }
        FWriter.request_stop();
        FWake.notify_all();
    }
    TMvLogEcho(const TMvLogEcho&) = delete;
    TMvLogEcho& operator=(const TMvLogEcho&) = delete;

    void Push(std::string record, size_t lines, const TNotice& notice) {
        std::lock_guard lock(FLock);
        // An empty queue takes any record, so a block larger than the limit still gets through.
        if (FQueuedBytes > 0 && FQueuedBytes + record.size() > QueueLimit) {
            FDropped += lines;
            return;
        }
        if (FDropped > 0) {
            Enqueue(notice(FDropped));
            FDropped = 0;
        }
        Enqueue(std::move(record));
        FWake.notify_one();
    }

private:
    // About a minute of a busy server's lines at the detail level.
    static constexpr size_t QueueLimit = 256 * 1024;
    static constexpr auto FinishWait = std::chrono::seconds(1);
    static constexpr auto PollStep = std::chrono::milliseconds(100);

    void Enqueue(std::string text) {
        FQueuedBytes += text.size();
        FQueue.push_back(std::move(text));
    }

    void Run(std::stop_token stop) {
        BlockSignalsInThisThread();
        for (;;) {
            std::string text;
            {
                std::unique_lock lock(FLock);
                FWake.wait(lock, stop, [this] { return !FQueue.empty(); });
                if (FQueue.empty())
                    return; // stopped with nothing left
                text = std::move(FQueue.front());
                FQueue.pop_front();
                FQueuedBytes -= text.size();
            }
            if (!WriteText(text, stop))
                return;
        }
    }

    // False when the descriptor failed or the time to finish ran out.
    bool WriteText(std::string_view text, const std::stop_token& stop) {
        while (!text.empty()) {
            pollfd ready{FFd, POLLOUT, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(PollStep.count()));
            if (polled < 0 && errno != EINTR)
                return false;
            if (polled <= 0) {
                if (stop.stop_requested() && std::chrono::steady_clock::now() >= FinishBy())
                    return false;
                continue;
            }
            if ((ready.revents & (POLLERR | POLLNVAL)) != 0)
                return false;
            const ssize_t written = ::write(FFd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
            if (written < 0 && errno != EINTR && errno != EAGAIN)
                return false;
            if (written > 0)
                text.remove_prefix(static_cast<size_t>(written));
        }
        return true;
    }

    std::chrono::steady_clock::time_point FinishBy() {
        std::lock_guard lock(FLock);
        return FFinishBy;
    }

    const int FFd;
    std::mutex FLock;
    std::condition_variable_any FWake;
    std::deque<std::string> FQueue;
    size_t FQueuedBytes = 0;
    uint64_t FDropped = 0;
    std::chrono::steady_clock::time_point FFinishBy;
    // Last: the thread starts once everything it uses is built.
    std::jthread FWriter;
};

const char* const SourceTags[8] = {"MRV_APPL", "SMTPSERV", "POP3SERV", "SMTPCLNT",
                                   "POP3CLNT", "SCHEDULE", "DIAL-UP ", "ROUTER  "};

const char* const WeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

std::string FormatText(std::string_view format, std::initializer_list<TMvFmtArg> args) {
    std::string result;
    result.reserve(format.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            result += c;
            continue;
        }
        char conversion = format[i + 1];
        if (conversion == '%') {
            result += '%';
            ++i;
        } else if (conversion == 's' || conversion == 'd' || conversion == 'u') {
            if (next != args.end())
                result += (next++)->Text();
            ++i;
        } else {
            result += c;
        }
    }
    return result;
}

TMvLog::TMvLog() : FClock([] { return std::chrono::system_clock::now(); }) {
    FFolderSource = [] { return std::string("Log/"); };
}

TMvLog::~TMvLog() {
    std::lock_guard lock(FLock);
    FEcho.reset();
    if (FFile >= 0) {
        WriteAll(FFile, "\r\n", 2); // separates the runs of the program by an empty line
        CloseLocked();
    }
}

void TMvLog::Describe(TMvFiler& filer) {
    std::lock_guard lock(FLock);
    DescribeSettingsAs<TMvLogSettings>(filer, *this);
    if (Mode > 3)
        Mode = 0; // a value no version writes: no files rather than a guess
    CloseLocked();
}

TMvLogSettings TMvLog::Settings() const {
    std::lock_guard lock(FLock);
    TMvLogSettings settings;
    static_cast<TMvLogFileOptions&>(settings) = *this;
    settings.Level = GetLevel();
    return settings;
}

void TMvLog::SetFolderSource(std::function<std::string()> folderSource) {
    std::lock_guard lock(FLock);
    FFolderSource = std::move(folderSource);
    CloseLocked();
}

void TMvLog::SetEchoToStderr(bool echo) {
    std::lock_guard lock(FLock);
    if (!echo)
        FEcho.reset();
    else if (!FEcho)
        FEcho = std::make_unique<TMvLogEcho>(STDERR_FILENO);
}

void TMvLog::SetClock(TClock clock) {
    std::lock_guard lock(FLock);
    FClock = std::move(clock);
}

void TMvLog::CloseFile() {
    std::lock_guard lock(FLock);
    CloseLocked();
}

void AppendEscaped(std::string& line, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            line += static_cast<char>(c);
            continue;
        }
        line += "\\x";
        line += hex[c >> 4];
        line += hex[c & 15];
    }
}

std::chrono::system_clock::time_point TMvLog::Now() {
    std::lock_guard lock(FLock);
    return FClock();
}

// Kind, time stamp and source: the part every line of one moment shares.
std::string TMvLog::LineHead(char kind, uint8_t source, std::chrono::system_clock::time_point now) const {
    std::string head;
    head += kind;
    head += FormatLogStamp(LocalTimeOf(now));
    head += ' ';
    head += SourceTags[source & 7];
    head += ' ';
    return head;
}

std::string TMvLog::FormatLine(std::string_view head, std::string_view prefix, std::string_view text) const {
    std::string line;
    line.reserve(head.size() + prefix.size() + text.size() + 8);
    line += head;
    AppendEscaped(line, prefix);
    line += ' ';
    AppendEscaped(line, text);
    return line;
}

void TMvLog::Add(uint8_t level, uint8_t source, char kind, std::string_view text, std::string_view prefix) {
    if (level > GetLevel())
        return;
    const auto now = Now();
    WriteLines({FormatLine(LineHead(kind, source, now), prefix, text)}, now);
}

void TMvLog::AddLines(uint8_t level, uint8_t source, char kind, const std::vector<std::string>& texts,
                      std::string_view prefix) {
    if (level > GetLevel() || texts.empty())
        return;
    const auto now = Now();
    const std::string head = LineHead(kind, source, now);
    std::vector<std::string> lines;
    lines.reserve(texts.size());
    for (const std::string& text : texts)
        lines.push_back(FormatLine(head, prefix, text));
    WriteLines(lines, now);
}

void TMvLog::AddFmt(uint8_t level, uint8_t source, char kind, std::string_view format,
                    std::initializer_list<TMvFmtArg> args, std::string_view prefix) {
    if (level > GetLevel())
        return;
    Add(level, source, kind, FormatText(format, args), prefix);
}

void TMvLog::CloseLocked() {
    if (FFile >= 0)
        close(FFile);
    FFile = -1;
}

std::string TMvLog::FolderLocked() const {
    return FFolderSource ? NormalizeFolder(FFolderSource()) : std::string();
}

bool TMvLog::OpenLocked(const std::tm& today) {
    std::string folder = FolderLocked();
    ForceFolder(folder);
    char name[32];
    if (Mode == 1)
        std::snprintf(name, sizeof name, "%04d%02d%02d.log", today.tm_year + 1900, today.tm_mon + 1,
                      today.tm_mday);
    else if (Mode == 2)
        std::snprintf(name, sizeof name, "%s.log", WeekdayNames[today.tm_wday % 7]);
    FCurrentName = Mode == 3 ? FileName : std::string(name);
    FOpenYear = today.tm_year;
    FOpenYday = today.tm_yday;
    std::string path = folder + FCurrentName;
    FFile = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (FFile < 0)
        return false;
    struct stat st {};
    FCurrentSize = fstat(FFile, &st) == 0 ? st.st_size : 0;
    return true;
}

namespace {
size_t Length(const std::vector<std::string>& lines, size_t lineEnd) {
    size_t total = 0;
    for (const std::string& line : lines)
        total += line.size() + lineEnd;
    return total;
}
} // namespace

// Lines given together go to each destination in one write and land in one file: a size limit
// crossed by them moves the old file aside before they are written.
void TMvLog::WriteLines(const std::vector<std::string>& lines, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(FLock);
    std::tm today = LocalTimeOf(now).Tm;
    bool dateChanged = today.tm_year != FOpenYear || today.tm_yday != FOpenYday;
    if (Mode == 0 || ((Mode == 1 || Mode == 2) && dateChanged))
        CloseLocked();
    if (Mode != 0 && (FFile >= 0 || OpenLocked(today))) {
        std::string record;
        record.reserve(Length(lines, 2));
        for (const std::string& line : lines)
            record.append(line).append("\r\n");
        FCurrentSize += static_cast<int64_t>(record.size());
        if (LimitSize && FCurrentSize > static_cast<int64_t>(MaxSizeKB) * 1024) {
            CloseLocked();
            std::string folder = FolderLocked();
            std::string backup = folder + ChangeFileExt(FCurrentName, ".old");
            unlink(backup.c_str());
            rename((folder + FCurrentName).c_str(), backup.c_str());
            // When the rename failed this reopens the old file and the next line tries again.
            if (OpenLocked(today))
                FCurrentSize += static_cast<int64_t>(record.size());
        }
        if (FFile >= 0)
            WriteAll(FFile, record.data(), record.size());
    }
    if (FEcho) {
        std::string record;
        record.reserve(Length(lines, 1));
        for (const std::string& line : lines)
            record.append(line).append("\n");
        FEcho->Push(std::move(record), lines.size(), [&](uint64_t dropped) {
            return FormatLine(LineHead('!', lsApplication, now), NoPrefix,
                              FormatText("Копия журнала в стандартном потоке ошибок не успевала за записью, "
                                         "пропущено строк: %u",
                                         {dropped})) +
                   "\n";
        });
    }
    for (const std::string& line : lines)
        LineEvents.Notify(line);
}

} // namespace mv
