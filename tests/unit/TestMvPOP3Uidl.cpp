/*
 * Unit tests for the POP3 store of fetched message ids, a text file with one line per id giving
 * its first-seen time, its state (known, pending with a staged file name, or too large) and a
 * count of listings that lacked it. The tests drive TMvUidlStore through MarkPending, MarkKnown,
 * MarkTooLarge, Save, Load, Prune and Adopt. They also pin the per-account file and staged-suffix
 * names, check how SettleStaged recovers staged files after a crash and how MigrateOldFiles takes
 * over files named with a port, and check that TMvUidlFileLock admits one holder per path. Tests
 * that write files each use their own TempDir.
 */
#include "net/client/MvPOP3Uidl.h"

#include "MvTestUtil.h"
#include "base/MvException.h"
#include "platform/MvFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace mv {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// Base time of every entry; offsets such as Fetched + 60 or Fetched + 7 * Day are traced through
// the tests below, with Day being 86400 seconds.
constexpr time_t Fetched = 1781222400; // 2026-06-12T00:00:00Z
constexpr time_t Day = 24 * 60 * 60;

// Names earlier versions gave the files of pop.example.com, user anna, by port; pinned, as the
// files they made are out there.
const std::string OldFile110 = "uidl-pop.example.com-110-anna-412b67ab.txt";
const std::string OldFile995 = "uidl-pop.example.com-995-anna-f214e19a.txt";
// Staged-file suffixes under the port-110 key, used to stage messages the migration must move to
// the current key's suffixes.
const TMvTempSuffixes OldStaged110 = {".07f42ead412b67ab.~pm", ".07f42ead412b67ab.~pi"};

// Reads a whole file as bytes, so the saved text can be searched line by line.
std::string Text(const std::string& path) {
    return ReadFileBytes(path);
}

// A known id is written with its time only, a pending one adds "pending" and its staged name, a
// too-large one adds "too-large"; the space and the percent sign in "odd id%" are written as %20
// and %25 so each line stays two or more space-separated fields.
TEST(MvPOP3Uidl, SavedIdsReadBackAndArePlainLines) {
    TempDir dir;
    TMvUidlStore store(dir / "ids.txt");
    store.MarkPending("AAA-1", "0A1B2C", Fetched);
    store.MarkKnown("AAA-1");
    store.MarkPending("odd id%", "0A1B2D", Fetched + 60);
    store.MarkTooLarge("big", Fetched + 120);
    int error = 0;
    ASSERT_TRUE(store.Save(error)) << error;

    const std::string text = Text(dir / "ids.txt");
    // Each expected line starts with a newline, so it must be a whole line that is not the first;
    // the first line is a header.
    EXPECT_NE(text.find("\nAAA-1 2026-06-12T00:00:00Z\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nodd%20id%25 2026-06-12T00:01:00Z pending 0A1B2D\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nbig 2026-06-12T00:02:00Z too-large\n"), std::string::npos) << text;

    TMvUidlStore loaded(dir / "ids.txt");
    std::string errorText;
    ASSERT_TRUE(loaded.Load(errorText)) << errorText;
    ASSERT_EQ(loaded.Entries().size(), 3u);
    EXPECT_EQ(loaded.Find("AAA-1")->State, TMvUidState::Known);
    EXPECT_EQ(loaded.Find("AAA-1")->FirstSeen, Fetched);
    EXPECT_EQ(loaded.Find("odd id%")->State, TMvUidState::Pending);
    EXPECT_EQ(loaded.Find("odd id%")->StagedName, "0A1B2D");
    EXPECT_EQ(loaded.Find("big")->State, TMvUidState::TooLarge);
}

