/*
 * Checks the general helpers of mv with table-driven cases: command tokenizing and escaping,
 * time-of-day text, IPv4 text, mail address syntax, picking local recipients out of header text,
 * folder creation and deletion, a base-36 counter, the reversible stored-password encoding and
 * case folding. Most tests loop over a case table under SCOPED_TRACE so a failure names its input.
 * The folder tests share TempCwd, which makes a fresh temporary folder current so relative paths
 * land inside it.
 */
#include "base/MvGlobal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One input text with the answer expected from a yes/no validator.
struct BoolCase {
    std::string text;
    bool expected;
};

// A fresh folder made the current directory for the test, restored and removed afterwards.
class TempCwd : public ::testing::Test {
protected:
    // The previous directory is saved first so TearDown can go back to it. mkdtemp rewrites the
    // XXXXXX in the buffer in place, hence the writable pattern.data().
    void SetUp() override {
        previous_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "mvglobal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::current_path(root_);
    }
    // The current directory is restored before the tree is removed. The error_code overload keeps
    // a failed removal from throwing during teardown.
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The temporary stream writes "x" and closes at the end of the statement.
    static void Touch(const fs::path& file) { std::ofstream(file) << "x"; }

    fs::path previous_;
    fs::path root_;
};

} // namespace

// ---- Text ----------------------------------------------------------------------------------------

TEST(MvGlobalText, PosFromCountsFromOne) {
    // Positions count from 1 and 0 means not found. In "xabxab" "ab" starts at 2 and 5, so a start
    // of 3 skips the first and returns 5.
    EXPECT_EQ(mv::PosFrom("ab", "xabxab", 1), 2);
    EXPECT_EQ(mv::PosFrom("ab", "xabxab", 2), 2); // starting on an occurrence finds it
    EXPECT_EQ(mv::PosFrom("ab", "xabxab", 3), 5);
    EXPECT_EQ(mv::PosFrom("ab", "xabxab", 6), 0); // after the last occurrence
    // A start past the end returns 0 rather than failing.
    EXPECT_EQ(mv::PosFrom("ab", "xabxab", 100), 0);
    EXPECT_EQ(mv::PosFrom("zz", "xabxab", 1), 0);
}

TEST(MvGlobalText, FetchTokenSplitsCommandLine) {
    std::string line = "  MAIL FROM:<a@b>";
    // With the second argument true, leading blanks are skipped. The token and its delimiter are
    // cut from the line.
    EXPECT_EQ(mv::FetchToken(line, true, " ", true), "MAIL");
    EXPECT_EQ(line, "FROM:<a@b>");

    std::string word = "QUIT";
    // Without a delimiter the whole rest is the token and the line is left empty.
    EXPECT_EQ(mv::FetchToken(word, true, " ", true), "QUIT");
    EXPECT_EQ(word, "");
}

TEST(MvGlobalText, FetchTokenKeepsTextWithoutRemoveAndHonoursLongDelimiters) {
    std::string text = "a::b::c";
    // With the fourth argument false the text is left untouched. The two-character delimiter is
    // matched as a whole.
    EXPECT_EQ(mv::FetchToken(text, false, "::", false), "a");
    EXPECT_EQ(text, "a::b::c");
    EXPECT_EQ(mv::FetchToken(text, false, "::", true), "a");
    EXPECT_EQ(text, "b::c");

    // Without skipping, a leading delimiter yields an empty token.
    std::string leading = " x";
    EXPECT_EQ(mv::FetchToken(leading, false, " ", true), "");
    // The delimiter is removed along with the empty token.
    EXPECT_EQ(leading, "x");
}

