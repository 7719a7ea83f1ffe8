/*
 * Tests the mail spool on disk in three layers. TMvMessageWriter writes a message into a temporary
 * .~ms file and makes it visible only at Commit, as a final .msg plus a .inf envelope when one is
 * set. TMvMailStorage counts, sizes and walks a folder's committed .msg files, one pass at a time,
 * through Next and Delete. TMvMailbox loads a folder's listing as a lock held until Unload, keeps
 * deletion marks and removes the marked files. Temporary files, other extensions and subfolders
 * are expected to be ignored as messages.
 */
#include "store/MvMailStorage.h"

#include "MvTestUtil.h"
#include "base/MvException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

namespace mv {
namespace {

namespace fs = std::filesystem;
using test::FolderNames;
using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// ---- writer ----

TEST(MvMessageWriter, CommitLeavesExactlyTheFinalPair) {
    // Chunk sizes sit around 65536, and their sums go well past it. The single zero-size chunk
    // covers a message with no bytes.
    const std::vector<std::vector<size_t>> chunkings = {
        {0}, {5, 7}, {1000, 70000, 10}, {40000, 40000, 1}, {65536}, {65535, 1, 65536}};
    for (const auto& chunks : chunkings) {
        SCOPED_TRACE(chunks.size());
        TempDir dir("mvwriter");
        TMvMessageWriter writer(dir.Folder(), "00100001");
        ASSERT_TRUE(writer.Open());
        std::string text;
        // Each chunk uses the next letter, so a reordered or dropped chunk changes the file's
        // content.
        char fill = 'a';
        for (size_t size : chunks) {
            std::string chunk(size, fill++);
            text += chunk;
            ASSERT_TRUE(writer.Write(chunk));
        }
        // Recipients keep their order and their duplicates. The .inf file is the sender line, then
        // one CRLF-terminated line per recipient.
        writer.SetEnvelope("s@x.ru", {"a@x.ru", "b@y.ru", "a@x.ru"});
        // Before Commit only the temporary message file exists; no envelope file is on disk yet.
        EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"00100001.~ms"})) << "nothing visible yet";
        ASSERT_TRUE(writer.Commit());
        // BytesWritten counts the message bytes only, not the envelope.
        EXPECT_EQ(writer.BytesWritten(), static_cast<int64_t>(text.size()));
        EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"00100001.msg", "00100001.inf"}));
        EXPECT_EQ(ReadFileBytes(dir / "00100001.msg"), text);
        EXPECT_EQ(ReadFileBytes(dir / "00100001.inf"), "s@x.ru\r\na@x.ru\r\nb@y.ru\r\na@x.ru\r\n");
    }
}

TEST(MvMessageWriter, WithoutEnvelopeOnlyTheMessageFile) {
    TempDir dir("mvwriter");
    TMvMessageWriter writer(dir.Path(), "N1"); // a folder without its trailing "/"
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Write("Subject: s\r\n\r\n"));
    ASSERT_TRUE(writer.Commit());
    EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"N1.msg"}));
    // Commit works once. A second call returns false and leaves the folder as it was.
    EXPECT_FALSE(writer.Commit()) << "a second commit";
    EXPECT_EQ(FolderNames(dir.Path()), (std::set<std::string>{"N1.msg"}));
}

TEST(MvMessageWriter, NullSenderIsAnEmptyFirstLine) {
    TempDir dir("mvwriter");
    // The boolean turns the envelope on. An empty sender still gets its line, so the .inf file
    // starts with a bare CRLF.
    ASSERT_TRUE(CommitMessage(dir.Folder(), "N2", "x\r\n", true, "", {"r@x"}));
    EXPECT_EQ(ReadFileBytes(dir / "N2.inf"), "\r\nr@x\r\n");
    EXPECT_EQ(ReadFileBytes(dir / "N2.msg"), "x\r\n");
    // With the flag false, the sender and recipients given are not written anywhere.
    ASSERT_TRUE(CommitMessage(dir.Folder(), "N3", "y", false, "ignored", {"ignored"}));
    EXPECT_FALSE(PathExists(dir / "N3.inf"));
}