// Load of a file that does not exist succeeds and leaves the store empty.
TEST(MvPOP3Uidl, AMissingFileIsEmptyAndABrokenLineIsRefused) {
    TempDir dir;
    TMvUidlStore store(dir / "ids.txt");
    std::string errorText;
    ASSERT_TRUE(store.Load(errorText));
    EXPECT_TRUE(store.Entries().empty());
    // A stale replacement of the file, left by a crash, goes at load.
    WriteFileBytes(dir / "ids.txt.abc123.~tmp", "half");
    // Broken lines in turn: no time, an unparsable time, an unknown state, a staged name with a
    // path, a missing count of 0, a non-numeric count, a bad missing-since time, and a missing
    // count after a pending state.
    for (const char* bad : {"id\n", "id yesterday\n", "id 2026-06-12T00:00:00Z done\n",
                            "id 2026-06-12T00:00:00Z pending ../x\n",
                            "id 2026-06-12T00:00:00Z missing 0 2026-06-12T00:00:00Z\n",
                            "id 2026-06-12T00:00:00Z missing x 2026-06-12T00:00:00Z\n",
                            "id 2026-06-12T00:00:00Z too-large missing 1 yesterday\n",
                            "id 2026-06-12T00:00:00Z pending A1 missing 1 2026-06-12T00:00:00Z\n"}) {
        WriteFileBytes(dir / "ids.txt", std::string("# header\n") + bad);
        EXPECT_FALSE(store.Load(errorText)) << bad;
        EXPECT_NE(errorText.find("строка 2"), std::string::npos) << errorText;
    }
    // The stale ~tmp file written before the loop is gone, although every Load after the first
    // failed.
    EXPECT_FALSE(FileExists(dir / "ids.txt.abc123.~tmp"));
}

TEST(MvPOP3Uidl, PruneForgetsWhatTheServerNoLongerListsButNoPendingId) {
    // Nothing here is saved, so the path is never created.
    TMvUidlStore store("/nonexistent/ids.txt");
    store.MarkPending("kept", "A1", Fetched);
    store.MarkKnown("kept");
    store.MarkPending("gone", "A2", Fetched);
    store.MarkKnown("gone");
    store.MarkTooLarge("big-gone", Fetched);
    store.MarkPending("pending-gone", "A3", Fetched);
    // "gone" and "big-gone" miss listings at Fetched, Fetched + Day and Fetched + 7 * Day; only
    // the third call has both three misses and seven days since the first, so it drops 2.
    EXPECT_EQ(store.Prune({"kept"}, Fetched), 0u);
    EXPECT_EQ(store.Prune({"kept"}, Fetched + Day), 0u);
    EXPECT_EQ(store.Prune({"kept"}, Fetched + 7 * Day), 2u);
    EXPECT_NE(store.Find("kept"), nullptr);
    EXPECT_EQ(store.Find("gone"), nullptr);
    EXPECT_EQ(store.Find("big-gone"), nullptr);
    // A pending id is never pruned, as its staged message may still need to be committed.
    EXPECT_NE(store.Find("pending-gone"), nullptr);
}

// Hosts and users holding path parts, backslashes, spaces and newlines, and a 300-character host,
// must still give one short file name with no slash or line break.
TEST(MvPOP3Uidl, FileNamesAreSafeAndApartPerAccount) {
    for (const auto& [host, user] : std::vector<std::pair<std::string, std::string>>{
             {"../../etc", "passwd"}, {"a/b", "c\\d"}, {"host", "../x y\n"}, {std::string(300, 'h'), "u"}}) {
        const std::string name = UidlFileName(host, user);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find('\n'), std::string::npos) << name;
        EXPECT_LT(name.size(), 200u) << name;
    }
    // "a@b" and "a_b" must not collide, so the name is not made by swapping characters alone; the
    // host is compared without case.
    EXPECT_NE(UidlFileName("h", "a@b"), UidlFileName("h", "a_b"));
    EXPECT_EQ(UidlFileName("POP.Example.com", "u"), UidlFileName("pop.example.com", "u"));
    EXPECT_NE(StagedSuffixes("h", "u").Message, StagedSuffixes("h", "v").Message);
}

// Pinned: a change of the key would make every account forget what it fetched. The port is not
// in it, and nothing of it meets a name of the key with the port.
TEST(MvPOP3Uidl, TheKeyIsHostAndUserAndNeverAnOldOne) {
    // Literal names pinned so any change to the key is caught; the staged suffix must also differ
    // from the one made with port 110.
    EXPECT_EQ(UidlFileName("pop.example.com", "anna"), "uidl-pop.example.com-anna-4743ca4f.txt");
    const TMvTempSuffixes staged = StagedSuffixes("pop.example.com", "anna");
    EXPECT_EQ(staged.Message, ".4817bf564743ca4f.~pm");
    EXPECT_EQ(staged.Envelope, ".4817bf564743ca4f.~pi");
    EXPECT_NE(staged.Message, OldStaged110.Message);
}

