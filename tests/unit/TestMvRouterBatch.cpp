// The router commits the copies of several messages together: a copy that fails keeps only its own
// message in the spool, and that message's outbound copy is not made while a local one is missing.
#include "router/MvRouter.h"

#include "MvTestUtil.h"
#include "base/MvException.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "store/MvMailStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace mv {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// Every message dropped into the inbound spool carries this same text, so the tests tell messages
// apart only by their file names.
const std::string Body = "Subject: batch\r\n\r\nbody\r\n";

// Returns the sorted file names in a folder, or an empty list when the folder does not exist, so a
// mailbox that was never created compares equal to an empty one. Sorting removes any dependence on
// directory iteration order.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Points the global inbound and outbound storages and the domain at a temporary tree for each
// test. The previous values are saved first and put back in TearDown, so later tests see the
// globals as they were.
class MvRouterBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        FOldInbound = InboundStorage->Folder;
        FOldOutbound = OutboundStorage->Folder;
        FOldDomainName = Domain->Name;
        FOldAdministrator = Domain->Administrator;
        Domain->Name = "office.local";
        Domain->Administrator = "postmaster";
        InboundStorage->SetFolder(Dir / "in");
        OutboundStorage->SetFolder(Dir / "out");
        // Starts every test with the flag cleared. The first test clears it again before its
        // second ProcessInbound pass.
        InboundStorage->Iterating = false;
    }
    void TearDown() override {
        // The router is stopped before the accounts it delivers to are removed from the global
        // manager.
        TheRouter.Stop();
        AccountManager->Accounts.Clear();
        InboundStorage->Iterating = false;
        InboundStorage->Folder = FOldInbound;
        OutboundStorage->Folder = FOldOutbound;
        Domain->Name = FOldDomainName;
        Domain->Administrator = FOldAdministrator;
    }

    // Yields the mailbox path with a trailing slash, so callers append file names directly:
    // Folder("anna") is Dir / "mail/anna" followed by "/".
    std::string Folder(const std::string& name) const { return Dir / ("mail/" + name) + "/"; }
    // Registers an account in the global AccountManager with its mailbox at Folder(name). The
    // folder itself is not created here.
    void AddAccount(const std::string& name) {
        TMvAccount& account = AccountManager->AddAccount();
        account.MailboxName = name;
        account.Mailbox->Folder = Folder(name);
    }
    // Commits a message to the inbound spool under B1, B2, … in drop order, from a fixed remote
    // sender to the given recipients. It returns the bare name; the spool then holds that name
    // with .inf and .msg.
    std::string Drop(const TMvStrings& recipients) {
        const std::string name = "B" + std::to_string(++FCounter);
        EXPECT_TRUE(CommitMessage(InboundStorage->Folder, name, Body, true, "s@remote.org", recipients));
        return name;
    }

    TempDir Dir{"mvrouterbatch"};
    TMvRouter TheRouter;

private:
    std::string FOldInbound, FOldOutbound, FOldDomainName, FOldAdministrator;
    // The counter belongs to the fixture instance, so every test starts again at B1.
    int FCounter = 0;
};

// Three messages go through one pass. The first is for anna only. The failing one is for ivan and
// a remote address. The last is for anna and a remote address.
TEST_F(MvRouterBatchTest, AFailedCopyKeepsOnlyItsMessageAndHoldsBackItsOutboundCopy) {
    AddAccount("postmaster");
    AddAccount("anna");
    AddAccount("ivan");
    std::filesystem::create_directories(Dir / "mail");
    std::filesystem::create_directories(Folder("ivan"));
    const std::string first = Drop({"anna"});
    const std::string failing = Drop({"ivan", "x@remote.org"});
    const std::string last = Drop({"anna", "y@remote.org"});
    // ivan's copy can be opened but not placed: its final name is taken by another message.
    WriteFileBytes(Folder("ivan") + failing + ".msg", "another message\r\n");

    // The pass reports ivan's failed copy by throwing, but anna's copies of the other two messages
    // are already committed.
    EXPECT_THROW(TheRouter.ProcessInbound(), EMvException);
    EXPECT_EQ(Names(Folder("anna")), (std::vector<std::string>{first + ".msg", last + ".msg"}));
    // Only the failing message stays in the inbound spool, with both its envelope and its body.
    EXPECT_EQ(Names(InboundStorage->Folder), (std::vector<std::string>{failing + ".inf", failing + ".msg"}));
    EXPECT_EQ(Names(OutboundStorage->Folder), (std::vector<std::string>{last + ".inf", last + ".msg"}))
        << "the failed message must not be on its way out";
    // The file that blocked the copy must not have been overwritten.
    EXPECT_EQ(ReadFileBytes(Folder("ivan") + failing + ".msg"), "another message\r\n");

    // Once the name is free the next pass makes both of its copies.
    std::filesystem::remove(Folder("ivan") + failing + ".msg");
    InboundStorage->Iterating = false;
    TheRouter.ProcessInbound();
    EXPECT_TRUE(Names(InboundStorage->Folder).empty());
    EXPECT_EQ(Names(Folder("ivan")), (std::vector<std::string>{failing + ".msg"}));
    // Four files: the last message's .inf and .msg from the first pass, plus the failing message's
    // pair from this pass.
    EXPECT_EQ(Names(OutboundStorage->Folder).size(), 4u);
}

// One hundred messages for one mailbox, all of which must arrive in a single ProcessInbound call.
TEST_F(MvRouterBatchTest, ABacklogLongerThanABatchIsDeliveredWhole) {
    AddAccount("postmaster");
    AddAccount("anna");
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i)
        expected.push_back(Drop({"anna"}) + ".msg");
    // Names sorts by text, so B10 comes before B2. The expected list is sorted the same way.
    std::sort(expected.begin(), expected.end());
    TheRouter.ProcessInbound();
    EXPECT_TRUE(Names(InboundStorage->Folder).empty());
    EXPECT_EQ(Names(Folder("anna")), expected);
}

} // namespace
} // namespace mv