TEST(MvGlobalText, EscapeControlCharsEscapesBlankAndControlsOnly) {
    // Blank, tab and other controls become % plus two upper-case hex digits (0x1F gives "%1F").
    // Printable ASCII such as ! and ~ passes through.
    EXPECT_EQ(mv::EscapeControlChars("a b\tc\x01!~"), "a%20b%09c%01!~");
    EXPECT_EQ(mv::EscapeControlChars("\x1f"), "%1F");
    EXPECT_EQ(mv::EscapeControlChars("Привет"), "Привет"); // high bytes stay
}

// ---- Time of day ---------------------------------------------------------------------------------

TEST(MvGlobalTime, IsValidTime) {
    // The cases show one or two hour digits from 0 to 23 and exactly two digits for minutes and
    // seconds up to 59. Two or three fields are allowed, with no sign, blank or other separator.
    const std::vector<BoolCase> cases = {
        {"9:05", true},   {"09:05", true},   {"23:59:59", true},  {"0:00:00", true},      {"00:00", true},
        {"24:00", false}, {"12:60", false},  {"1:5", false},      {"12.30", false},       {"12:30:60", false},
        {"", false},      {"123:00", false}, {"ab:cd", false},    {"-1:00", false},       {"+1:00", false},
        {" 1:00", false}, {"12:3x", false},  {"12:30.00", false}, {"12:30:00:00", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mv::IsValidTime(c.text), c.expected);
    }
}

TEST(MvGlobalTime, TimeStrToMs) {
    // 1:30 gives (1*3600 + 30*60) * 1000 = 5,400,000 ms, and :15 adds 15,000. Any text the
    // validator would reject yields -1.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"1:30", 5'400'000}, {"01:30", 5'400'000}, {"1:30:15", 5'415'000}, {"23:59:59", 86'399'000},
        {"ab:00", -1},       {"12:xy", -1},        {"12:00:zz", -1},       {"", -1},
        {"1:5", -1},
    };
    for (const auto& [text, ms] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(mv::TimeStrToMs(text), ms);
    }
}