TEST(MvMessageWriter, AbandonedWriteLeavesNothing) {
    TempDir dir("mvwriter");
    {
        // The writer is destroyed at the end of this block without Commit, and must remove its
        // temporary file even after 100000 bytes and an envelope.
        TMvMessageWriter writer(dir.Folder(), "N1");
        ASSERT_TRUE(writer.Open());
        ASSERT_TRUE(writer.Write(std::string(100000, 'x')));
        writer.SetEnvelope("s", {"r"});
    }
    {
        TMvMessageWriter writer(dir.Folder(), "N2");
        ASSERT_TRUE(writer.Open());
        writer.Write("x");
        // After Discard the writer is finished: Commit and Write both return false.
        writer.Discard();
        EXPECT_FALSE(writer.Commit());
        EXPECT_FALSE(writer.Write("more"));
    }
    // Neither writer left a temporary or a final file.
    EXPECT_TRUE(FolderNames(dir.Path()).empty());
}

TEST(MvMessageWriter, OpenRefusesAnExistingTemporaryFile) {
    TempDir dir("mvwriter");
    // A temporary file already under the same name makes Open fail with EEXIST rather than
    // overwrite it.
    WriteFileBytes(dir / "N1.~ms", "another writer's text");
    {
        TMvMessageWriter writer(dir.Folder(), "N1");
        EXPECT_FALSE(writer.Open());
        // LastError holds the errno of the failed step.
        EXPECT_EQ(writer.LastError(), EEXIST);
        EXPECT_FALSE(writer.Write("x"));
        EXPECT_FALSE(writer.Commit());
    }
    // The refused writer must not remove a file it did not create.
    EXPECT_EQ(ReadFileBytes(dir / "N1.~ms"), "another writer's text");
    EXPECT_FALSE(PathExists(dir / "N1.msg"));
}

TEST(MvMessageWriter, CommitIntoAVanishedFolderFailsAndLeavesNothing) {
    for (bool withEnvelope : {false, true}) {
        SCOPED_TRACE(withEnvelope);
        TempDir dir("mvwriter");
        std::string spool = dir / "spool";
        TMvMessageWriter writer(spool, "N1");
        ASSERT_TRUE(writer.Open());
        ASSERT_TRUE(writer.Write("text\r\n"));
        if (withEnvelope)
            writer.SetEnvelope("s", {"r"});
        // The whole folder is removed between Open and Commit, so Commit cannot place its files.
        fs::remove_all(spool);
        EXPECT_FALSE(writer.Commit());
        EXPECT_NE(writer.LastError(), 0);
        // A failed Commit reports a nonzero errno and must not recreate the folder.
        EXPECT_FALSE(PathExists(spool));
        EXPECT_TRUE(FolderNames(dir.Path()).empty());
    }
}

TEST(MvMessageWriter, OpenCreatesTheFolder) {
    TempDir dir("mvwriter");
    // Open creates the missing folders along the path, here three levels deep.
    TMvMessageWriter writer(dir / "a/b/c", "N1");
    ASSERT_TRUE(writer.Open());
    // Commit with nothing written still produces the .msg file.
    ASSERT_TRUE(writer.Commit());
    EXPECT_TRUE(PathExists(dir / "a/b/c/N1.msg"));
}

// ---- spool ----

class MvMailStorageTest : public ::testing::Test {
protected:
    // Put writes a committed message directly, without the writer. A null envelope means no .inf
    // file.
    void Put(const std::string& base, const std::string& text, const char* envelope = nullptr) {
        WriteFileBytes(Dir / (base + ".msg"), text);
        if (envelope)
            WriteFileBytes(Dir / (base + ".inf"), envelope);
    }
    TempDir Dir{"mvspool"};
};

