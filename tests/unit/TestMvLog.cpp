/*
 * Tests for TMvLog. They cover the fixed-column line layout, the level filter, the file modes,
 * size-limited rotation into the .old file, the saved settings records, escaping of control bytes,
 * concurrent writers and the stderr copy under a stalled reader, and also FormatText, the global
 * log and the tag tables. Most tests use the fixture, which gives the log a temporary folder and a
 * clock the test sets, and collects every line sent through LineEvents. The file's bytes are then
 * split on CR LF and compared with what the observer saw. Tests that need a second log build their
 * own and wire it up the same way.
 */
#include "log/MvLog.h"

#include "MvRecordBytes.h"
#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace mv {
namespace {

using test::LocalMoment;
using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using TTime = std::chrono::system_clock::time_point;
using namespace std::string_literals;

// Splits on CR LF. A final CR LF adds no empty element, because the loop stops once start reaches
// the end: "a\r\nb\r\n" gives {"a", "b"}, while "a\r\n\r\n" gives {"a", ""}. Empty text gives an
// empty vector. Text without a final CR LF keeps its tail as the last element.
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        // Steps over both bytes of the CR LF.
        start = end + 2;
    }
    return lines;
}

// A log writing into a fresh folder, with a clock the test sets and every line its observer saw collected.
class MvLogTest : public ::testing::Test {
protected:
    // A fixed clock makes every timestamp in the expected lines a literal.
    void SetUp() override {
        Now = LocalMoment(2024, 3, 5, 7, 8, 9);
        // The lambda is asked again for each file the log opens, so tests can swap the source
        // later and have the log pick up the new folder.
        Log.SetFolderSource([this] { return Dir.Folder(); });
        Log.SetClock([this] { return Now; });
        LogSubscription =
            Log.LineEvents.Subscribe([this](const std::string& line) { Lines.push_back(line); });
    }
    std::string LogFile(const std::string& name = "MervaneMS.log") const { return ReadFileBytes(Dir / name); }

    // Declared before Log so the folder is still there when the log's destructor writes its final
    // empty line.
    TempDir Dir{"mvlog"};
    TTime Now;
    std::vector<std::string> Lines;
    TMvLog Log;
    // Last, so it ends before the members its observer writes to.
    TMvSubscription LogSubscription;
};

// Layout: the prefix character is at 0 and the timestamp at 1..19, then a space. The
// eight-character tag is at 21..28 and another space follows. The four-character id is at 30..33,
// blank when none is given, then a space, and the text starts at 35. The error line shows the
// blank id as four spaces between the tag's trailing space and the one at 34.
TEST_F(MvLogTest, LineLayoutHasFixedColumns) {
    Log.Add(llEvent, lsRouter, '@', "delivered", "0A1B");
    Log.Add(llError, lsApplication, '!', "Ошибка: boom");
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0], "@05.03.2024 07:08:09 ROUTER   0A1B delivered");
    EXPECT_EQ(Lines[1], "!05.03.2024 07:08:09 MRV_APPL      Ошибка: boom");
    for (const auto& line : Lines) {
        EXPECT_EQ(line.substr(1, 19), "05.03.2024 07:08:09"); // column 2
        EXPECT_EQ(line[20], ' ');
        EXPECT_EQ(line[29], ' ');
        EXPECT_EQ(line[34], ' ');
    }
    EXPECT_EQ(Lines[0].substr(21, 8), "ROUTER  ");  // column 22
    EXPECT_EQ(Lines[1].substr(35), "Ошибка: boom"); // column 36
    // The file gets each line followed by CR LF, in the order the observer got them.
    EXPECT_EQ(LogFile(), Lines[0] + "\r\n" + Lines[1] + "\r\n");
}

