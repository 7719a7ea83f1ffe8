// The store side of not losing mail: commits that never replace a file, crash leftovers, the order
// of a mailbox and the bounded header reader.
#include "store/MvMailStorage.h"

#include "MvTestUtil.h"
#include "platform/MvFiles.h"
#include "store/MvMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mv {
namespace {

namespace fs = std::filesystem;
using test::FolderNames;
using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// ---- renaming without replacing ----

using TRename = std::function<bool(const std::string&, const std::string&, int&)>;

TEST(MvRenameNoReplace, FreeNameMovesTakenNameFailsAndKeepsBoth) {
    // Both no-replace renames run the same cases: a free name moves, a taken name fails with
    // EEXIST and leaves both files as they were, and a missing source fails with ENOENT.
    const std::vector<std::pair<const char*, TRename>> ways = {{"renameat2", RenameNoReplace},
                                                               {"link and unlink", LinkNoReplace}};
    for (const auto& [label, rename] : ways) {
        SCOPED_TRACE(label);
        TempDir dir("mvrename");
        WriteFileBytes(dir / "a.~ms", "new");
        int error = 0;
        ASSERT_TRUE(rename(dir / "a.~ms", dir / "a.msg", error));
        EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"a.msg"}));
        EXPECT_EQ(ReadFileBytes(dir / "a.msg"), "new");

        WriteFileBytes(dir / "b.~ms", "second");
        EXPECT_FALSE(rename(dir / "b.~ms", dir / "a.msg", error));
        EXPECT_EQ(error, EEXIST);
        EXPECT_EQ(ReadFileBytes(dir / "a.msg"), "new");
        EXPECT_EQ(ReadFileBytes(dir / "b.~ms"), "second");

        EXPECT_FALSE(rename(dir / "gone.~ms", dir / "c.msg", error));
        EXPECT_EQ(error, ENOENT);
    }
}

TEST(MvSameFileContent, ComparesEveryByte) {
    TempDir dir("mvsame");
    // The two 200 KiB files differ only at 150 KiB, so a check that stopped early would call them
    // equal; a file one byte longer, or a missing file, also counts as different.
    const std::string big(200 * 1024, 'x');
    std::string late = big;
    late[150 * 1024] = 'y';
    WriteFileBytes(dir / "a", big);
    WriteFileBytes(dir / "b", big);
    WriteFileBytes(dir / "c", late);
    WriteFileBytes(dir / "d", big + "x");
    WriteFileBytes(dir / "e", "");
    WriteFileBytes(dir / "f", "");
    EXPECT_TRUE(SameFileContent(dir / "a", dir / "b"));
    EXPECT_FALSE(SameFileContent(dir / "a", dir / "c"));
    EXPECT_FALSE(SameFileContent(dir / "a", dir / "d"));
    EXPECT_TRUE(SameFileContent(dir / "e", dir / "f"));
    EXPECT_FALSE(SameFileContent(dir / "a", dir / "missing"));
}

// ---- commits into taken names ----

// What is already under the final names before a writer commits "M" with text "text" and, when
// envelope is set, the envelope "s" / "r".
struct TTakenCase {
    const char* label;
    bool envelope;
    const char* message;          // existing M.msg, or null
    const char* existingEnvelope; // existing M.inf, or null
    // Expected result of Commit.
    bool committed;
    // Expected FoundInPlace: the final names already held this message, so nothing new was
    // written.
    bool foundInPlace;
};