TEST_F(MvMailStorageTest, CountsOnlyCommittedMessages) {
    Put("a", std::string(10, 'a'), "s\r\n");
    Put("b", std::string(5, 'b'));
    WriteFileBytes(Dir / "c.~ms", std::string(100, 'c'));
    WriteFileBytes(Dir / "c.~in", "s\r\n");
    WriteFileBytes(Dir / "d.bad", std::string(100, 'd'));
    WriteFileBytes(Dir / "e.msg.old", "e");
    fs::create_directory(Dir / "folder.msg");
    TMvMailStorage storage(Dir.Folder());
    // Only a.msg (10 bytes) and b.msg (5 bytes) count, so the total is 10 + 5 = 15. The temporary
    // pair, the other extensions, a name that only contains .msg and a folder named folder.msg are
    // all skipped, and .inf sizes are not added.
    EXPECT_EQ(storage.Count(), 2);
    EXPECT_EQ(storage.TotalSize(), 15);
}

TEST_F(MvMailStorageTest, OnlyTemporaryFilesMeansEmpty) {
    WriteFileBytes(Dir / "a.~ms", "x");
    WriteFileBytes(Dir / "a.~in", "y");
    TMvMailStorage storage(Dir.Folder());
    EXPECT_EQ(storage.Count(), 0);
    TMvMessage message;
    EXPECT_FALSE(storage.Next(message));
    // With nothing to step through, Next returns false at once and no pass is left open.
    EXPECT_FALSE(storage.Iterating);
}

TEST_F(MvMailStorageTest, EmptyOrMissingFolder) {
    for (const std::string& folder : {Dir.Folder(), Dir / "missing/"}) {
        SCOPED_TRACE(folder);
        TMvMailStorage storage;
        storage.Folder = folder; // not through SetFolder: the folder stays missing
        auto before = std::chrono::system_clock::now();
        auto oldest = storage.OldestTime();
        auto after = std::chrono::system_clock::now();
        EXPECT_EQ(storage.Count(), 0);
        EXPECT_EQ(storage.TotalSize(), 0);
        EXPECT_GE(oldest, before);
        // With no messages, OldestTime returns the current time, bracketed here by two clock
        // readings.
        EXPECT_LE(oldest, after);
        TMvMessage message;
        EXPECT_FALSE(storage.Next(message));
    }
}

TEST_F(MvMailStorageTest, OldestTimeIsTheEarliestModification) {
    Put("new", "n");
    Put("old", "o");
    Put("older", "o");
    // utimbuf sets the access time and then the modification time, in seconds since the epoch.
    // older.msg gets the smaller value, and new.msg keeps its fresh time.
    struct utimbuf old {
        1000000000, 1000000000
    };
    struct utimbuf older {
        900000000, 900000000
    };
    ASSERT_EQ(utime((Dir / "old.msg").c_str(), &old), 0);
    ASSERT_EQ(utime((Dir / "older.msg").c_str(), &older), 0);
    WriteFileBytes(Dir / "x.~ms", "");
    struct utimbuf oldest {
        100, 100
    };
    ASSERT_EQ(utime((Dir / "x.~ms").c_str(), &oldest), 0); // not a message
    TMvMailStorage storage(Dir.Folder());
    // The result is the smallest modification time among .msg files; the .~ms file's still earlier
    // time does not count.
    EXPECT_EQ(storage.OldestTime(), std::chrono::system_clock::from_time_t(900000000));
}

TEST_F(MvMailStorageTest, SetFolderCreatesItWithParentsAndNormalizes) {
    TMvMailStorage storage;
    // SetFolder turns backslashes into slashes, adds the trailing slash, and creates the folder
    // with its parents.
    storage.SetFolder(Dir / "Mail\\Inbound");
    EXPECT_EQ(storage.Folder, Dir / "Mail/Inbound/");
    EXPECT_TRUE(fs::is_directory(Dir / "Mail/Inbound"));
}