TEST(MvGlobalTime, MsToTimeStr) {
    // 3,723,000 ms is 1 h 2 min 3 s. The flag chooses whether the seconds field is written.
    EXPECT_EQ(mv::MsToTimeStr(3'723'000, true), "01:02:03");
    EXPECT_EQ(mv::MsToTimeStr(3'723'000, false), "01:02");
    EXPECT_EQ(mv::MsToTimeStr(0, true), "00:00:00");
    EXPECT_EQ(mv::MsToTimeStr(25 * 3'600'000, false), "25:00"); // hours are not wrapped
    // 59,999 ms shows as 59 seconds, since the fraction is dropped, not rounded. Hours widen to
    // three digits.
    EXPECT_EQ(mv::MsToTimeStr(100 * 3'600'000 + 59'999, true), "100:00:59");
}

TEST(MvGlobalTime, RoundTripsThroughText) {
    // Only zero-padded input round-trips: "9:05" would come back as "09:05:00".
    for (const char* text : {"00:00:00", "07:08:09", "23:59:59"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(mv::MsToTimeStr(mv::TimeStrToMs(text), true), text);
    }
}

// ---- IPv4 ----------------------------------------------------------------------------------------

TEST(MvGlobalIp, StrToIPAddr) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t addr;
    };
    // Dots and blanks may be mixed as separators. Exactly four unsigned decimal fields of 0 to 255
    // are needed, with nothing after the last one.
    const std::vector<Case> cases = {
        {"192.168.0.1", true, 0xC0A80001},
        {"192 168 0 1", true, 0xC0A80001},
        {"192.168 0.1", true, 0xC0A80001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"1.2.3", false, 0},
        {"1.2.3.256", false, 0},
        {"256.1.1.1", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1..3.4", false, 0},
        {"1.2.3.", false, 0},
        {"1.2.3.+4", false, 0},
        {"1.2.3.-4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"a.b.c.d", false, 0},
        {"1.2.3.99999999999999999999999", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The seed value shows the output is overwritten even when parsing fails.
        uint32_t addr = 12345;
        EXPECT_EQ(mv::StrToIPAddr(c.text, addr), c.ok);
        // On failure addr is set to 0.
        EXPECT_EQ(addr, c.addr);
    }
}

TEST(MvGlobalIp, IPAddrToStrPutsFirstOctetHighest) {
    // The first octet comes from the highest byte: 0xC0 is 192 and 0xA8 is 168.
    EXPECT_EQ(mv::IPAddrToStr(0xC0A80001), "192.168.0.1");
    EXPECT_EQ(mv::IPAddrToStr(0), "0.0.0.0");
    EXPECT_EQ(mv::IPAddrToStr(0xFFFFFFFF), "255.255.255.255");
}

// ---- Mail address syntax -------------------------------------------------------------------------

TEST(MvGlobalAddress, IsValidDomain) {
    // Labels of letters, digits and hyphens, not starting or ending with a hyphen, with one
    // trailing dot allowed. A bracketed IPv4 literal may carry leading zeros up to 17 characters
    // in all. Names run to 255 characters, and non-ASCII text and underscores are rejected.
    const std::vector<BoolCase> cases = {
        {"a.b", true},
        {"x-1.org", true},
        {"[10.0.0.1]", true},
        {"example.com.", true},
        {"a", true},
        {"a.b.c.d.e", true},
        {"[255.255.255.255]", true},
        {"-a.org", false},
        {"a-.org", false},
        {"a..b", false},
        {".a.b", false},
        {"a.b..", false},
        {".", false},
        {"", false},
        {"[10.0.0]", false},
        {"[10.0.0.256]", false},
        {"[10.0.0.1", false},
        {"[10.0..1]", false},
        {"[10.0.0.1.2]", false},
        {"[1.2.3.a]", false},
        {"[0000255.0.0.001]", true},
        {"[00000255.0.0.001]", false}, // 18 characters
        {"a_b.org", false},
        {"ex ample.org", false},
        {"пример.рф", false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mv::IsValidDomain(c.text), c.expected);
    }
}

TEST(MvGlobalAddress, IsValidLocalPart) {
    // A local part is either a dot-atom, where a backslash escapes the next character and
    // non-ASCII is allowed, or a non-empty quoted string. CR, LF, DEL and specials such as <, (, [
    // and ; are rejected unless quoted or escaped.
    const std::vector<BoolCase> cases = {
        {"john.smith", true},
        {"\"john smith\"", true},
        {"\"a\\\"b\"", true}, // escaped quote inside quotes
        {"\"a@b\"", true},
        {"иван.петров", true},
        {"a\\ b", true}, // escaped blank in a dot-atom
        {"a+tag", true},
        {"", false},
        {".john", false},
        {"john.", false},
        {"jo..hn", false},
        {"john smith", false},
        {"john@smith", false},
        {"a\\", false},
        {"\"\"", false},
        {"\"abc", false},
        {"\"a\"b\"", false},
        {"\"ab\\\"", false}, // the backslash would swallow the closing quote
        {"\"a\rb\"", false},
        {"\"a\nb\"", false},
        {std::string("a\x7f"), false},
        {"a<b", false},
        {"a(b", false},
        {"a[b]", false},
        {"a;b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mv::IsValidLocalPart(c.text), c.expected);
    }
}

TEST(MvGlobalAddress, IsValidMailPath) {
    // The path must be in angle brackets and "<>" is refused here. A bare local part like
    // postmaster passes. A source route is a comma-separated list of @domain items ending in a
    // colon before the mailbox.
    const std::vector<BoolCase> cases = {
        {"<john@example.com>", true},
        {"<postmaster>", true},
        {"<@relay.example.org:john@example.com>", true},
        {"<@r1.org,@r2.org:john@example.com>", true},
        {"<\"john smith\"@example.com>", true},
        {"<\"a@b\"@example.com>", true},
        {"<john@[10.0.0.1]>", true},
        {"<>", false},
        {"john@example.com", false},
        {"<john@-example.com>", false},
        {"<john@>", false},
        {"<@example.com>", false},
        {"<@relay.org:>", false},
        {"<@relay.org>", false},
        {"<@r1.org,r2.org:john@example.com>", false},
        {"<@-bad.org:john@example.com>", false},
        {"<.john@example.com>", false},
        {"<john@example.com", false},
        {"<", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mv::IsValidMailPath(c.text), c.expected);
    }
}

TEST(MvGlobalAddress, LocalPartAndDomain) {
    // Angle brackets are stripped and an @ inside a quoted local part is not taken as the
    // separator. Without any @ the whole text is the local part and the domain is empty.
    EXPECT_EQ(mv::AddrLocalPart("john@example.com"), "john");
    EXPECT_EQ(mv::AddrLocalPart("<john@example.com>"), "john");
    EXPECT_EQ(mv::AddrLocalPart("<postmaster>"), "postmaster");
    EXPECT_EQ(mv::AddrLocalPart("postmaster"), "postmaster");
    EXPECT_EQ(mv::AddrLocalPart("<\"a@b\"@example.com>"), "\"a@b\"");

    EXPECT_EQ(mv::AddrDomain("<john@example.com>"), "example.com");
    EXPECT_EQ(mv::AddrDomain("john@example.com"), "example.com");
    EXPECT_EQ(mv::AddrDomain("<postmaster>"), "");
    EXPECT_EQ(mv::AddrDomain("postmaster"), "");
}

// ---- Local recipients ----------------------------------------------------------------------------

TEST(MvGlobalRecipients, ExtractLocalRecipientsKeepsListOrder) {
    // Only addresses in the given domain are kept, matched without regard to case. Each local part
    // is lowered and followed by CRLF, in list order.
    const std::string list = "\"Ivan Petrov\" <Ivan.Petrov@Example.COM>, bob@other.org,\tanna@example.com";
    EXPECT_EQ(mv::ExtractLocalRecipients(list, "example.com"), "ivan.petrov\r\nanna\r\n");
}

TEST(MvGlobalRecipients, ExtractLocalRecipientsCases) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"bob@other.org", ""},
        {"", ""},
        {"\"Petrov, Ivan\" <ivan@example.com>", "ivan\r\n"}, // comma inside the display name
        {"a@example.com,,b@example.com,", "a\r\nb\r\n"},
        {"a@example.com.evil.org", ""}, // the domain is only the start of another name
        {"a@example.community", ""},
        {"a@example.com.", "a\r\n"},
        {"<@example.com>", ""},
        {"Иван <ИВАН@example.com>", "иван\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The domain argument is given as "Example.com" to show it is also matched without regard
        // to case. The domain must match whole, with only a trailing dot allowed, and an empty
        // domain matches nothing.
        EXPECT_EQ(mv::ExtractLocalRecipients(c.text, "Example.com"), c.expected);
    }
    EXPECT_EQ(mv::ExtractLocalRecipients("a@example.com", ""), "");
}

TEST(MvGlobalRecipients, FindLocalRecipient) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"from mx.provider.net by pop.provider.net\tfor <John@Example.com>; Mon, 1 Jan 2024", "john\r\n"},
        {"by host for\tjohn@example.com; Mon", "john\r\n"},
        {"by host for <john@other.org>", ""},
        {"john@example.com", ""}, // no "<" or blank before it
        {"for <john@example.com.evil.org>", ""},
        {"for <a@example.com.evil.org> and <b@example.com>", "b\r\n"},
        {"for <@example.com>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An address counts only after "<" or a blank. A look-alike domain is skipped and the
        // search goes on to a later address, which is why "b" is found.
        EXPECT_EQ(mv::FindLocalRecipient(c.text, "example.com"), c.expected);
    }
}

// ---- Folders -------------------------------------------------------------------------------------

TEST(MvGlobalFolders, NormalizeFolder) {
    // Backslashes become slashes and exactly one trailing slash is ensured. Empty input stays
    // empty rather than becoming "/".
    EXPECT_EQ(mv::NormalizeFolder("Mail\\Mailbox\\"), "Mail/Mailbox/");
    EXPECT_EQ(mv::NormalizeFolder("Log"), "Log/");
    EXPECT_EQ(mv::NormalizeFolder("Log/"), "Log/");
    EXPECT_EQ(mv::NormalizeFolder(""), "");
}

using MvGlobalFolderFs = TempCwd;

TEST_F(MvGlobalFolderFs, ForceFolderCreatesAllLevelsOfRelativePath) {
    // Every missing level is created, relative to the temporary current directory.
    EXPECT_TRUE(mv::ForceFolder("one/two/three/"));
    EXPECT_TRUE(fs::is_directory(root_ / "one" / "two" / "three"));

    Touch(root_ / "one" / "two" / "three" / "file");
    // An existing folder returns true and keeps its contents.
    EXPECT_TRUE(mv::ForceFolder("one/two/three")); // existing: nothing changes
    EXPECT_TRUE(fs::exists(root_ / "one" / "two" / "three" / "file"));
}

TEST_F(MvGlobalFolderFs, ForceFolderReadsBackslashAsSeparator) {
    EXPECT_TRUE(mv::ForceFolder("Mail\\Inbound\\"));
    EXPECT_TRUE(fs::is_directory(root_ / "Mail" / "Inbound"));
}

TEST_F(MvGlobalFolderFs, ForceFolderAbsolutePath) {
    const fs::path target = root_ / "abs" / "deep";
    EXPECT_TRUE(mv::ForceFolder(target.string() + "/"));
    EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(MvGlobalFolderFs, ForceFolderOfEmptyOrRootCreatesNothing) {
    for (const char* dir : {"", "/", "\\"}) {
        SCOPED_TRACE(dir);
        // Empty and root inputs return true without creating anything, as the empty root shows.
        EXPECT_TRUE(mv::ForceFolder(dir));
    }
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(MvGlobalFolderFs, ForceFolderFailsWhenParentCannotBeCreated) {
    // Tests may run as root, so a regular file in the way is what reliably blocks creation.
    Touch(root_ / "blocker");
    // A file in the way fails both a deeper path and a path naming the file itself. The file is
    // left untouched.
    EXPECT_FALSE(mv::ForceFolder("blocker/sub/leaf/"));
    EXPECT_FALSE(mv::ForceFolder("blocker/"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "blocker"));
}

TEST_F(MvGlobalFolderFs, DeleteFolderRemovesTreeButNotLinkTargets) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside / "keep");
    Touch(outside / "keep" / "precious");

    const fs::path box = root_ / "box";
    fs::create_directories(box / "sub" / "deeper");
    Touch(box / "a");
    Touch(box / "sub" / "b");
    Touch(box / "sub" / "deeper" / "c");
    fs::create_directory_symlink(outside, box / "sub" / "link");
    // Without the write bit, entries of sub cannot normally be unlinked, yet the test expects the
    // whole tree to be removed.
    fs::permissions(box / "sub", fs::perms::owner_read | fs::perms::owner_exec); // no write bit

    // The symlink is removed as a link: the folder it points to keeps its file.
    EXPECT_TRUE(mv::DeleteFolder("box/"));
    EXPECT_FALSE(fs::exists(box));
    EXPECT_TRUE(fs::exists(outside / "keep" / "precious"));
}

TEST_F(MvGlobalFolderFs, DeleteFolderAcceptsBackslashesAndReportsFailure) {
    fs::create_directories(root_ / "x" / "y");
    // Only the last level is removed; the parent x stays.
    EXPECT_TRUE(mv::DeleteFolder("x\\y\\"));
    EXPECT_FALSE(fs::exists(root_ / "x" / "y"));
    EXPECT_TRUE(fs::exists(root_ / "x"));

    EXPECT_FALSE(mv::DeleteFolder("missing/"));
    Touch(root_ / "plain");
    EXPECT_FALSE(mv::DeleteFolder("plain/")); // not a folder: left alone
    EXPECT_TRUE(fs::exists(root_ / "plain"));
    // An empty path fails and must not remove the current directory, which the check on x
    // confirms.
    EXPECT_FALSE(mv::DeleteFolder(""));
    EXPECT_TRUE(fs::exists(root_ / "x"));
}

// ---- Base-36 counter -----------------------------------------------------------------------------

TEST(MvGlobalCounter, IncBase36) {
    // Digits run 0-9 then A-Z and the carry moves left. The width never changes, so ZZZZ wraps to
    // 0000 and an empty string stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0000", "0001"}, {"000Z", "0010"}, {"0ZZZ", "1000"}, {"ZZZZ", "0000"},
        {"00Z", "010"},   {"ZZZ", "000"},   {"0009", "000A"}, {"00AZ", "00B0"},
        {"", ""},         {"Z", "0"},       {"0a", "00"}, // a foreign character takes the carry and stops it
        {"a0", "a1"},                                     // and is left alone when the carry stops before it
        {"aZ", "00"},
    };
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        std::string counter = before;
        mv::IncBase36(counter);
        EXPECT_EQ(counter, after);
    }
}