// A block of lines is the same lines one Add each would give, written at once.
TEST_F(MvLogTest, LinesGivenTogetherAreTheLinesOfSeparateAdds) {
    // Edge cases inside a block: text with an embedded CR LF, an empty text and a lone dot.
    const std::vector<std::string> texts = {"1 2048", "2 bad\r\nline", "", "."};
    Log.AddLines(llDetail, lsPOP3Server, '<', texts, "0A1B");
    TempDir other("mvlog1");
    TMvLog single;
    std::vector<std::string> singleLines;
    single.SetFolderSource([&other] { return other.Folder(); });
    single.SetClock([this] { return Now; });
    TMvSubscription subscription =
        single.LineEvents.Subscribe([&](const std::string& line) { singleLines.push_back(line); });
    for (const std::string& text : texts)
        single.Add(llDetail, lsPOP3Server, '<', text, "0A1B");

    // Both logs run on the same clock in separate folders, so the lines and the files must match
    // byte for byte.
    EXPECT_EQ(Lines, singleLines);
    // An embedded CR LF is written as \x0D\x0A, so one text never becomes two file lines.
    EXPECT_EQ(Lines[1], "<05.03.2024 07:08:09 POP3SERV 0A1B 2 bad\\x0D\\x0Aline");
    EXPECT_EQ(LogFile(), ReadFileBytes(other / "MervaneMS.log"));
    // Once llDetail is filtered out, the whole block is dropped and the observer count stays where
    // it was.
    Log.SetLevel(llEvent);
    Log.AddLines(llDetail, lsPOP3Server, '<', texts, "0A1B");
    EXPECT_EQ(Lines.size(), texts.size()) << "above the level, nothing";
}

// A block that crosses the size limit lands whole in the new file.
TEST_F(MvLogTest, ABlockCrossingTheLimitStartsTheNewFile) {
    // Worked numbers: the 900-character line is 35 + 900 + 2 = 937 bytes. The block is "first"
    // (42), "second" (43) and "third" (42), 127 bytes in all, and 937 + 127 = 1064 passes 1024.
    // The whole block therefore goes to a fresh file rather than being split across the rotation.
    Log.LimitSize = true;
    Log.MaxSizeKB = 1;
    Log.Add(llEvent, lsApplication, ' ', std::string(900, 'e'));
    const std::string before = LogFile();
    Log.AddLines(llEvent, lsApplication, ' ', {"first", "second", "third"});
    EXPECT_EQ(ReadFileBytes(Dir / "MervaneMS.old"), before);
    // The new file holds exactly the last three observer lines and nothing from before the
    // rotation.
    EXPECT_EQ(SplitCrLf(LogFile()), (std::vector<std::string>(Lines.end() - 3, Lines.end())));
}

TEST_F(MvLogTest, EverySourceHasItsEightCharacterTag) {
    const char* const tags[] = {"MRV_APPL", "SMTPSERV", "POP3SERV", "SMTPCLNT",
                                "POP3CLNT", "SCHEDULE", "DIAL-UP ", "ROUTER  "};
    // Each source number from 0 to 7 picks the tag at that index. Text "x" with no id gives a 35 +
    // 1 = 36-character line.
    for (uint8_t source = 0; source < 8; ++source)
        Log.Add(llDetail, source, '>', "x");
    ASSERT_EQ(Lines.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Lines[i].substr(21, 8), tags[i]);
        EXPECT_EQ(Lines[i].size(), 36u);
    }
}

TEST_F(MvLogTest, LinesAboveTheLevelAreDropped) {
    // With setting s, levels 0..s pass. Each level adds one plain and one formatted line, so 2(s +
    // 1) lines reach the observer.
    for (uint8_t setting = 0; setting <= 2; ++setting) {
        SCOPED_TRACE(static_cast<int>(setting));
        Lines.clear();
        Log.SetLevel(setting);
        for (uint8_t level = 0; level <= 2; ++level) {
            Log.Add(level, lsSMTPServer, ' ', "plain " + std::to_string(level));
            Log.AddFmt(level, lsSMTPServer, ' ', "fmt %d", {static_cast<int>(level)});
        }
        ASSERT_EQ(Lines.size(), 2u * (setting + 1u));
        for (size_t i = 0; i < Lines.size(); ++i)
            EXPECT_LE(Lines[i].back() - '0', setting);
    }
    // The file holds exactly what the observer saw: 2 + 4 + 6 lines.
    EXPECT_EQ(SplitCrLf(LogFile()).size(), 12u);
}