TEST(MvMessageWriterCollision, TakenNamesAreNeverReplaced) {
    const std::string envelope = FormatEnvelope("s", {"r"});
    // When M.msg exists, the same text is found in place whatever M.inf holds, and other text is
    // refused. When it is absent, the message is written if M.inf is absent or matches, and
    // refused if M.inf differs.
    const TTakenCase cases[] = {
        {"free", true, nullptr, nullptr, true, false},
        {"same message, no envelope", false, "text", nullptr, true, true},
        {"other message, no envelope", false, "other", nullptr, false, false},
        {"same pair", true, "text", "s\r\nr\r\n", true, true},
        {"same message, relay rewrote the envelope", true, "text", "s\r\nx\r\n", true, true},
        {"other message, free envelope", true, "other", nullptr, false, false},
        {"other pair", true, "other", "s\r\nx\r\n", false, false},
        {"same envelope left alone by a crash", true, nullptr, "s\r\nr\r\n", true, false},
        {"other envelope left alone", true, nullptr, "s\r\nx\r\n", false, false},
    };
    for (const TTakenCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir("mvtaken");
        if (c.message)
            WriteFileBytes(dir / "M.msg", c.message);
        if (c.existingEnvelope)
            WriteFileBytes(dir / "M.inf", c.existingEnvelope);
        std::set<std::string> before = FolderNames(dir.Path());

        TMvMessageWriter writer(dir.Folder(), "M");
        ASSERT_TRUE(writer.Open());
        ASSERT_TRUE(writer.Write("text"));
        if (c.envelope)
            writer.SetEnvelope("s", {"r"});
        EXPECT_EQ(writer.Commit(), c.committed);
        EXPECT_EQ(writer.FoundInPlace(), c.foundInPlace);
        if (c.committed) {
            EXPECT_EQ(ReadFileBytes(dir / "M.msg"), "text");
            // A message found in place keeps the envelope already there, for example the
            // relay-rewritten one, so the new envelope is checked only when this writer wrote it.
            if (c.envelope && !c.foundInPlace) {
                EXPECT_EQ(ReadFileBytes(dir / "M.inf"), envelope);
            }
        } else {
            EXPECT_EQ(writer.LastError(), EEXIST);
            EXPECT_EQ(FolderNames(dir.Path()), before) << "a refused commit changes nothing";
            EXPECT_EQ(ReadFileBytes(dir / "M.msg"), c.message ? c.message : "");
            EXPECT_EQ(ReadFileBytes(dir / "M.inf"), c.existingEnvelope ? c.existingEnvelope : "");
        }
        // Committed or refused, no temporary name containing ".~" is left behind.
        for (const std::string& name : FolderNames(dir.Path()))
            EXPECT_EQ(name.find(".~"), std::string::npos) << name;
    }
}

// ---- crash leftovers ----

TEST(MvStaleTemporaries, OnlyTheWritersTemporaryFilesGo) {
    TempDir dir("mvstale");
    // Only plain files with the writer's temporary endings go; "E.~msg", a bare "~ms", and a
    // folder named "G.~ms" stay, and the result lists full paths.
    const std::vector<std::string> stale = {"A.~ms", "A.~in", "B.~ms", "MervaneMS.inf.~tmp", "C.inf.~tmp"};
    const std::vector<std::string> kept = {"A.msg",     "A.inf",  "D.bad", "D.inf",
                                           "notes.txt", "E.~msg", "~ms",   "F.ms"};
    for (const std::string& name : stale)
        WriteFileBytes(dir / name, "half");
    for (const std::string& name : kept)
        WriteFileBytes(dir / name, "keep");
    fs::create_directories(dir / "G.~ms");

    std::vector<std::string> removed = RemoveStaleTemporaries(dir.Folder());
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected;
    for (const std::string& name : stale)
        expected.push_back(dir / name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);

    std::set<std::string> left(kept.begin(), kept.end());
    left.insert("G.~ms"); // a folder is no writer's file
    EXPECT_EQ(FolderNames(dir.Path()), left);
    EXPECT_TRUE(RemoveStaleTemporaries(dir / "missing/").empty());
    test::ScopedChdir inside(dir.Path());
    WriteFileBytes(dir / "H.~ms", "half");
    // An empty folder argument removes nothing, even with the current directory holding a
    // temporary file, so an empty path is not taken as the current directory.
    EXPECT_TRUE(RemoveStaleTemporaries("").empty());
    EXPECT_TRUE(PathExists(dir / "H.~ms"));
}

// ---- mailbox order ----

