// The small routines several parts share: trimming, the sender of a "From" value and the
// challenge stamp the servers offer.
#include "base/MvAddress.h"
#include "base/MvText.h"
#include "net/server/MvChallenge.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace mv {
namespace {

// With the default set, spaces and tabs are stripped from both ends only. A given set replaces the
// default, so "\tx\t" trimmed with just a space keeps its tabs.
TEST(MvSharedTextTest, TrimRemovesOnlyTheGivenBlanksAtTheEnds) {
    EXPECT_EQ(Trim(" \t a b \t "), "a b");
    EXPECT_EQ(Trim(" \t "), "");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(Trim("\tx\t", " "), "\tx\t");
    EXPECT_EQ(Trim("x\r\n", " \t\r\n"), "x");
}

// The address inside angle brackets wins even when the closing bracket is missing, and a '>'
// before the bracket does not disturb it. Without brackets the trimmed value is used, and empty
// brackets or blanks give an empty sender.
TEST(MvSharedTextTest, SenderFromHeaderTakesTheBracketedAddressElseTheTrimmedValue) {
    struct TCase {
        const char* From;
        const char* Sender;
    };
    const TCase cases[] = {
        {"Ann <ann@example.org>", "ann@example.org"},
        {"  bob@example.org\t", "bob@example.org"},
        {"Cut <carl@example.org", "carl@example.org"},
        {"a>b <dan@example.org>", "dan@example.org"},
        {"<>", ""},
        {" \t", ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(SenderFromHeader(c.From), c.Sender) << c.From;
}

TEST(MvSharedTextTest, ChallengeCarriesTheNumberTheDateAndTheDomain) {
    const std::string text = ChallengeText(4242, "mail.example.org");
    // The expected form is the number, a dot, a 7 followed by five digits, then one to eight more
    // digits, and @ with the domain, all inside angle brackets.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(<4242\.7[0-9]{5}[0-9]{1,8}@mail\.example\.org>)")))
        << text;
    // Different numbers must give different stamps, even for the same domain.
    EXPECT_NE(ChallengeText(1, "d"), ChallengeText(2, "d"));
}

} // namespace
} // namespace mv
