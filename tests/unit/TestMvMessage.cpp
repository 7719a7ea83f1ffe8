/*
 * Tests the message store's header reader, envelope loader and line helpers. ReadHeadersFromText
 * and ReadHeadersFromFile turn a header section into "Name=value" entries, and HasHeader and
 * HeaderValue look those entries up. TMvMessage::LoadFromFile takes the file's name and size and
 * reads the sibling ".inf" envelope. FormatEnvelope and SplitLines write and read that envelope's
 * line layout. Most cases sit in tables run under SCOPED_TRACE, so a failure names its case.
 */
#include "store/MvMessage.h"

#include "MvTestUtil.h"
#include "base/MvException.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

using test::TempDir;
using test::WriteFileBytes;

// One table row: raw header text and the exact list the reader must leave, each entry being the
// name, '=', then the value with whatever followed the colon, leading blank included.
struct THeaderCase {
    const char* Name;
    std::string Text;
    TMvStrings Expected;
};

// Folded lines are joined with their own leading whitespace, so " a", " b", "\tc" become " a
// b\tc". A repeated name is merged as ", " plus the later value as written, which gives "To= a,
// b,c" since "to:c" has no blank. A missing From or To is appended as a placeholder after the
// parsed entries, From before To.
TEST(MvMessageHeaders, ParsesTheHeaderSection) {
    const std::vector<THeaderCase> cases = {
        {"folded over three lines",
         "Subject: a\r\n b\r\n\tc\r\nFrom: f\r\nTo: t\r\n\r\nbody\r\n",
         {"Subject= a b\tc", "From= f", "To= t"}},
        {"repeated header merged",
         "Received: x\r\nFrom: f\r\nReceived: y\r\nTo: t\r\n\r\n",
         {"Received= x, y", "From= f", "To= t"}},
        {"merge ignores letter case and keeps the first spelling",
         "To: a\r\nTO: b\r\nFrom: f\r\nto:c\r\n\r\n",
         {"To= a, b,c", "From= f"}},
        {"neither From nor To",
         "Subject: s\r\n\r\n",
         {"Subject= s", "From=unknown-sender", "To=unknown-recipients"}},
        {"no empty line keeps the last header",
         "From: a\r\nSubject: last",
         {"From= a", "Subject= last", "To=unknown-recipients"}},
        {"no empty line, ended by CR LF",
         "To: a\r\nX-Last: z\r\n",
         {"To= a", "X-Last= z", "From=unknown-sender"}},
        {"colons in the value",
         "Subject: re: x: y\r\n\r\n",
         {"Subject= re: x: y", "From=unknown-sender", "To=unknown-recipients"}},
        {"value without blank after colon", "From:a\r\nTo:\r\n\r\n", {"From=a", "To="}},
        {"body is not read", "From: a\r\nTo: b\r\n\r\nX-Body: no\r\n From: z\r\n", {"From= a", "To= b"}},
        {"line without colon is its own entry",
         "Garbage line\r\nFrom: a\r\n\r\n",
         {"Garbage line", "From= a", "To=unknown-recipients"}},
        {"first line starts a header even when indented",
         " Odd: v\r\n more\r\nFrom: a\r\nTo: b\r\n\r\n",
         {" Odd= v more", "From= a", "To= b"}},
        {"bare LF line ends", "From: a\nTo: b\n c\n\nX: body\n", {"From= a", "To= b c"}},
        {"equals sign in the value",
         "Subject: a=b\r\nSubject: c\r\n\r\n",
         {"Subject= a=b, c", "From=unknown-sender", "To=unknown-recipients"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The list starts with a stale entry, so every case also shows that the reader replaces
        // the list instead of appending to it.
        TMvStrings list = {"stale entry"};
        ReadHeadersFromText(c.Text, list);
        EXPECT_EQ(list, c.Expected);
    }
}

// HeaderValue gives "" both for an empty header and for a missing one, so only HasHeader tells
// them apart. "Content" not matching "Content-Type" shows that names compare whole, not by prefix.
TEST(MvMessageHeaders, LookupIgnoresLetterCase) {
    TMvStrings list;
    ReadHeadersFromText("Content-Type: text/plain\r\nX-Empty:\r\n\r\n", list);
    EXPECT_TRUE(HasHeader(list, "content-type"));
    EXPECT_EQ(HeaderValue(list, "CONTENT-TYPE"), " text/plain");
    EXPECT_TRUE(HasHeader(list, "x-empty"));
    EXPECT_EQ(HeaderValue(list, "X-Empty"), "");
    EXPECT_FALSE(HasHeader(list, "Content"));
    EXPECT_EQ(HeaderValue(list, "Missing"), "");
}

TEST(MvMessageHeaders, ReadsLargeHeadersFromAFile) {
    TempDir dir("mvmsg");
    // Header sections whose end falls on and around the reader's buffer boundaries.
    for (size_t headerSize : {16380u, 16383u, 16384u, 16385u, 40000u}) {
        SCOPED_TRACE(headerSize);
        std::string head = "From: a\r\n";
        const std::string padName = "X-Pad: ";
        // The padding makes the section exactly headerSize bytes: for 16384 it is 16384 - 9
        // ("From: a\r\n") - 7 ("X-Pad: ") - 2 (CR LF) = 16366 'p's.
        std::string pad(headerSize - head.size() - padName.size() - 2, 'p');
        head += padName + pad + "\r\n";
        ASSERT_EQ(head.size(), headerSize);
        std::string path = dir / "m.msg";
        // After the blank line comes a To line and 20000 body bytes; reading must stop at the
        // blank line, so To comes out as the placeholder, not "in body".
        WriteFileBytes(path, head + "\r\nTo: in body\r\n" + std::string(20000, 'b'));
        TMvStrings list;
        ReadHeadersFromFile(path, list);
        EXPECT_EQ(list, (TMvStrings{"From= a", "X-Pad= " + pad, "To=unknown-recipients"}));
    }
}

TEST(MvMessageHeaders, MissingFileThrows) {
    TempDir dir("mvmsg");
    TMvStrings list;
    // A missing file is reported as EMvException rather than as an empty list.
    EXPECT_THROW(ReadHeadersFromFile(dir / "gone.msg", list), EMvException);
}

// ReadHeaders looks for FileName inside the folder it is given. The second name has no file and
// throws, while the list from the first call still holds the headers read.
TEST(MvMessageHeaders, ReadHeadersLooksInTheGivenFolder) {
    TempDir dir("mvmsg");
    WriteFileBytes(dir / "00100001.msg", "From: x\r\nTo: y\r\n\r\n");
    TMvMessage message;
    message.FileName = "00100001.msg";
    TMvStrings list;
    EXPECT_NO_THROW(message.ReadHeaders(dir.Folder(), list));
    message.FileName = "00100002.msg";
    TMvStrings missing;
    EXPECT_THROW(message.ReadHeaders(dir.Folder(), missing), EMvException);
    EXPECT_EQ(list, (TMvStrings{"From= x", "To= y"}));
}

// LoadFromFile overwrites Sender and Recipients even when no envelope exists, leaves Deleted
// alone, and stores only the bare file name. Size is the byte count of the message file: "Subject:
// x" (10) + CR LF (2) + CR LF (2) + "body" (4) + CR LF (2) = 20.
TEST(MvMessageEnvelope, LoadsSizeNameAndEnvelope) {
    struct TCase {
        const char* Name;
        const char* Envelope; // nullptr: no envelope file
        std::string Sender;
        TMvStrings Recipients;
    };
    const std::vector<TCase> cases = {
        {"no envelope", nullptr, "", {}},
        {"sender and recipients", "a@b.ru\r\nc@d.ru\r\ne@f.ru\r\n", "a@b.ru", {"c@d.ru", "e@f.ru"}},
        {"single line", "only@x.ru\r\n", "only@x.ru", {}},
        {"single line without end", "only@x.ru", "only@x.ru", {}},
        {"null sender", "\r\nr@x.ru\r\n", "", {"r@x.ru"}},
        {"empty file", "", "", {}},
        {"LF only", "s@x\nr1@x\nr2@x\n", "s@x", {"r1@x", "r2@x"}},
        {"CR only", "s@x\rr1@x\rr2@x\r", "s@x", {"r1@x", "r2@x"}},
        {"mixed line ends", "s@x\r\nr1@x\nr2@x\rr3@x", "s@x", {"r1@x", "r2@x", "r3@x"}},
        {"duplicates kept, nothing trimmed", " <s> \r\nr@x\r\nr@x\r\n\r\n", " <s> ", {"r@x", "r@x", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir("mvenv");
        WriteFileBytes(dir / "00100A3F.msg", "Subject: x\r\n\r\nbody\r\n");
        if (c.Envelope)
            WriteFileBytes(dir / "00100A3F.inf", c.Envelope);
        TMvMessage message;
        // Stale values set beforehand show which fields the load replaces and which it keeps.
        message.Deleted = true;
        message.Sender = "stale";
        message.Recipients = {"stale"};
        message.LoadFromFile(dir / "00100A3F.msg");
        EXPECT_EQ(message.FileName, "00100A3F.msg");
        EXPECT_EQ(message.Size, 20);
        EXPECT_TRUE(message.Deleted);
        EXPECT_EQ(message.Sender, c.Sender);
        EXPECT_EQ(message.Recipients, c.Recipients);
        EXPECT_EQ(message.UniqueId(), "00100A3F");
    }
}

TEST(MvMessageEnvelope, TemporaryNamesUseTheSameEnvelope) {
    TempDir dir("mvenv");
    // The envelope's name comes from the base name, so "N.~ms" reads "N.inf" just as "N.msg"
    // would.
    WriteFileBytes(dir / "N.~ms", "x");
    WriteFileBytes(dir / "N.inf", "s\r\nr\r\n");
    TMvMessage message;
    message.LoadFromFile(dir / "N.~ms");
    EXPECT_EQ(message.FileName, "N.~ms");
    EXPECT_EQ(message.Sender, "s");
}

TEST(MvMessageEnvelope, MissingMessageFileThrows) {
    TempDir dir("mvenv");
    WriteFileBytes(dir / "gone.inf", "s\r\n");
    TMvMessage message;
    // The envelope exists but the message file does not; the missing message alone makes the load
    // throw.
    EXPECT_THROW(message.LoadFromFile(dir / "gone.msg"), EMvException);
}

// UniqueId is the text before the first period: the whole name when there is none, and empty when
// the name starts with one.
TEST(MvMessageEnvelope, UniqueIdIsTheNameUpToTheFirstPeriod) {
    TMvMessage message;
    for (auto [name, id] : std::vector<std::pair<std::string, std::string>>{
             {"00100A3F.msg", "00100A3F"}, {"noext", "noext"}, {"a.b.msg", "a"}, {".msg", ""}, {"", ""}}) {
        message.FileName = name;
        EXPECT_EQ(message.UniqueId(), id) << name;
    }
}

// FormatEnvelope ends the sender line and every recipient line with CR LF, so an empty sender with
// no recipients is one bare CR LF. SplitLines counts CR LF as one line end and a lone CR or LF as
// one each. A final line end adds no empty line, and "" gives no lines at all.
TEST(MvMessageEnvelope, FormatAndSplitAreInverse) {
    EXPECT_EQ(FormatEnvelope("", {}), "\r\n");
    EXPECT_EQ(FormatEnvelope("s@x", {"a@x", "a@x"}), "s@x\r\na@x\r\na@x\r\n");
    EXPECT_EQ(SplitLines(FormatEnvelope("", {"r@x"})), (TMvStrings{"", "r@x"}));
    EXPECT_EQ(SplitLines("a\r\n\r\nb"), (TMvStrings{"a", "", "b"}));
    EXPECT_EQ(SplitLines("a\n\rb"), (TMvStrings{"a", "", "b"})); // LF then CR: two line ends
    EXPECT_TRUE(SplitLines("").empty());
}

} // namespace
} // namespace mv