// The folder is three levels deep and does not exist. Mode 0 must not create it, but observers
// still get every line.
TEST_F(MvLogTest, ModeZeroWritesNoFileAndCreatesNoFolder) {
    std::string folder = Dir / "Log/deeper/";
    Log.SetFolderSource([folder] { return folder; });
    Log.Mode = 0;
    Log.Add(llError, lsApplication, '!', "one");
    Log.AddFmt(llDetail, lsPOP3Server, '<', "+OK %u messages", {3u}, "0001");
    ASSERT_EQ(Lines.size(), 2u);
    // AddFmt substitutes %u before the line is laid out. The id fills columns 30..33, so the text
    // still starts at 35.
    EXPECT_EQ(Lines[1].substr(35), "+OK 3 messages");
    EXPECT_FALSE(PathExists(Dir / "Log"));
}

// In mode 1 the file is named from the clock's year, month and day. The first line after midnight
// opens the next day's file, and the default file name is never used.
TEST_F(MvLogTest, ModeOneSwitchesFilesAtMidnight) {
    Log.Mode = 1;
    Now = LocalMoment(2024, 3, 5, 23, 59, 59);
    Log.Add(llEvent, lsScheduler, ' ', "before midnight");
    Now = LocalMoment(2024, 3, 6, 0, 0, 0);
    Log.Add(llEvent, lsScheduler, ' ', "after midnight");
    EXPECT_EQ(LogFile("20240305.log"), Lines[0] + "\r\n");
    EXPECT_EQ(LogFile("20240306.log"), Lines[1] + "\r\n");
    EXPECT_FALSE(PathExists(Dir / "MervaneMS.log"));
}

// The mode is left as the log starts, so both lines go to the one default file although the day
// changed.
TEST_F(MvLogTest, ModeThreeKeepsItsFileAcrossMidnight) {
    Now = LocalMoment(2024, 3, 5, 23, 59, 59);
    Log.Add(llEvent, lsScheduler, ' ', "before");
    Now = LocalMoment(2024, 3, 6, 0, 0, 1);
    Log.Add(llEvent, lsScheduler, ' ', "after");
    EXPECT_EQ(SplitCrLf(LogFile()).size(), 2u);
}

// In mode 2 the file is named by weekday. A week later the same name comes round again, and the
// line is appended rather than the file being replaced.
TEST_F(MvLogTest, ModeTwoNamesFilesByWeekdayAndAppendsAWeekLater) {
    Log.Mode = 2;
    Now = LocalMoment(2024, 1, 1, 12, 0, 0); // a Monday
    Log.Add(llEvent, lsDialUp, '+', "monday");
    Now = LocalMoment(2024, 1, 7, 12, 0, 0); // a Sunday
    Log.Add(llEvent, lsDialUp, '+', "sunday");
    Now = LocalMoment(2024, 1, 8, 12, 0, 0); // Monday again
    Log.Add(llEvent, lsDialUp, '+', "monday again");
    EXPECT_EQ(LogFile("Monday.log"), Lines[0] + "\r\n" + Lines[2] + "\r\n");
    EXPECT_EQ(LogFile("Sunday.log"), Lines[1] + "\r\n");
}