// ---- Stored-password transform -------------------------------------------------------------------

namespace {

// The stored form with the position transform undone: two length bytes and the payload.
std::string Unmask(const std::string& encoded) {
    std::string plain = encoded;
    for (size_t k = 0; k < plain.size(); ++k) {
        // The position index wraps at 256, so byte k = 255 uses 0 and passes unchanged.
        const auto i = static_cast<unsigned>((k + 1) & 0xFF);
        // The inverse of KnownEncoding's rule: xor with i, then subtract i, modulo 256.
        plain[k] = static_cast<char>(((static_cast<unsigned char>(plain[k]) ^ i) - i) & 0xFF);
    }
    return plain;
}

} // namespace

// An empty value gives two zero length bytes plus eight digit bytes of padding.
TEST(MvGlobalPassword, EmptyStringIsPaddedToTenBytes) {
    const std::string encoded = mv::EncodeString("");
    ASSERT_EQ(encoded.size(), 10u);
    const std::string plain = Unmask(encoded);
    EXPECT_EQ(plain[0], '\0');
    EXPECT_EQ(plain[1], '\0');
    for (size_t k = 2; k < plain.size(); ++k)
        EXPECT_TRUE(plain[k] >= '0' && plain[k] <= '9') << "byte " << k;
    EXPECT_EQ(mv::DecodeString(encoded), "");
}