// The restart after a crash: what the staged files on disk say about each pending id.
TEST(MvPOP3Uidl, SettlingAfterACrashCommitsOrConfirmsEveryPendingId) {
    // Each flag says which file exists when the crash is simulated: a staged message or envelope
    // under this account's suffixes, or a placed .inf or .msg.
    struct TCase {
        std::string Name;
        bool StagedMessage, StagedEnvelope, PlacedEnvelope, PlacedMessage;
        bool CommittedNow; // else the commit had happened before the crash
    };
    const std::vector<TCase> cases = {
        {"crash after the id was recorded", true, true, false, false, true},
        {"the same without an envelope", true, false, false, false, true},
        {"crash between the envelope and the message", true, false, true, false, true},
        {"crash after the commit", false, false, true, true, false},
        {"crash after the commit, already routed", false, false, false, false, false},
    };
    const TMvTempSuffixes mine = StagedSuffixes("h", "u");
    const TMvTempSuffixes theirs = StagedSuffixes("h", "other");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const std::string inbound = dir.Folder();
        // When the staged message exists it has not been placed yet, so SettleStaged must place it
        // as M1.msg and count it as committed now.
        if (c.StagedMessage)
            WriteFileBytes(inbound + "M1" + mine.Message, "message\r\n");
        if (c.StagedEnvelope)
            WriteFileBytes(inbound + "M1" + mine.Envelope, "from\r\nto\r\n");
        if (c.PlacedEnvelope)
            WriteFileBytes(inbound + "M1.inf", "from\r\nto\r\n");
        if (c.PlacedMessage)
            WriteFileBytes(inbound + "M1.msg", "message\r\n");
        // Staged before its id was recorded; and another account's message in flight.
        WriteFileBytes(inbound + "M0" + mine.Message, "orphan");
        WriteFileBytes(inbound + "M0" + mine.Envelope, "orphan");
        // A message staged with another account's suffixes must be left alone.
        WriteFileBytes(inbound + "M9" + theirs.Message, "theirs");
        TMvUidlStore store(dir / "ids.txt");
        store.MarkPending("uid-1", "M1", Fetched);

        const TMvSettleResult result = SettleStaged(store, inbound, mine);

        // In every case the pending id ends known, whether its commit happens now or is found
        // already done.
        EXPECT_EQ(store.Find("uid-1")->State, TMvUidState::Known);
        EXPECT_EQ(result.Committed,
                  c.CommittedNow ? std::vector<std::string>{"M1"} : std::vector<std::string>{});
        // Placed files are checked only where a message reached M1.msg; in the routed case nothing
        // of M1 is left in the folder.
        if (c.CommittedNow || c.PlacedMessage) {
            EXPECT_EQ(ReadFileBytes(inbound + "M1.msg"), "message\r\n");
            EXPECT_EQ(FileExists(inbound + "M1.inf"), c.StagedEnvelope || c.PlacedEnvelope);
        }
        EXPECT_FALSE(FileExists(inbound + "M1" + mine.Message));
        EXPECT_FALSE(FileExists(inbound + "M1" + mine.Envelope));
        EXPECT_FALSE(FileExists(inbound + "M0" + mine.Message));
        EXPECT_FALSE(FileExists(inbound + "M0" + mine.Envelope));
        // Exactly the two M0 files count as orphans in each case.
        EXPECT_EQ(result.RemovedOrphans.size(), 2u);
        EXPECT_TRUE(FileExists(inbound + "M9" + theirs.Message));
    }
}

// M1.msg already holds another message, so placing the staged one would overwrite it.
TEST(MvPOP3Uidl, AStagedMessageThatCannotBeCommittedStaysPending) {
    TempDir dir;
    const TMvTempSuffixes mine = StagedSuffixes("h", "u");
    WriteFileBytes(dir / ("M1" + mine.Message), "message\r\n");
    WriteFileBytes(dir / "M1.msg", "another message under the same name\r\n");
    TMvUidlStore store(dir / "ids.txt");
    store.MarkPending("uid-1", "M1", Fetched);
    // SettleStaged throws, leaving the id pending, the staged file in place and the other message
    // untouched.
    EXPECT_THROW(SettleStaged(store, dir.Folder(), mine), EMvException);
    EXPECT_EQ(store.Find("uid-1")->State, TMvUidState::Pending);
    EXPECT_TRUE(FileExists(dir / ("M1" + mine.Message)));
    EXPECT_EQ(ReadFileBytes(dir / "M1.msg"), "another message under the same name\r\n");
}