TEST_F(MvLogTest, SizeLimitRotatesOnlyPastTheLimit) {
    // A line with a four-character prefix is 35 bytes plus its text, 37 with its line end.
    struct TCase {
        size_t Existing;
        size_t TextLength;
    };
    // Two ways to reach exactly 1024 bytes. From empty, 35 + 987 + 2 = 1024. On top of 900
    // existing bytes, 900 + 35 + 87 + 2 = 1024. The second case shows the log counts bytes already
    // in the file when it opens it.
    for (const TCase& c : {TCase{0, 987}, TCase{900, 87}}) {
        SCOPED_TRACE(c.Existing);
        TempDir dir("mvlogrot");
        TMvLog log;
        log.SetFolderSource([&dir] { return dir.Folder(); });
        log.LimitSize = true;
        log.MaxSizeKB = 1;
        std::string existing(c.Existing, 'e');
        if (c.Existing > 0)
            test::WriteFileBytes(dir / "MervaneMS.log", existing);
        // A backup that is already there shows that .old is replaced only when a rotation really
        // happens.
        test::WriteFileBytes(dir / "MervaneMS.old", "an older backup");

        log.Add(llEvent, lsApplication, ' ', std::string(c.TextLength, 'f'));
        std::string filled = ReadFileBytes(dir / "MervaneMS.log");
        // Reaching the limit exactly does not rotate. Only a line that would pass it does.
        EXPECT_EQ(filled.size(), 1024u) << "exactly full: not rotated";
        EXPECT_EQ(ReadFileBytes(dir / "MervaneMS.old"), "an older backup");

        log.Add(llEvent, lsApplication, ' ', "next");
        // The full file becomes .old, replacing the older backup, and "next" starts the new file
        // at 41 bytes.
        EXPECT_EQ(ReadFileBytes(dir / "MervaneMS.old"), filled);
        std::string fresh = ReadFileBytes(dir / "MervaneMS.log");
        EXPECT_EQ(fresh.size(), 35u + 4u + 2u);
        EXPECT_EQ(fresh.substr(35), "next\r\n");

        // The size of the new file is tracked from its start.
        log.Add(llEvent, lsApplication, ' ', std::string(1024 - 41 - 37, 'g'));
        // 41 + (35 + 946 + 2) = 1024: exactly full again, so no second rotation has happened.
        EXPECT_EQ(ReadFileBytes(dir / "MervaneMS.log").size(), 1024u);
        EXPECT_EQ(ReadFileBytes(dir / "MervaneMS.old"), filled);
    }
}

TEST_F(MvLogTest, WithoutLimitTheFileGrowsPastTheSize) {
    Log.MaxSizeKB = 1;
    for (int i = 0; i < 3; ++i)
        Log.Add(llEvent, lsApplication, ' ', std::string(600, 'x'));
    // Each line is 35 + 600 + 2 = 637 bytes. Three make 1911, well past 1 KB, yet without
    // LimitSize nothing rotates.
    EXPECT_EQ(LogFile().size(), 3u * 637u);
    EXPECT_FALSE(PathExists(Dir / "MervaneMS.old"));
}

TEST_F(MvLogTest, DestructionAppendsAnEmptyLineToAnOpenFile) {
    {
        TMvLog log;
        log.SetFolderSource([this] { return Dir.Folder(); });
        log.Add(llEvent, lsApplication, ' ', "last");
    }
    std::string text = LogFile();
    ASSERT_GE(text.size(), 8u);
    // The final line's CR LF is followed by one more CR LF, the empty line added on destruction.
    EXPECT_EQ(text.substr(text.size() - 8), "last\r\n\r\n");

    // A log whose file is closed adds nothing when it goes.
    {
        TMvLog log;
        log.SetFolderSource([this] { return Dir.Folder(); });
        log.Add(llEvent, lsApplication, ' ', "closed");
        log.CloseFile();
    }
    text = LogFile();
    EXPECT_EQ(text.substr(text.size() - 8), "closed\r\n");
}

// A changed FileName does not move an open file. The new name is used only after something closes
// the file.
TEST_F(MvLogTest, DescribeClosesTheFileSoNewSettingsTakeEffect) {
    Log.FileName = "a.log";
    Log.Add(llEvent, lsApplication, ' ', "one");
    Log.FileName = "b.log";
    Log.Add(llEvent, lsApplication, ' ', "two"); // still the open file
    EXPECT_EQ(SplitCrLf(LogFile("a.log")).size(), 2u);

    // SaveToStream closes the file as well, so "three" opens b.log.
    TMvStream saved;
    Log.SaveToStream(saved); // closing happens when writing too
    Log.Add(llEvent, lsApplication, ' ', "three");
    EXPECT_EQ(SplitCrLf(LogFile("b.log")).size(), 1u);

    // Loading mode 1 switches to the dated file at the next line.
    std::string records = std::string("\x01\x01\x01", 3);
    TMvStream stream(std::string(1, static_cast<char>(records.size())) + records);
    Log.LoadFromStream(stream);
    EXPECT_EQ(Log.Mode, 1);
    Log.Add(llEvent, lsApplication, ' ', "four");
    // Mode 1 names the file from the fixture's clock. b.log keeps its one line, because loading
    // closed it.
    EXPECT_EQ(SplitCrLf(LogFile("20240305.log")).size(), 1u);
    EXPECT_EQ(SplitCrLf(LogFile("b.log")).size(), 1u);
}