TEST(MvGlobalPassword, NineBytePasswordHasNoPadding) {
    const std::string encoded = mv::EncodeString("secret123");
    // 2 length bytes + 9 payload bytes = 11, so a payload of eight or more bytes is not padded.
    EXPECT_EQ(encoded.size(), 11u);
    EXPECT_EQ(mv::DecodeString(encoded), "secret123");
}

TEST(MvGlobalPassword, KnownEncoding) {
    // n = 10: bytes 0x0A 0x00 then "0123456789"; byte i becomes ((b + i) mod 256) xor i.
    const std::string encoded = mv::EncodeString("0123456789");
    std::string expected;
    // The length 10 is stored low byte first: 0x0A, then 0x00.
    const std::string plain = std::string("\x0A\x00", 2) + "0123456789";
    for (size_t k = 0; k < plain.size(); ++k) {
        const unsigned i = static_cast<unsigned>(k + 1);
        expected += static_cast<char>(((static_cast<unsigned char>(plain[k]) + i) & 0xFF) ^ i);
    }
    EXPECT_EQ(encoded, expected);
}

TEST(MvGlobalPassword, RoundTrips) {
    // Every byte value appears, and the doubled copy of 516 bytes makes the position index wrap
    // past 255.
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    const std::vector<std::string> cases = {
        "", "a", "пароль", std::string("\0\0\xff", 3), allBytes, allBytes + allBytes + "tail", "12345678",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(mv::DecodeString(mv::EncodeString(text)), text);
    }
}