// A provider that lists part of the mailbox now and then must not have a message fetched again.
TEST(MvPOP3Uidl, AnIdGoesOnlyWhenMissingFromThreeListingsOverSevenDays) {
    struct TListing {
        time_t At; // after the first listing
        bool Listed;
    };
    struct TCase {
        std::string Name;
        std::vector<TListing> Listings;
        bool Forgotten;
    };
    // An id goes only when at least three listings lacked it and seven days passed since the first
    // of them; a listing that holds it resets the count.
    const std::vector<TCase> cases = {
        {"one partial listing", {{0, false}}, false},
        {"three listings in a day", {{0, false}, {Day / 2, false}, {Day - 1, false}}, false},
        {"two listings a week apart", {{0, false}, {8 * Day, false}}, false},
        {"three listings over seven days", {{0, false}, {Day, false}, {7 * Day, false}}, true},
        {"the third a second short of seven days", {{0, false}, {Day, false}, {7 * Day - 1, false}}, false},
        {"daily listings for six days",
         {{0, false}, {Day, false}, {2 * Day, false}, {3 * Day, false}, {5 * Day, false}, {6 * Day, false}},
         false},
        {"a full listing between starts afresh",
         {{0, false}, {Day, false}, {2 * Day, true}, {8 * Day, false}, {9 * Day, false}},
         false},
        {"missing again long enough after it",
         {{0, false}, {Day, false}, {2 * Day, true}, {8 * Day, false}, {9 * Day, false}, {15 * Day, false}},
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TMvUidlStore store("/nonexistent/ids.txt");
        store.MarkPending("left", "A1", Fetched);
        store.MarkKnown("left");
        store.MarkTooLarge("big", Fetched);
        for (const TListing& listing : c.Listings)
            store.Prune(listing.Listed ? std::set<std::string>{"left", "big"} : std::set<std::string>{},
                        Fetched + Day + listing.At);
        // A known id and a too-large id follow the same rule.
        EXPECT_EQ(store.Find("left") == nullptr, c.Forgotten);
        EXPECT_EQ(store.Find("big") == nullptr, c.Forgotten);
    }
}

// Lines without a missing count load with zero, and a saved count survives a reload.
TEST(MvPOP3Uidl, MissingListingsAreKeptInTheFileAndOldLinesStillLoad) {
    TempDir dir;
    WriteFileBytes(dir / "ids.txt", "# as earlier versions wrote it\n"
                                    "old 2026-06-12T00:00:00Z\n"
                                    "big 2026-06-12T00:00:00Z too-large\n"
                                    "wait 2026-06-12T00:00:00Z pending A1\n");
    TMvUidlStore store(dir / "ids.txt");
    std::string errorText;
    ASSERT_TRUE(store.Load(errorText)) << errorText;
    ASSERT_EQ(store.Entries().size(), 3u);
    for (const auto& [uid, entry] : store.Entries())
        EXPECT_EQ(entry.MissingListings, 0) << uid;
    // One listing without them marks "old" and "big" missing once since Fetched + Day; "wait" is
    // pending and gets no count.
    store.Prune({}, Fetched + Day);
    int error = 0;
    ASSERT_TRUE(store.Save(error)) << error;
    const std::string text = Text(dir / "ids.txt");
    EXPECT_NE(text.find("\nold 2026-06-12T00:00:00Z missing 1 2026-06-13T00:00:00Z\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nbig 2026-06-12T00:00:00Z too-large missing 1 2026-06-13T00:00:00Z\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nwait 2026-06-12T00:00:00Z pending A1\n"), std::string::npos) << text;

    // The next jobs go on counting from the file.
    TMvUidlStore next(dir / "ids.txt");
    ASSERT_TRUE(next.Load(errorText)) << errorText;
    ASSERT_NE(next.Find("old"), nullptr);
    EXPECT_EQ(next.Find("old")->MissingListings, 1);
    EXPECT_EQ(next.Find("old")->MissingSince, Fetched + Day);
    // "big" is listed, so its count resets; "old" reaches 2 misses since Fetched + Day.
    EXPECT_EQ(next.Prune({"big"}, Fetched + 2 * Day), 0u);
    // A third miss at Fetched + 8 * Day, seven days after the first, drops "old" only.
    EXPECT_EQ(next.Prune({"big"}, Fetched + 8 * Day), 1u);
    EXPECT_EQ(next.Find("old"), nullptr);
    ASSERT_TRUE(next.Save(error)) << error;
    // After the reset "big" is saved with no missing part.
    EXPECT_NE(Text(dir / "ids.txt").find("\nbig 2026-06-12T00:00:00Z too-large\n"), std::string::npos);
}

// Sorted names, so comparisons do not depend on directory order.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MvPOP3Uidl, TheOldFilesOfThisAccountAreTakenOverAndNoOthers) {
    TempDir state, inbound;
    WriteFileBytes(state / OldFile110, "# ids\n"
                                       "a 2026-06-12T00:00:00Z\n"
                                       "big 2026-06-12T00:00:00Z too-large\n"
                                       "shared 2026-06-12T00:00:00Z\n");
    WriteFileBytes(state / OldFile995, "b 2026-06-13T00:00:00Z missing 1 2026-06-13T00:00:00Z\n");
    // Files that look close to this account's old names but must not be taken over: a wrong hash,
    // a zero-padded port, another user and another host.
    const std::vector<std::string> others = {
        "uidl-pop.example.com-110-anna-00000000.txt",   // not the hash of that port
        "uidl-pop.example.com-0110-anna-412b67ab.txt",  // not how a port was written
        "uidl-pop.example.com-110-bob-24aeaa24.txt",    // another user
        "uidl-other.example.com-110-anna-412b67ab.txt", // another host
    };
    for (const std::string& name : others)
        WriteFileBytes(state / name, "x 2026-06-12T00:00:00Z\n");
    const std::string path = state / UidlFileName("pop.example.com", "anna");
    // The current file already holds "shared" with a later first-seen time.
    WriteFileBytes(path, "shared 2026-06-14T00:00:00Z\n"); // fetched after the old file was written

    TMvUidlStore store(path);
    std::string errorText;
    ASSERT_TRUE(store.Load(errorText)) << errorText;
    // The host is given in other case and must still match the account's files.
    TMvMigrateResult result = MigrateOldFiles(store, inbound.Folder(), "POP.Example.com", "anna");

    std::sort(result.TakenOver.begin(), result.TakenOver.end());
    EXPECT_EQ(result.TakenOver, (std::vector<std::string>{state / OldFile110, state / OldFile995}));
    TMvUidlStore reread(path);
    ASSERT_TRUE(reread.Load(errorText)) << errorText;
    ASSERT_EQ(reread.Entries().size(), 4u);
    for (const char* uid : {"a", "big", "shared", "b"})
        ASSERT_NE(reread.Find(uid), nullptr) << uid;
    EXPECT_EQ(reread.Find("a")->State, TMvUidState::Known);
    EXPECT_EQ(reread.Find("big")->State, TMvUidState::TooLarge);
    // The current file's entry for "shared" is kept over the one from the old file.
    EXPECT_EQ(reread.Find("shared")->FirstSeen, Fetched + 2 * Day);
    EXPECT_EQ(reread.Find("b")->MissingListings, 1);
    std::vector<std::string> left = others;
    left.push_back(UidlFileName("pop.example.com", "anna"));
    std::sort(left.begin(), left.end());
    // Both old files are removed after the takeover, and the look-alike files are left untouched.
    EXPECT_EQ(NamesIn(state.Path()), left);
    // A second run finds nothing left to take over.
    EXPECT_TRUE(MigrateOldFiles(reread, inbound.Folder(), "pop.example.com", "anna").TakenOver.empty());
}