TEST_F(MvLogTest, PersistsItsFiveRecords) {
    Log.Mode = 2;
    Log.FileName = "x.log";
    Log.LimitSize = true;
    Log.MaxSizeKB = 0x0102;
    Log.SetLevel(1);
    TMvStream stream;
    Log.SaveToStream(stream);
    // Each record is a tag, a length and a value. Record 4 holds MaxSizeKB as four little-endian
    // bytes (0x0102 becomes 02 01 00 00). Record 5 holds the level.
    const std::string records = std::string("\x01\x01\x02", 3) + "\x02\x05x.log" +
                                std::string("\x03\x01\x01", 3) + std::string("\x04\x04\x02\x01\x00\x00", 6) +
                                std::string("\x05\x01\x01", 3);
    EXPECT_EQ(stream.Data, std::string(1, static_cast<char>(records.size())) + records);

    TMvLog back;
    TMvStream in(stream.Data);
    back.LoadFromStream(in);
    EXPECT_EQ(back.Mode, 2);
    EXPECT_EQ(back.FileName, "x.log");
    EXPECT_TRUE(back.LimitSize);
    EXPECT_EQ(back.MaxSizeKB, 0x0102);
    EXPECT_EQ(back.GetLevel(), 1);
}

TEST_F(MvLogTest, ControlBytesFromPeersCannotForgeLines) {
    // The s suffix keeps the embedded NUL in the string. Without it the literal would stop there.
    Log.Add(llDetail, lsSMTPServer, '<', "EHLO x\r\n!01.01.2024 00:00:00 MRV_APPL      forged\0\x7F\t"s,
            "0A\n1");
    ASSERT_EQ(Lines.size(), 1u);
    // CR, LF, NUL, DEL and TAB in both the text and the id are written as \xHH with upper-case
    // hex. The forged timestamp line stays inside the one real line.
    EXPECT_EQ(Lines[0], "<05.03.2024 07:08:09 SMTPSERV 0A\\x0A1 EHLO x\\x0D\\x0A!01.01.2024 00:00:00 MRV_APPL"
                        "      forged\\x00\\x7F\\x09");
    EXPECT_EQ(SplitCrLf(LogFile()).size(), 1u);
}

TEST_F(MvLogTest, ModeOutsideItsRangeReadsAsNoFiles) {
    // A mode record holding 7, outside the known modes.
    TMvStream stream(test::Set(test::Rec(1, test::Byte(7))));
    Log.LoadFromStream(stream);
    EXPECT_EQ(Log.Mode, 0);
    Log.Add(llEvent, lsApplication, ' ', "kept off disk");
    EXPECT_EQ(Lines.size(), 1u);
    EXPECT_FALSE(PathExists(Dir / "MervaneMS.log"));
}

TEST_F(MvLogTest, UnwritableFolderStillReachesObserversAndRecovers) {
    test::WriteFileBytes(Dir / "plainfile", "x");
    // A folder path beneath a plain file can never be created, so opening the log file fails.
    std::string bad = Dir / "plainfile/sub/";
    Log.SetFolderSource([bad] { return bad; });
    EXPECT_NO_THROW(Log.Add(llError, lsApplication, '!', "lost"));
    EXPECT_EQ(Lines.size(), 1u);

    Log.SetFolderSource([this] { return Dir.Folder(); });
    Log.Add(llError, lsApplication, '!', "kept");
    // After the folder is fixed, the file holds only the second line. The failed line is not kept
    // to be written later.
    EXPECT_EQ(LogFile(), Lines[1] + "\r\n");
}