TEST_F(MvMailStorageTest, NextStepsThroughAPassAndStartsAgain) {
    Put("a", "1", "sa\r\nra\r\n");
    Put("b", "22", "sb\r\n");
    Put("c", "333");
    TMvMailStorage storage(Dir.Folder());
    TMvMessage message;
    std::vector<std::string> first;
    while (storage.Next(message)) {
        EXPECT_TRUE(storage.Iterating);
        first.push_back(message.FileName);
        if (message.FileName == "a.msg") {
            EXPECT_EQ(message.Sender, "sa");
            // The .inf file's first line is the sender and each later line a recipient. Size is
            // the length of the .msg file.
            EXPECT_EQ(message.Recipients, TMvStrings{"ra"});
            EXPECT_EQ(message.Size, 1);
        } else if (message.FileName == "c.msg") {
            // Without a .inf file the sender is empty and there are no recipients.
            EXPECT_EQ(message.Sender, "");
            EXPECT_TRUE(message.Recipients.empty());
        }
    }
    EXPECT_FALSE(storage.Iterating);
    // The first pass is compared only as a set, since the test fixes no visiting order.
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()),
              (std::set<std::string>{"a.msg", "b.msg", "c.msg"}));
    ASSERT_EQ(first.size(), 3u);

    std::vector<std::string> second;
    while (storage.Next(message))
        second.push_back(message.FileName);
    // Once a pass has ended, the next Next call starts a new pass, which visits the same files in
    // the same order.
    EXPECT_EQ(second, first);
}

TEST_F(MvMailStorageTest, DeletingEachMessageDuringThePassDoesNotDisturbIt) {
    Put("a", "1", "s\r\n");
    Put("b", "2", "s\r\n");
    Put("c", "3", "s\r\n");
    TMvMailStorage storage(Dir.Folder());
    TMvMessage message;
    std::set<std::string> seen;
    while (storage.Next(message)) {
        seen.insert(message.FileName);
        // Deleting the current message during the pass removes its .msg and .inf, and Next still
        // reaches the others.
        EXPECT_TRUE(storage.Delete(message));
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(storage.Count(), 0);
    EXPECT_TRUE(FolderNames(Dir.Path()).empty()) << "envelopes go with their messages";
    // Deleting a message that is already gone returns false.
    EXPECT_FALSE(storage.Delete(message)) << "already gone";
}

TEST_F(MvMailStorageTest, AMessageThatVanishedThrowsAndThePassGoesOn) {
    Put("a", "1");
    Put("b", "2");
    Put("c", "3");
    TMvMailStorage storage(Dir.Folder());
    TMvMessage message;
    ASSERT_TRUE(storage.Next(message));
    std::set<std::string> left = {"a.msg", "b.msg", "c.msg"};
    left.erase(message.FileName);
    std::string victim = *left.begin();
    // After the first step, one of the two files still to come is removed, so the pass meets a
    // file that is gone when its turn comes.
    fs::remove(Dir / victim);

    std::set<std::string> seen = {message.FileName};
    int thrown = 0;
    // guard bounds the loop. A step that throws is counted, and the next call moves on to the
    // remaining file.
    for (int guard = 0; guard < 10; ++guard) {
        try {
            if (!storage.Next(message))
                break;
            seen.insert(message.FileName);
        } catch (const EMvException&) {
            ++thrown;
        }
    }
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(victim), 0u);
    // One throw, two messages seen, and the pass ends with no pass left open.
    EXPECT_FALSE(storage.Iterating);
}

// ---- mailbox ----

class MvMailboxTest : public MvMailStorageTest {
protected:
    void SetUp() override {
        // Three messages of 2, 4 and 6 bytes, 12 in all, each with an envelope.
        Put("a", "11", "s\r\nr\r\n");
        Put("b", "2222", "s\r\nr\r\n");
        Put("c", "333333", "s\r\nr\r\n");
    }
};

TEST_F(MvMailboxTest, LoadIsALock) {
    TMvMailbox mailbox(Dir.Folder());
    ASSERT_TRUE(mailbox.Load());
    ASSERT_EQ(mailbox.Messages.size(), 3u);
    EXPECT_TRUE(mailbox.IsLoaded());
    mailbox.Messages[0].Deleted = true;
    Put("d", "new"); // arrives while the session holds the mailbox

    // While loaded, a second Load returns false and keeps the current list and its marks, so
    // d.msg, which arrived meanwhile, is not listed.
    EXPECT_FALSE(mailbox.Load());
    EXPECT_EQ(mailbox.Messages.size(), 3u);
    EXPECT_TRUE(mailbox.Messages[0].Deleted);

    // Unload clears the list and frees the mailbox. The next Load lists four messages, none of
    // them marked.
    mailbox.Unload();
    EXPECT_FALSE(mailbox.IsLoaded());
    EXPECT_TRUE(mailbox.Messages.empty());
    ASSERT_TRUE(mailbox.Load());
    EXPECT_EQ(mailbox.Messages.size(), 4u);
    for (const auto& message : mailbox.Messages)
        EXPECT_FALSE(message.Deleted);
}

