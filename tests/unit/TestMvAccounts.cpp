/*
 * Tests the account manager: finding an account by mailbox name with ASCII and Cyrillic case
 * folded, plain, APOP and CRAM-MD5 checks that ignore the name's case, and saving to and loading
 * from a TMvStream. Each TEST_F gets a fresh TMvAccountManager from the fixture, filled through
 * Add. Bytes for loading are also built by hand with the MvRecordBytes writers, so the reader is
 * checked against input the saver did not make. Loading replaces every account, yet one a caller
 * still holds through its shared_ptr stays readable.
 */
#include "model/MvAccounts.h"

#include "MvRecordBytes.h"
#include "base/MvGlobal.h"
#include "codec/MvMD5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace mv {
namespace {

using test::Double;
using test::Rec;
using test::Set;

// Record 9: the mailbox component, its record set holding the folder as record 1.
std::string Byte9Mailbox(const std::string& folder) {
    // Yields the same bytes as Rec(9, Rec(1, folder)): the id, the length of the inner record set,
    // then that set.
    return std::string(1, '\x09') + Set(Rec(1, folder));
}

// Lowers ASCII letters only, enough for hex digits, so the digest checks hold whichever case the
// MD5 helpers emit.
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class MvAccountsTest : public ::testing::Test {
protected:
    // The account stays owned by Manager; the full name is derived from the mailbox, for example
    // "User guest".
    TMvAccount& Add(const std::string& mailbox, const std::string& password) {
        TMvAccount& account = Manager.AddAccount();
        account.MailboxName = mailbox;
        account.Password = password;
        account.FullName = "User " + mailbox;
        return account;
    }
    TMvAccountManager Manager;
};

TEST_F(MvAccountsTest, FindByNameFoldsAsciiAndCyrillicCase) {
    Add("postmaster", "a");
    Add("Иван", "b");
    Add("ёлка", "c");
    struct TCase {
        const char* Query;
        const char* Found; // nullptr: no account
    };
    // Cyrillic case folds both ways, but "елка" with a plain е misses "ёлка", so the two letters
    // are not merged. "post", a trailing space and "" show that the name must match whole.
    const std::vector<TCase> cases = {
        {"postmaster", "postmaster"},
        {"POSTMASTER", "postmaster"},
        {"PostMaster", "postmaster"},
        {"иван", "Иван"},
        {"ИВАН", "Иван"},
        {"ЁЛКА", "ёлка"},
        {"Ёлка", "ёлка"},
        {"елка", nullptr},
        {"post", nullptr},
        {"postmaster ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Query);
        auto account = Manager.FindAccount(c.Query);
        if (c.Found == nullptr) {
            EXPECT_EQ(account, nullptr);
        } else {
            ASSERT_NE(account, nullptr);
            EXPECT_EQ(account->MailboxName, c.Found);
        }
    }
}

TEST_F(MvAccountsTest, NamesDifferingOnlyInCaseFindTheFirst) {
    TMvAccount& first = Add("Anna", "one");
    // AddAccount accepts a name that differs from an earlier one only in case; lookup then returns
    // the one added first.
    Add("anna", "two");
    for (const char* query : {"anna", "Anna", "ANNA"}) {
        SCOPED_TRACE(query);
        auto found = Manager.FindAccount(query);
        ASSERT_NE(found, nullptr);
        // Compares addresses, so the very first account must come back, not just an equal one.
        EXPECT_EQ(found.get(), &first);
    }
    // The second one's password is never reachable by name.
    EXPECT_TRUE(Manager.CheckPassword("anna", "one"));
    EXPECT_FALSE(Manager.CheckPassword("anna", "two"));
}

TEST_F(MvAccountsTest, PasswordIsCaseSensitiveAndNameIsNot) {
    Add("postmaster", "Secret1");
    struct TCase {
        const char* Name;
        const char* Password;
        bool Expected;
    };
    // The password must match exactly in case and length: the prefix "Secret" and the longer
    // "Secret12" both fail.
    const std::vector<TCase> cases = {
        {"postmaster", "Secret1", true},  {"POSTMASTER", "Secret1", true}, {"postmaster", "secret1", false},
        {"postmaster", "SECRET1", false}, {"postmaster", "Secret", false}, {"postmaster", "Secret12", false},
        {"postmaster", "", false},        {"nobody", "Secret1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + "/" + c.Password);
        EXPECT_EQ(Manager.CheckPassword(c.Name, c.Password), c.Expected);
    }
}

TEST_F(MvAccountsTest, EmptyPasswordOnlyMatchesEmpty) {
    Add("guest", "");
    EXPECT_TRUE(Manager.CheckPassword("guest", ""));
    EXPECT_FALSE(Manager.CheckPassword("guest", "x"));
}

TEST_F(MvAccountsTest, ApopAcceptsEitherHexCase) {
    // The example exchange of the POP3 standard.
    Add("mrose", "tanstaaf");
    const std::string timestamp = "<1896.697170952@dbc.mtview.ca.us>";
    const std::string digest = "c4c9334bac560ecc979e58001b3e22fb";
    // Checks the MD5 helper itself first, so a wrong digest stops the test here rather than
    // failing the manager's checks below.
    ASSERT_EQ(Lower(MD5HexStr(timestamp + "tanstaaf")), digest);
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(Manager.CheckAPOP("mrose", digest, timestamp));
    EXPECT_TRUE(Manager.CheckAPOP("MROSE", upper, timestamp));
    EXPECT_FALSE(Manager.CheckAPOP("mrose", digest, "<other@host>"));
    // A digest one hex digit short is rejected, not matched as a prefix.
    EXPECT_FALSE(Manager.CheckAPOP("mrose", digest.substr(0, 31), timestamp));
    EXPECT_FALSE(Manager.CheckAPOP("mrose", "", timestamp));
    EXPECT_FALSE(Manager.CheckAPOP("nobody", digest, timestamp));
}

TEST_F(MvAccountsTest, CramMd5AcceptsEitherHexCase) {
    // The example exchange of the CRAM-MD5 standard.
    Add("tim", "tanstaaftanstaaf");
    const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
    const std::string digest = "b913a602c7eda7a495b4e6e7334d3890";
    ASSERT_EQ(Lower(HMACMD5Hex("tanstaaftanstaaf", challenge)), digest);
    std::string mixed = digest;
    // Upper-cases every even position, giving both cases mixed in one digest.
    for (size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    EXPECT_TRUE(Manager.CheckCRAMMD5("tim", digest, challenge));
    EXPECT_TRUE(Manager.CheckCRAMMD5("TIM", mixed, challenge));
    EXPECT_FALSE(Manager.CheckCRAMMD5("tim", digest, challenge + " "));
    // The plain MD5 of challenge and password, the APOP form, must not pass as a CRAM-MD5 answer.
    EXPECT_FALSE(Manager.CheckCRAMMD5("tim", MD5HexStr(challenge + "tanstaaftanstaaf"), challenge));
    EXPECT_FALSE(Manager.CheckCRAMMD5("nobody", digest, challenge));
}

TEST_F(MvAccountsTest, EverySettingSurvivesSaveAndLoad) {
    TMvAccount& a = Add("Иван", "пароль Secret");
    a.FullName = "Иван Петров";
    // Longer than 254 bytes, so in the format MvRecordBytes writes, its length needs the long 0xFF
    // form.
    a.Description = std::string(1024, 'd');
    a.POP3Allowed = false;
    // Quarter fractions are exact in binary, so EXPECT_EQ on the doubles read back does not depend
    // on rounding.
    a.Created = 45000.25;
    a.Modified = 45001.5;
    a.LastAccess = 45002.75;
    a.ExternalAddress = "ivan@example.com";
    a.Mailbox->Folder = "Mail/Mailbox/Иван/";
    Add("second", "pw2");

    TMvStream stream;
    Manager.SaveToStream(stream);
    EXPECT_EQ(stream.Data.find("пароль Secret"), std::string::npos) << "password stored in plain";

    TMvAccountManager back;
    // An account present before loading must be gone afterwards, which shows that LoadFromStream
    // replaces the list rather than adding to it.
    back.AddAccount().MailboxName = "stale";
    TMvStream in(stream.Data);
    back.LoadFromStream(in);
    ASSERT_EQ(back.AccountCount(), 2u);
    EXPECT_EQ(back.FindAccount("stale"), nullptr);
    auto b = back.FindAccount("иван");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->FullName, "Иван Петров");
    EXPECT_EQ(b->Password, "пароль Secret");
    EXPECT_EQ(b->Description, a.Description);
    EXPECT_FALSE(b->POP3Allowed);
    EXPECT_EQ(b->Created, 45000.25);
    EXPECT_EQ(b->Modified, 45001.5);
    EXPECT_EQ(b->LastAccess.load(), 45002.75);
    EXPECT_EQ(b->ExternalAddress, "ivan@example.com");
    ASSERT_NE(b->Mailbox, nullptr);
    EXPECT_EQ(b->Mailbox->Folder, "Mail/Mailbox/Иван/");
    EXPECT_TRUE(back.CheckPassword("second", "pw2"));
}

TEST_F(MvAccountsTest, HandBuiltAccountWithoutOptionalRecords) {
    // Records 5 (POP3 allowed), 7 and 10 are missing, as in an older file.
    std::string account = Set(Rec(1, "Old User") + Rec(2, "old") + Rec(3, EncodeString("pw")) + Rec(4, "") +
                              Rec(6, Double(40000.0)) + Rec(8, Double(41000.5)) + Byte9Mailbox("Box/old/"));
    // The account's record set goes in as record 1 of the outer set.
    TMvStream stream(Set(Rec(1, account)));
    Manager.LoadFromStream(stream);
    auto found = Manager.FindAccount("OLD");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->FullName, "Old User");
    // Without record 5, POP3Allowed keeps the default true of a new account; Modified and
    // ExternalAddress likewise keep their defaults below.
    EXPECT_TRUE(found->POP3Allowed);
    EXPECT_EQ(found->Created, 40000.0);
    EXPECT_EQ(found->Modified, 0.0);
    EXPECT_EQ(found->LastAccess.load(), 41000.5);
    EXPECT_EQ(found->ExternalAddress, "");
    EXPECT_EQ(found->Mailbox->Folder, "Box/old/");
    EXPECT_TRUE(Manager.CheckPassword("old", "pw"));
}

TEST_F(MvAccountsTest, AnAccountInUseOutlivesAReload) {
    Add("holder", "pw");
    std::shared_ptr<TMvAccount> held = Manager.FindAccount("holder");
    ASSERT_NE(held, nullptr);
    // An outer set whose only record 1 is empty holds no accounts, so loading it empties the
    // manager.
    TMvStream empty(Set(Rec(1, "")));
    Manager.LoadFromStream(empty);
    EXPECT_EQ(Manager.AccountCount(), 0u);
    EXPECT_EQ(Manager.FindAccount("holder"), nullptr);
    // The session that took it can still read it.
    EXPECT_EQ(held->Password, "pw");
    EXPECT_EQ(held->MailboxName, "holder");
}

TEST(MvAccount, NewAccountDefaults) {
    TMvAccount account;
    EXPECT_TRUE(account.POP3Allowed);
    EXPECT_EQ(account.Created, 0.0);
    EXPECT_EQ(account.LastAccess.load(), 0.0);
    ASSERT_NE(account.Mailbox, nullptr);
    EXPECT_EQ(account.Mailbox->Folder, "");
    // A new account always has a mailbox object, but its contents are not loaded yet.
    EXPECT_FALSE(account.Mailbox->IsLoaded());
}

} // namespace
} // namespace mv