TEST_F(MvLogTest, ConcurrentLinesNeverInterleave) {
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    const std::string padding(50, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
                Log.AddFmt(llDetail, static_cast<uint8_t>(t), '>', "t%d n%d %s", {t, i, padding});
        });
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ(Lines.size(), static_cast<size_t>(Threads * PerThread));
    std::vector<std::string> fileLines = SplitCrLf(LogFile());
    ASSERT_EQ(fileLines.size(), static_cast<size_t>(Threads * PerThread));
    // File order equal to observer order means each line is handed to observers and written to the
    // file under one ordering. Lines from different threads never cross over.
    EXPECT_EQ(fileLines, Lines); // the file is written in the order the observer saw
    std::vector<int> nextOf(Threads, 0);
    for (const std::string& line : fileLines) {
        ASSERT_GT(line.size(), 36u);
        int t = -1, i = -1;
        char tail[64] = {};
        // The scan starts at column 35, where the text begins. %63s is bounded to leave room for
        // the terminator in tail.
        ASSERT_EQ(std::sscanf(line.c_str() + 35, "t%d n%d %63s", &t, &i, tail), 3) << line;
        ASSERT_TRUE(t >= 0 && t < Threads) << line;
        // Within one thread, line numbers must come out in the order they were added.
        EXPECT_EQ(i, nextOf[t]++) << line;
        EXPECT_EQ(std::string(tail), padding);
        EXPECT_EQ(line.substr(35), "t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding);
    }
}

// Standard error on a pipe for the life of the object; the test decides when the pipe is read.
class TStderrPipe {
public:
    TStderrPipe() {
        // O_CLOEXEC keeps the pipe out of any child process. The old stderr is duplicated so the
        // destructor can put it back.
        EXPECT_EQ(::pipe2(FPipe, O_CLOEXEC), 0);
        FSaved = ::dup(STDERR_FILENO);
        ::dup2(FPipe[1], STDERR_FILENO);
    }
    ~TStderrPipe() {
        ::dup2(FSaved, STDERR_FILENO);
        for (int fd : {FSaved, FPipe[0], FPipe[1]})
            ::close(fd);
    }
    TStderrPipe(const TStderrPipe&) = delete;
    TStderrPipe& operator=(const TStderrPipe&) = delete;