// A message staged under the old key, its id pending, when the account moved to another port. The
// migration is cut after each of its steps (made here by hand) and the next job runs it again.
TEST(MvPOP3Uidl, APendingMessageOfTheOldKeyIsCommittedOnceWhereverTheMigrationStopped) {
    const TMvTempSuffixes mine = StagedSuffixes("pop.example.com", "anna");
    const std::vector<std::string> steps = {
        "nothing done",    "envelope moved", "message moved",   "message linked under both names",
        "orphans removed", "new file saved", "old file removed"};
    // Each pass stops the migration by hand after the first done steps, then runs MigrateOldFiles
    // and SettleStaged once as the next job would.
    for (size_t done = 0; done < steps.size(); ++done) {
        SCOPED_TRACE(steps[done]);
        TempDir state, inbound;
        const std::string in = inbound.Folder();
        const std::string path = state / UidlFileName("pop.example.com", "anna");
        WriteFileBytes(state / OldFile110, "done 2026-06-12T00:00:00Z\n"
                                           "p1 2026-06-12T00:01:00Z pending M1\n"
                                           "p2 2026-06-12T00:02:00Z pending M2\n");
        WriteFileBytes(in + "M1" + OldStaged110.Message, "message 1\r\n");
        WriteFileBytes(in + "M1" + OldStaged110.Envelope, "from\r\nto\r\n");
        WriteFileBytes(in + "M2.msg", "message 2\r\n"); // its commit came before the crash
        WriteFileBytes(in + "M0" + OldStaged110.Message, "staged before its id was recorded");
        WriteFileBytes(in + "M0" + OldStaged110.Envelope, "staged before its id was recorded");
        if (done >= 1)
            std::filesystem::rename(in + "M1" + OldStaged110.Envelope, in + "M1" + mine.Envelope);
        // At step 3 the message is hard-linked, existing under both suffixes, as between linking
        // and removing the old name.
        if (done == 3)
            std::filesystem::create_hard_link(in + "M1" + OldStaged110.Message, in + "M1" + mine.Message);
        else if (done >= 2)
            std::filesystem::rename(in + "M1" + OldStaged110.Message, in + "M1" + mine.Message);
        if (done >= 4) {
            std::filesystem::remove(in + "M0" + OldStaged110.Message);
            std::filesystem::remove(in + "M0" + OldStaged110.Envelope);
        }
        // From step 5 the new file already holds the old file's entries, adopted and saved.
        if (done >= 5) {
            TMvUidlStore old(state / OldFile110), saved(path);
            std::string errorText;
            ASSERT_TRUE(old.Load(errorText)) << errorText;
            saved.Adopt(old);
            int error = 0;
            ASSERT_TRUE(saved.Save(error)) << error;
        }
        if (done >= 6)
            std::filesystem::remove(state / OldFile110);

        TMvUidlStore store(path);
        std::string errorText;
        ASSERT_TRUE(store.Load(errorText)) << errorText;
        MigrateOldFiles(store, in, "pop.example.com", "anna");
        const TMvSettleResult settled = SettleStaged(store, in, mine);

        // Whatever step the run stopped after, M1 is committed once and p2 is found already
        // committed because M2.msg exists.
        EXPECT_EQ(settled.Committed, std::vector<std::string>{"M1"});
        EXPECT_EQ(settled.FoundCommitted, std::vector<std::string>{"p2"});
        EXPECT_EQ(ReadFileBytes(in + "M1.msg"), "message 1\r\n");
        EXPECT_EQ(ReadFileBytes(in + "M1.inf"), "from\r\nto\r\n");
        EXPECT_EQ(ReadFileBytes(in + "M2.msg"), "message 2\r\n");
        // The folder ends with only the placed files, so every staged file under either key and
        // the M0 orphans are gone.
        EXPECT_EQ(NamesIn(inbound.Path()), (std::vector<std::string>{"M1.inf", "M1.msg", "M2.msg"}));
        EXPECT_EQ(NamesIn(state.Path()), std::vector<std::string>{UidlFileName("pop.example.com", "anna")});
        for (const char* uid : {"done", "p1", "p2"}) {
            ASSERT_NE(store.Find(uid), nullptr) << uid;
            EXPECT_EQ(store.Find(uid)->State, TMvUidState::Known) << uid;
        }
    }
}

