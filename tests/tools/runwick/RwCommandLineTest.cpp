/*
 * Checks three parsing helpers of the launcher: ReplaceQuot turns each "::quot::" marker into one
 * double quote, SplitCommandLine splits a line into words as a shell does or gives nullopt when a
 * quote or backslash is left open, and ParseMilliseconds reads a whole unsigned decimal number and
 * reports failure through an error_code. Each table row runs as its own test, named by its input
 * through PrintTo.
 */
#include "RwCommandLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

using runwick::ParseMilliseconds;
using runwick::ReplaceQuot;
using runwick::SplitCommandLine;
using Words = std::vector<std::string>;

TEST(ReplaceQuot, EveryMarkerBecomesOneQuote) {
    EXPECT_EQ(ReplaceQuot("::quot::/a b/c::quot:: x"), "\"/a b/c\" x");
    // Two markers back to back give two quotes, so one marker may directly follow another.
    EXPECT_EQ(ReplaceQuot("::quot::::quot::"), "\"\"");
    // A marker that only forms across a replaced one is not replaced again.
    EXPECT_EQ(ReplaceQuot("::quot::quot::"), "\"quot::");
    // Matching is exact: single colons or upper-case letters leave the text alone.
    EXPECT_EQ(ReplaceQuot(":quot: ::QUOT::"), ":quot: ::QUOT::");
    EXPECT_EQ(ReplaceQuot(""), "");
}

struct SplitCase {
    const char* line;
    // nullopt marks a line the splitter must reject; an empty Words marks a line with no words.
    std::optional<Words> words;
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << '[' << c.line << ']'; }
};

class SplitCommandLineTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, SplitsLikeAShell) {
    EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().words) << "line: " << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    testing::Values(SplitCase{"", Words{}}, SplitCase{" \t ", Words{}},
                    SplitCase{"  app   one\ttwo  ", Words{"app", "one", "two"}},
                    SplitCase{"\"/opt/my tools/app\" -x", Words{"/opt/my tools/app", "-x"}},
                    SplitCase{"a\"b c\"d", Words{"ab cd"}}, SplitCase{"app \"\" ''", Words{"app", "", ""}},
                    SplitCase{"'it \"is\"' \"it's\"", Words{"it \"is\"", "it's"}},
                    SplitCase{"\"a \\\"q\\\" \\\\ \\n\"", Words{"a \"q\" \\ \\n"}},
                    SplitCase{"a\\ b \\\"c", Words{"a b", "\"c"}}, SplitCase{"\"open", std::nullopt},
                    SplitCase{"app 'open", std::nullopt}, SplitCase{"app \\", std::nullopt}));

struct PauseCase {
    const char* value;
    std::optional<int64_t> ms;
    std::errc error;
    friend void PrintTo(const PauseCase& c, std::ostream* os) { *os << '[' << c.value << ']'; }
};

class ParseMillisecondsTest : public testing::TestWithParam<PauseCase> {};

TEST_P(ParseMillisecondsTest, AcceptsOnlyWholeNumbers) {
    std::error_code error;
    EXPECT_EQ(ParseMilliseconds(GetParam().value, error), GetParam().ms) << "value: " << GetParam().value;
    // errc() is zero, so a success row also checks that error was left unset.
    EXPECT_EQ(error.value(), static_cast<int>(GetParam().error)) << "value: " << GetParam().value;
}

// Leading zeros are allowed ("007" is 7), but a sign, a space, a unit or a fraction gives
// invalid_argument. Twenty nines exceed int64_t, hence result_out_of_range.
INSTANTIATE_TEST_SUITE_P(Cases, ParseMillisecondsTest,
                         testing::Values(PauseCase{"2000", 2000, std::errc()}, PauseCase{"0", 0, std::errc()},
                                         PauseCase{"007", 7, std::errc()},
                                         PauseCase{"", std::nullopt, std::errc::invalid_argument},
                                         PauseCase{"-5", std::nullopt, std::errc::invalid_argument},
                                         PauseCase{"+5", std::nullopt, std::errc::invalid_argument},
                                         PauseCase{" 5", std::nullopt, std::errc::invalid_argument},
                                         PauseCase{"5ms", std::nullopt, std::errc::invalid_argument},
                                         PauseCase{"1.5", std::nullopt, std::errc::invalid_argument},
                                         PauseCase{"99999999999999999999", std::nullopt,
                                                   std::errc::result_out_of_range}));