TEST(MvGlobalPassword, PaddingIsRandom) {
    // Ten encodings of the same short value that all agree would mean the padding is fixed.
    const std::string first = mv::EncodeString("ab");
    bool differs = false;
    for (int k = 0; k < 10 && !differs; ++k)
        differs = mv::EncodeString("ab") != first;
    EXPECT_TRUE(differs);
}

TEST(MvGlobalPassword, DecodeOfShortOrCutValues) {
    EXPECT_EQ(mv::DecodeString(""), "");
    // Input shorter than the two length bytes decodes to empty.
    EXPECT_EQ(mv::DecodeString("x"), "");
    // A stored value cut short yields what is there.
    const std::string encoded = mv::EncodeString("abcdefghijkl");
    // Seven bytes are two length bytes plus five payload bytes. Decoding yields "abcde" although
    // the stored length says 12.
    EXPECT_EQ(mv::DecodeString(encoded.substr(0, 7)), "abcde");
}

TEST(MvGlobalPassword, OverlongTextIsCutAtLengthField) {
    const std::string text(70'000, 'p');
    const std::string decoded = mv::DecodeString(mv::EncodeString(text));
    // The length field holds at most 65,535, so 70,000 bytes come back cut to that.
    EXPECT_EQ(decoded, text.substr(0, 65'535));
}

// ---- Letter case ---------------------------------------------------------------------------------

TEST(MvGlobalCase, AsciiFoldsOnlyLatinLetters) {
    // Only A-Z and a-z change. The neighbours @ [ ` { and Cyrillic letters stay as they are.
    EXPECT_EQ(mv::LowerAscii("AbZ@[`{Ж"), "abz@[`{Ж");
    EXPECT_EQ(mv::UpperAscii("abz@[`{ж"), "ABZ@[`{ж");
    EXPECT_TRUE(mv::SameTextAscii("PostMaster", "postmaster"));
    EXPECT_FALSE(mv::SameTextAscii("ПОСТ", "пост"));
    EXPECT_FALSE(mv::SameTextAscii("abc", "abcd"));
}

TEST(MvGlobalCase, LocaleFoldsCyrillic) {
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // Cyrillic letters, Ё and Є І Ї Ў Ґ fold along with ASCII, while е and ё stay distinct. Other
    // non-ASCII text such as Ä and broken byte sequences are compared byte for byte.
    const std::vector<Case> cases = {
        {"ПОСТМАСТЕР", "постмастер", true},
        {"Ёж", "ёж", true},
        {"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдежзийклмнопрстуфхцчшщъыьэюя", true},
        {"ЄІЇЎҐ", "єіїўґ", true},
        {"Admin", "aDMIN", true},
        {"ПОСТ", "пост1", false},
        {"е", "ё", false},
        {"Ä", "ä", false}, // outside the folded range: compared as bytes
        {std::string("\xD0"), std::string("\xD0"), true},
        {std::string("a\xD0"), std::string("A\xD1"), false},
        {std::string("\xff\xfe"), std::string("\xff\xfe"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(mv::SameTextLocale(c.a, c.b), c.same);
    }
    EXPECT_EQ(mv::LowerLocale("Иван ПЕТРОВ"), "иван петров");
    // A stray continuation byte after a capital leaves both alone and the rest still folds.
    EXPECT_EQ(mv::LowerLocale(std::string("\x90\xD0\x90X")), std::string("\x90\xD0\xB0x"));
}