TEST(MvMailboxOrder, LoadListsMessagesInTheOrderTheyArrived) {
    TempDir dir("mvorder");
    // Names as the counters hand them out over two runs and a run prefix widened past "ZZZ".
    std::vector<std::string> arrival;
    // A plain text sort would put the "1000" names before the "ZZZ" ones; the expected order puts
    // them last, as names from the later, longer prefix.
    for (const char* prefix : {"00Z", "010", "ZZZ", "1000"})
        for (const char* counter : {"00001", "00009", "0000A", "0000Z", "00010", "0A000", "ZZZZZ"})
            arrival.push_back(std::string(prefix) + counter);
    std::vector<std::string> shuffled = arrival;
    // A fixed seed makes the order the files are created in repeatable, and unrelated to arrival.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const std::string& name : shuffled)
        WriteFileBytes(dir / (name + ".msg"), name);
    WriteFileBytes(dir / (arrival[3] + ".inf"), "s\r\nr\r\n");
    WriteFileBytes(dir / "0010000X.~ms", "not listed");

    TMvMailbox mailbox(dir.Folder());
    ASSERT_TRUE(mailbox.Load());
    std::vector<std::string> listed;
    for (const TMvMessage& message : mailbox.Messages)
        listed.push_back(message.UniqueId());
    EXPECT_EQ(listed, arrival);
    EXPECT_EQ(mailbox.Messages[3].Sender, "s");
    // Size is 8 because each file holds its eight-character name; the sender comes from the .inf
    // written for arrival[3], and the .~ms file is not listed.
    EXPECT_EQ(mailbox.Messages[0].Size, 8);
}

// ---- the header reader ----

TEST(MvHeaderLimits, ReadingStopsAtTheCap) {
    TempDir dir("mvheader");
    std::string text = "From: anna@remote.org\r\nX-Long: start\r\n";
    // Folded continuation lines make X-Long run far past the cap, so the fields after it lie
    // beyond the cap and are never read, while X-Long keeps more than half the cap.
    while (text.size() < 3 * MaxHeaderBytes)
        text += "\tcontinued folded text of a very long header field\r\n";
    text += "X-Late: beyond the cap\r\nSubject: late\r\n\r\nbody\r\n";
    WriteFileBytes(dir / "m.msg", text);

    TMvStrings list;
    ReadHeadersFromFile(dir / "m.msg", list);
    EXPECT_EQ(HeaderValue(list, "From"), " anna@remote.org");
    EXPECT_FALSE(HasHeader(list, "X-Late"));
    EXPECT_FALSE(HasHeader(list, "Subject"));
    size_t total = 0;
    for (const std::string& entry : list)
        total += entry.size();
    EXPECT_LE(total, MaxHeaderBytes);
    EXPECT_GT(HeaderValue(list, "X-Long").size(), MaxHeaderBytes / 2);

    // A header section that ends just inside the cap is read whole.
    std::string fits = "From: a@b.c\r\nX-Pad: ";
    // This header section ends 40 bytes before the cap, so Subject, the last field, is still read.
    fits += std::string(MaxHeaderBytes - fits.size() - 40, 'p') + "\r\nSubject: last\r\n\r\nbody\r\n";
    WriteFileBytes(dir / "fits.msg", fits);
    ReadHeadersFromFile(dir / "fits.msg", list);
    EXPECT_EQ(HeaderValue(list, "Subject"), " last");
}

TEST(MvHeaderLimits, ManyFieldsAndRepeatsMergeInOnePass) {
    // A search of the list for every line would take minutes here.
    constexpr int Fields = 200000;
    std::string text;
    for (int i = 0; i < Fields; ++i)
        text += "X-F" + std::to_string(i) + ": v\r\n";
    for (int i = 0; i < Fields; ++i)
        text += (i % 2 ? "received: r" : "Received: r") + std::to_string(i) + "\r\n\t folded\r\n";
    text += "\r\nbody\r\n";

    TMvStrings list;
    ReadHeadersFromText(text, list);
    // Entries are stored as "name=value", with the value keeping its leading space; From and To
    // come after Received, so From sits at index Fields + 1.
    ASSERT_EQ(list.size(), static_cast<size_t>(Fields) + 3); // the fields, Received, From and To added
    EXPECT_EQ(list[0], "X-F0= v");
    EXPECT_EQ(list[Fields - 1], "X-F" + std::to_string(Fields - 1) + "= v");
    const std::string received = HeaderValue(list, "RECEIVED");
    EXPECT_EQ(received.substr(0, 23), " r0\t folded, r1\t folded");
    // No value holds a comma, so the commas count exactly the 199999 joins between the 200000
    // Received values.
    EXPECT_EQ(std::count(received.begin(), received.end(), ','), Fields - 1);
    EXPECT_EQ(list[Fields + 1], "From=unknown-sender");
}

} // namespace
} // namespace mv
