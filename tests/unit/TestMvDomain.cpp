/*
 * Tests TMvDomain's name counters, its default settings, the records it saves and loads, and its
 * local-domain check. Message names are the run prefix followed by a five-digit base-36 counter
 * that SetRunPrefix restarts, and session ids are a separate four-digit base-36 counter starting
 * at one. Neither repeats when two threads draw at once. Saved settings are checked byte for byte,
 * a configuration without the later records keeps their defaults, and the local domain matches
 * regardless of letter case.
 */
#include "model/MvDomain.h"

#include "MvRecordBytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

using test::Rec;
using test::Set;

// Fills exactly width digits from the right, with leading zeros, and drops any digits past width;
// example: Base36(1296, 5) is "00100", since 1296 = 36 × 36.
std::string Base36(unsigned value, size_t width) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s(width, '0');
    for (size_t i = width; i-- > 0; value /= 36)
        s[i] = digits[value % 36];
    return s;
}

TEST(MvDomain, MessageNamesCountInBase36AfterTheRunPrefix) {
    TMvDomain domain;
    domain.SetRunPrefix("003");
    const std::vector<std::pair<unsigned, std::string>> expected = {
        {1, "00300001"},  {9, "00300009"},  {10, "0030000A"},  {35, "0030000Z"},
        {36, "00300010"}, {37, "00300011"}, {1296, "00300100"}};
    size_t next = 0;
    // Every name from 1 to 1296 is checked against Base36, and the listed pairs are spot checks
    // where a digit carries (35 is Z, 36 is 10); next reaching the end shows every spot check was
    // hit.
    for (unsigned n = 1; n <= 1296; ++n) {
        std::string name = domain.NewMessageName();
        ASSERT_EQ(name, "003" + Base36(n, 5)) << n;
        if (next < expected.size() && expected[next].first == n) {
            EXPECT_EQ(name, expected[next++].second);
        }
    }
    EXPECT_EQ(next, expected.size());
}

TEST(MvDomain, SetRunPrefixRestartsTheMessageCounter) {
    TMvDomain domain;
    domain.SetRunPrefix("001");
    domain.NewMessageName();
    domain.NewMessageName();
    domain.SetRunPrefix("00A");
    // After two names under "001", the new prefix starts again at counter 1.
    EXPECT_EQ(domain.NewMessageName(), "00A00001");
}

TEST(MvDomain, SessionIdsStartAtOneAndAreFourCharacters) {
    TMvDomain domain;
    EXPECT_EQ(domain.NewSessionId(), "0001");
    EXPECT_EQ(domain.NewSessionId(), "0002");
    for (int i = 3; i < 36; ++i)
        domain.NewSessionId();
    // The 36th id is "0010" because 36 is 10 in base 36; the message name drawn next leaves the id
    // counter alone, so id 37 is "0011".
    EXPECT_EQ(domain.NewSessionId(), "0010");
    // Message names have their own counter.
    domain.SetRunPrefix("001");
    EXPECT_EQ(domain.NewMessageName(), "00100001");
    EXPECT_EQ(domain.NewSessionId(), "0011");
}

TEST(MvDomain, ConcurrentCallersNeverShareANameOrId) {
    TMvDomain domain;
    domain.SetRunPrefix("ZZ1");
    constexpr int PerThread = 5000;
    std::vector<std::string> names[2], ids[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                names[t].push_back(domain.NewMessageName());
                ids[t].push_back(domain.NewSessionId());
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> allNames(names[0].begin(), names[0].end());
    allNames.insert(names[1].begin(), names[1].end());
    EXPECT_EQ(allNames.size(), 2u * PerThread);
    // Together they are exactly the first 10000 names of the run.
    EXPECT_EQ(*allNames.begin(), "ZZ100001");
    EXPECT_EQ(*allNames.rbegin(), "ZZ1" + Base36(2 * PerThread, 5));
    std::set<std::string> allIds(ids[0].begin(), ids[0].end());
    allIds.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(allIds.size(), 2u * PerThread);
}

TEST(MvDomain, DefaultsAndExactRecords) {
    TMvDomain domain;
    EXPECT_EQ(domain.Administrator, "postmaster");
    EXPECT_FALSE(domain.AutoDisconnect);
    EXPECT_FALSE(domain.UseDialUp);
    EXPECT_FALSE(domain.DialNamed);
    EXPECT_TRUE(domain.ConnectionName.empty());
    EXPECT_TRUE(domain.UseAnyConnection);
    EXPECT_EQ(domain.MailboxFolder, "Mail/Mailbox/");
    EXPECT_EQ(domain.InboundFolder, "Mail/Inbound/");
    EXPECT_EQ(domain.OutboundFolder, "Mail/Outbound/");
    EXPECT_EQ(domain.LogFolder, "Log/");

    domain.Name = "d.ru";
    domain.Administrator = "boss";
    domain.AutoDisconnect = true;
    domain.UseDialUp = true;
    domain.ConnectionName = "isp";
    domain.UseAnyConnection = false;
    TMvStream stream;
    domain.SaveToStream(stream);
    const std::string b0("\x00", 1), b1("\x01", 1);
    // Fields are written as records 1 to 11 in this order, with flags as one byte 0 or 1;
    // DialNamed, left at its default, is saved as 0 in record 9.
    EXPECT_EQ(stream.Data, Set(Rec(1, "d.ru") + Rec(2, "boss") + Rec(3, b1) + Rec(4, "Mail/Mailbox/") +
                               Rec(5, "Mail/Inbound/") + Rec(6, "Mail/Outbound/") + Rec(7, "Log/") +
                               Rec(8, b1) + Rec(9, b0) + Rec(10, "isp") + Rec(11, b0)));
}

TEST(MvDomain, OlderConfigurationWithoutDialRecordsKeepsDefaults) {
    TMvDomain domain;
    // Only records 1, 2, 3, 4 and 8 are present; the dial settings and the other folders keep
    // their defaults, and the backslashed folder text loads as written.
    TMvStream stream(Set(Rec(1, "old.example") + Rec(2, "admin") + Rec(3, std::string("\x01", 1)) +
                         Rec(4, "M\\Box\\") + Rec(8, std::string("\x01", 1))));
    domain.LoadFromStream(stream);
    EXPECT_EQ(domain.Name, "old.example");
    EXPECT_EQ(domain.Administrator, "admin");
    EXPECT_TRUE(domain.AutoDisconnect);
    EXPECT_EQ(domain.MailboxFolder, "M\\Box\\");
    EXPECT_TRUE(domain.UseDialUp);
    EXPECT_FALSE(domain.DialNamed);
    EXPECT_EQ(domain.ConnectionName, "");
    EXPECT_TRUE(domain.UseAnyConnection);
    EXPECT_EQ(domain.LogFolder, "Log/");
}

TEST(MvDomain, LocalDomainIgnoresLetterCase) {
    TMvDomain domain;
    domain.Name = "Office.Example";
    EXPECT_TRUE(domain.IsLocalDomain("office.example"));
    EXPECT_TRUE(domain.IsLocalDomain("OFFICE.EXAMPLE"));
    // Only the whole name matches: a longer name, a subdomain or empty text is not local.
    EXPECT_FALSE(domain.IsLocalDomain("office.example.com"));
    EXPECT_FALSE(domain.IsLocalDomain("mail.office.example"));
    EXPECT_FALSE(domain.IsLocalDomain(""));
}

} // namespace
} // namespace mv