// The message staged under the old key cannot be moved, as a different file already uses the
// current key's name.
TEST(MvPOP3Uidl, AMoveThatMeetsAnotherFileStopsTheMigrationAndKeepsTheOldFile) {
    TempDir state, inbound;
    const TMvTempSuffixes mine = StagedSuffixes("pop.example.com", "anna");
    WriteFileBytes(state / OldFile110, "p1 2026-06-12T00:00:00Z pending M1\n");
    WriteFileBytes(inbound / ("M1" + OldStaged110.Message), "message 1\r\n");
    WriteFileBytes(inbound / ("M1" + mine.Message), "another message\r\n");
    const std::string path = state / UidlFileName("pop.example.com", "anna");
    TMvUidlStore store(path);
    std::string errorText;
    ASSERT_TRUE(store.Load(errorText)) << errorText;
    // The migration throws before saving anything, so the old file stays, the new file is not
    // created and both staged messages keep their content.
    EXPECT_THROW(MigrateOldFiles(store, inbound.Folder(), "pop.example.com", "anna"), EMvException);
    EXPECT_TRUE(FileExists(state / OldFile110));
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(ReadFileBytes(inbound / ("M1" + OldStaged110.Message)), "message 1\r\n");
    EXPECT_EQ(ReadFileBytes(inbound / ("M1" + mine.Message)), "another message\r\n");
}

TEST(MvPOP3Uidl, OneJobAtATimePerFile) {
    TMvUidlFileLock first("/x/ids.txt");
    // A second lock on the same path throws while the first is held; a lock on another path
    // succeeds.
    EXPECT_THROW(TMvUidlFileLock("/x/ids.txt"), EMvException);
    TMvUidlFileLock other("/x/other.txt");
}

} // namespace
} // namespace mv