    // Reads what is there now, or waits up to ten seconds for something.
    std::string Read() {
        pollfd ready{FPipe[0], POLLIN, 0};
        // A timeout or poll error returns empty, which the test's reader takes as the end of
        // output.
        if (::poll(&ready, 1, 10000) <= 0)
            return {};
        char buffer[65536];
        // Reads at most 64 KiB per call. Anything more is left for the next Read.
        const ssize_t got = ::read(FPipe[0], buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

private:
    int FPipe[2] = {-1, -1};
    int FSaved = -1;
};

// A reader of standard error that stalls (the journal's pipe) must not stall the sessions that
// log: the file keeps every line, the copy drops what does not fit and, once read again, says how
// many it dropped, so that the lines it shows and the ones it counts add up to all of them.
TEST_F(MvLogTest, AStalledStandardErrorDropsLinesOfItsCopyOnly) {
    constexpr int Sessions = 40;
    constexpr int PerSession = 250;
    // 10000 lines of about 100 bytes each is far more than a pipe holds while nobody reads. The
    // copy has to drop lines or the sessions would block.
    constexpr int Total = Sessions * PerSession;
    TStderrPipe pipe;
    Log.SetEchoToStderr(true);
    std::atomic<int> finished{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < Sessions; ++t)
        sessions.emplace_back([&, t] {
            for (int i = 0; i < PerSession; ++i)
                Log.AddFmt(llDetail, lsSMTPServer, '>', "session %d line %d %s",
                           {t, i, std::string(60, 'x')});
            ++finished;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Nobody reads the pipe during this wait. Sessions that block on stderr would miss the
    // ten-second deadline.
    while (finished.load() < Sessions && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), Sessions) << "the sessions waited for the reader of standard error";

    // The reader comes back and the program logs on: numbered probes until one gets through. All
    // that comes before the first probe seen, shown or counted as dropped, adds up to every line
    // of the sessions and the probes dropped before it.
    std::string echoed;
    std::atomic<bool> probeSeen{false};
    std::thread reader([&] {
        // Stops at the first complete probe line, or when Read returns empty after ten seconds
        // without data.
        for (std::string chunk = pipe.Read(); !chunk.empty(); chunk = pipe.Read()) {
            echoed += chunk;
            const size_t probe = echoed.find(" probe ");
            if (probe != std::string::npos && echoed.find('\n', probe) != std::string::npos)
                break;
        }
        // Set on either exit so the probe loop below stops.
        probeSeen = true;
    });
    for (auto& session : sessions)
        session.join(); // the reader frees any still waiting
    // Probes are numbered because the first few may themselves be dropped while the copy is still
    // full. Those count toward the dropped total.
    for (int k = 0; k < 2000 && !probeSeen.load(); ++k) {
        Log.AddFmt(llEvent, lsApplication, ' ', "probe %d", {k});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();

    // At least every session line plus one probe.
    EXPECT_GE(SplitCrLf(LogFile()).size(), static_cast<size_t>(Total + 1)) << "the file keeps every line";
    size_t shown = 0, notices = 0;
    uint64_t dropped = 0;
    int firstProbe = -1;
    // The notice the copy writes after it has dropped lines, followed by how many.
    const std::string noticeText = "не успевала за записью, пропущено строк: ";
    for (size_t start = 0; start < echoed.size() && firstProbe < 0;) {
        const size_t end = echoed.find('\n', start);
        // Every echoed line must end in a newline. The copy writes whole lines or none.
        ASSERT_NE(end, std::string::npos) << "a cut line";
        const std::string line = echoed.substr(start, end - start);
        start = end + 1;
        if (const size_t at = line.find(noticeText); at != std::string::npos) {
            ++notices;
            dropped += std::stoull(line.substr(at + noticeText.size()));
        } else if (const size_t at = line.find(" probe "); at != std::string::npos) {
            firstProbe = std::stoi(line.substr(at + 7));
        } else if (line.find(" session ") != std::string::npos) {
            ++shown;
        }
    }
    ASSERT_GE(firstProbe, 0) << "no probe got through";
    EXPECT_GE(notices, 1u);
    EXPECT_GT(dropped, 0u);
    // Probes 0 up to firstProbe - 1 were dropped before a probe got through, so the dropped count
    // covers them along with the missing session lines.
    EXPECT_EQ(shown + dropped, static_cast<size_t>(Total + firstProbe));
}

TEST(MvLogFormat, PlaceholdersAndPercent) {
    // %s, %d and %u take the arguments in order, %% gives a single %, and a lone trailing % stays
    // as written.
    EXPECT_EQ(FormatText("%s=%d", {"a", -5}), "a=-5");
    EXPECT_EQ(FormatText("%u%%", {7u}), "7%");
    EXPECT_EQ(FormatText("100%% done, %s", {std::string("файл")}), "100% done, файл");
    EXPECT_EQ(FormatText("no placeholders", {}), "no placeholders");
    EXPECT_EQ(FormatText("trailing %", {}), "trailing %");
    EXPECT_EQ(FormatText("%s%s", {"a", "b"}), "ab");
    EXPECT_EQ(FormatText("Не удалось сохранить конфигурацию в файл %s", {"/x/MervaneMS.cfg"}),
              "Не удалось сохранить конфигурацию в файл /x/MervaneMS.cfg");
    // A 64-bit argument keeps its full width under %d.
    EXPECT_EQ(FormatText("%d", {static_cast<int64_t>(-9000000000)}), "-9000000000");
}

TEST(MvLogGlobal, DefaultLogIsSilent) {
    TempDir dir("mvlogglobal");
    // Working in a temporary folder means any relative log folder would appear here, and none may.
    test::ScopedChdir cwd(dir.Path());
    ASSERT_NE(Log, nullptr);
    Log->Add(llError, lsApplication, '!', "nobody listens");
    EXPECT_FALSE(PathExists(dir / "Log"));
}

} // namespace
} // namespace mv

// ---- Tables --------------------------------------------------------------------------------------

TEST(MvLogTables, SourceTagsAreEightCharactersWide) {
    // Every tag is exactly eight characters, padded with spaces where needed, so the id column
    // always starts at the same place.
    for (const char* tag : mv::SourceTags)
        EXPECT_EQ(std::string(tag).size(), 8u) << tag;
    EXPECT_STREQ(mv::SourceTags[0], "MRV_APPL");
    EXPECT_STREQ(mv::SourceTags[7], "ROUTER  ");
    // Weekday names are indexed from Sunday at 0, as tm_wday counts.
    EXPECT_STREQ(mv::WeekdayNames[0], "Sunday");
    EXPECT_STREQ(mv::WeekdayNames[6], "Saturday");
}