TEST_F(MvMailboxTest, OnlyOneOfManyConcurrentLoadsWins) {
    TMvMailbox mailbox(Dir.Folder());
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (mailbox.Load())
                ++winners;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(mailbox.Messages.size(), 3u);
}

TEST_F(MvMailboxTest, UndeletedCountsAndSizes) {
    TMvMailbox mailbox(Dir.Folder());
    ASSERT_TRUE(mailbox.Load());
    EXPECT_EQ(mailbox.CountUndeleted(), 3);
    // 2 + 4 + 6 = 12. Marking b (4 bytes) leaves 2 messages and 8 bytes, and UndeleteAll restores
    // both totals.
    EXPECT_EQ(mailbox.SizeUndeleted(), 12);
    for (auto& message : mailbox.Messages)
        if (message.FileName == "b.msg")
            message.Deleted = true;
    EXPECT_EQ(mailbox.CountUndeleted(), 2);
    EXPECT_EQ(mailbox.SizeUndeleted(), 8);
    mailbox.UndeleteAll();
    EXPECT_EQ(mailbox.CountUndeleted(), 3);
    EXPECT_EQ(mailbox.SizeUndeleted(), 12);
}

TEST_F(MvMailboxTest, DeleteMarkedRemovesOnlyMarkedFiles) {
    TMvMailbox mailbox(Dir.Folder());
    ASSERT_TRUE(mailbox.Load());
    for (auto& message : mailbox.Messages)
        message.Deleted = message.FileName != "b.msg";
    // a and c are removed with their .inf files. b stays both in Messages and on disk.
    EXPECT_TRUE(mailbox.DeleteMarked());
    ASSERT_EQ(mailbox.Messages.size(), 1u);
    EXPECT_EQ(mailbox.Messages[0].FileName, "b.msg");
    EXPECT_EQ(FolderNames(Dir.Path()), (std::set<std::string>{"b.msg", "b.inf"}));
    // Index 5 is past the one remaining entry, so DeleteMessage returns false.
    EXPECT_FALSE(mailbox.DeleteMessage(5));
}

TEST_F(MvMailboxTest, DeleteMarkedWithAnUndeletableMiddleFile) {
    TMvMailbox mailbox(Dir.Folder());
    ASSERT_TRUE(mailbox.Load());
    ASSERT_EQ(mailbox.Messages.size(), 3u);
    for (auto& message : mailbox.Messages)
        message.Deleted = true;
    // unlink fails on a non-empty folder even for root: the middle entry's file becomes one.
    const std::string middle = mailbox.Messages[1].FileName;
    const std::string middlePath = Dir / middle;
    ASSERT_TRUE(fs::remove(middlePath));
    ASSERT_TRUE(fs::create_directory(middlePath));
    WriteFileBytes(middlePath + "/keep", "k");

    // One file cannot be removed, so DeleteMarked returns false. It still drops every marked entry
    // from Messages and still removes the middle entry's .inf file, leaving only the stuck entry
    // on disk.
    EXPECT_FALSE(mailbox.DeleteMarked());
    EXPECT_TRUE(mailbox.Messages.empty()) << "all three entries are removed";
    EXPECT_EQ(FolderNames(Dir.Path()), (std::set<std::string>{middle}));

    // Once the file is a message file again, the next Load lists it and only it.
    fs::remove_all(middlePath);
    WriteFileBytes(middlePath, "back");
    mailbox.Unload();
    // With the path a plain file again, a fresh Load lists it, even though its envelope is gone.
    ASSERT_TRUE(mailbox.Load());
    ASSERT_EQ(mailbox.Messages.size(), 1u);
    EXPECT_EQ(mailbox.Messages[0].FileName, middle);
}

TEST(MvMailbox, MissingFolderLoadsEmptyAndConstructorCreatesIt) {
    TempDir dir("mvmailbox");
    TMvMailbox lazy;
    lazy.Folder = dir / "nothing/";
    // Load on a missing folder succeeds with an empty list, and DeleteMarked with nothing marked
    // returns true.
    EXPECT_TRUE(lazy.Load());
    EXPECT_TRUE(lazy.Messages.empty());
    EXPECT_TRUE(lazy.DeleteMarked());

    // Unlike assigning Folder, the constructor creates the folder and its parents.
    TMvMailbox created(dir / "Mail/Mailbox/user/");
    EXPECT_TRUE(fs::is_directory(dir / "Mail/Mailbox/user"));
}

// A mailbox folder's listing is kept from one load to the next while the folder is unchanged; any
// change must show at the next load, however soon it comes and whatever the folder's time says.
TEST(MvMailboxListing, EveryChangeAfterAKeptListingIsSeen) {
    using TChange = std::function<void(const std::string& folder)>;
    // folder already ends in "/", so the name is appended directly. Each file's content names the
    // file.
    const auto put = [](const std::string& folder, const std::string& name) {
        WriteFileBytes(folder + name, "text of " + name);
    };
    const auto age = [](const std::string& folder) {
        // age sets the folder's access and modification times 60 seconds into the past, so its
        // time no longer reflects the files written a moment ago.
        const timespec old = {time(nullptr) - 60, 0};
        const timespec times[2] = {old, old};
        ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    };
    struct TCase {
        const char* Name;
        bool OldFolder;
        TChange Change;
        std::set<std::string> Expected;
    };
    const std::vector<TCase> cases = {
        {"a message arrives", true, [&](const std::string& f) { put(f, "d.msg"); }, {"a", "b", "c", "d"}},
        {"a message is deleted", true, [](const std::string& f) { fs::remove(f + "b.msg"); }, {"a", "c"}},
        {"a message is renamed into place",
         true,
         [&](const std::string& f) {
             put(f, "d.~ms");
             // The message is written under a temporary name and then renamed, so d.msg appears in
             // the folder without being written under that name.
             fs::rename(f + "d.~ms", f + "d.msg");
         },
         {"a", "b", "c", "d"}},
        {"the folder's time is set back after an arrival",
         true,
         [&](const std::string& f) {
             put(f, "d.msg");
             // The folder's time is set back after the arrival, so it reads older than the kept
             // listing even though the contents changed.
             age(f);
         },
         {"a", "b", "c", "d"}},
        {"a folder written a moment ago",
         false,
         [&](const std::string& f) { put(f, "d.msg"); },
         {"a", "b", "c", "d"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir("mvlisting");
        const std::string folder = dir.Folder();
        for (const char* name : {"a.msg", "b.msg", "c.msg"})
            put(folder, name);
        // When OldFolder is false the folder keeps its fresh time, so the change can fall within
        // the same clock tick as the two earlier loads.
        if (c.OldFolder)
            age(folder);
        const auto names = [&] {
            // A new mailbox for each call, so a listing kept from one call to the next cannot live
            // in a single mailbox object.
            TMvMailbox mailbox(folder);
            EXPECT_TRUE(mailbox.Load());
            std::set<std::string> found;
            for (const TMvMessage& message : mailbox.Messages)
                found.insert(message.UniqueId());
            return found;
        };
        EXPECT_EQ(names(), (std::set<std::string>{"a", "b", "c"}));
        // The second load, with nothing changed, must list the same three messages.
        EXPECT_EQ(names(), (std::set<std::string>{"a", "b", "c"})) << "the kept listing";
        c.Change(folder);
        // The load right after the change must show it, whichever kind of change the case made.
        EXPECT_EQ(names(), c.Expected);
    }
}

} // namespace
} // namespace mv
