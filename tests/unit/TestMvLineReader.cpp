/*
 * Tests a line reader that pulls bytes from a byte source in blocks, ends lines only at CR LF,
 * hands out lines longer than its cap in pieces, and reads dot-ended bodies into a sink.
 * TScriptedSource plays fixed chunks and then throws TEndOfStream, which ReadAllLines catches to
 * tell the end of the stream apart from a stop, where ReadLine returns nullopt. Each case then
 * checks what the reader still holds in its buffer. Every body case runs twice, once with its own
 * split and once a byte per read, so each point where a read can end is exercised.
 */
#include "net/MvLineReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mv {
namespace {

using TChunks = std::vector<std::string>;

// Thrown by the scripted source once its chunks are used up; the reader lets it through, as
// EXPECT_THROW on ReadBody and the catch in ReadAllLines both rely on.
struct TEndOfStream : std::runtime_error {
    TEndOfStream() : std::runtime_error("end of stream") {}
};

// Hands out the chunks one read at a time (a read never returns more than the room asked for,
// nor more than what is left of its chunk), then ends the stream.
class TScriptedSource : public IMvByteSource {
public:
    explicit TScriptedSource(TChunks chunks) : FChunks(std::move(chunks)) {}

    // Reads counts every call, including the one that throws. Example: chunks {"HEL", "O a\r\n"}
    // with a large room take two reads returning 3 and then 5 bytes, because a read never spans
    // two chunks; the chunk edges are therefore exactly the split points each case chooses.
    size_t Receive(char* buffer, size_t room) override {
        ++Reads;
        if (FNext == FChunks.size())
            throw TEndOfStream();
        const std::string& chunk = FChunks[FNext];
        const size_t count = std::min(room, chunk.size() - FOffset);
        std::memcpy(buffer, chunk.data() + FOffset, count);
        FOffset += count;
        // Move to the next chunk only once this one is fully handed out, so a small room takes a
        // chunk over several reads.
        if (FOffset == chunk.size()) {
            ++FNext;
            FOffset = 0;
        }
        return count;
    }
    bool StopRequested() const override { return Stop; }

    bool Stop = false;
    int Reads = 0;

private:
    TChunks FChunks;
    size_t FNext = 0, FOffset = 0;
};

// A line as read: its text and whether it was a piece of a longer one.
struct TLine {
    std::string Text;
    bool Cut = false;
    // The defaulted comparison lets EXPECT_EQ compare whole vectors of lines, cut flag included.
    bool operator==(const TLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TLine& line) {
    // Prints the length and only the first 20 bytes, so a failing line of 8192 bytes does not
    // flood the test log.
    return out << line.Text.size() << " bytes \"" << line.Text.substr(0, 20) << "\""
               << (line.Cut ? " cut" : "");
}

// Reads lines until the stream ends (or the reader gives up on a stop).
std::vector<TLine> ReadAllLines(TMvLineReader& reader, bool& ended) {
    std::vector<TLine> lines;
    ended = false;
    try {
        // A nullopt (a stop) ends the loop with ended left false; the end of the stream arrives as
        // the exception instead.
        while (std::optional<std::string> line = reader.ReadLine())
            lines.push_back({*line, reader.LastLineCut()});
    } catch (const TEndOfStream&) {
        ended = true;
    }
    return lines;
}

TEST(LineReaderTest, LinesEndOnlyAtCrLfAndLongOnesComeInPieces) {
    const std::string x8191(8191, 'x'), a8192(8192, 'a'), b(10, 'b');
    struct TCase {
        const char* Name;
        TChunks Chunks;
        std::vector<TLine> Lines; // before the stream ends
        std::string Rest;         // what is still buffered when it ends: a line never finished
    };
    // The cap cases: a8192 + b yields a cut piece of 8192 'a' and then "bbbbbbbbbb"; x8191
    // followed by CR LF split across reads is one whole line; in x8191 + "\rz" the CR is byte 8192
    // and no LF follows it, so it stays in the cut piece.
    const std::vector<TCase> cases = {
        {"lines split across reads",
         {"HEL", "O a\r\nNO", "OP\r\nQ", "UIT\r\n"},
         {{"HELO a"}, {"NOOP"}, {"QUIT"}},
         ""},
        {"CR LF split between two reads", {"a\r", "\nb\r", "\n"}, {{"a"}, {"b"}}, ""},
        {"a bare LF is a byte of the line", {"a\nb\r\n", "\n\r\n"}, {{"a\nb"}, {"\n"}}, ""},
        {"a bare CR is a byte of the line", {"a\rb\r\n", "a\r\r\n"}, {{"a\rb"}, {"a\r"}}, ""},
        {"an empty line", {"\r\n\r\nz\r\n"}, {{""}, {""}, {"z"}}, ""},
        {"over the cap: a piece of 8192 bytes, then the rest",
         {a8192 + b + "\r\n"},
         {{a8192, true}, {b}},
         ""},
        {"a line of 8191 bytes whose CR LF straddles the cap is whole",
         {x8191 + "\r", "\nnext\r\n"},
         {{x8191}, {"next"}},
         ""},
        {"a CR at the cap that is no line end stays in the piece",
         {x8191 + "\rz\r\n"},
         {{x8191 + "\r", true}, {"z"}},
         ""},
        {"the end of the stream in the middle of a line", {"whole\r\nhal", "f"}, {{"whole"}}, "half"},
        {"a CR before the end of the stream", {"a\r"}, {}, "a\r"},
    };
    // Each case gets a fresh source and reader, because both keep state between reads.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedSource source(c.Chunks);
        TMvLineReader reader(source);
        bool ended = false;
        EXPECT_EQ(ReadAllLines(reader, ended), c.Lines);
        // Stop is never set here, so every case must end through the exception, never through a
        // nullopt.
        EXPECT_TRUE(ended);
        // Buffered holds bytes received but not yet given out as a line: an unfinished line, or a
        // trailing CR that might still start a line end.
        EXPECT_EQ(reader.Buffered(), c.Rest);
    }
}

TEST(LineReaderTest, AStopEndsTheWaitButNotALineAlreadyThere) {
    TScriptedSource source({"one\r\ntwo\r\nhal", "f\r\n"});
    TMvLineReader reader(source);
    EXPECT_EQ(reader.ReadLine(), "one");
    // The single read brought "one", "two" and "hal", so "two" is still given after the stop.
    // "hal" lacks CR LF and would need another read, which the stop prevents: ReadLine returns
    // nullopt, "hal" stays buffered, and Reads stays 1.
    source.Stop = true;
    EXPECT_EQ(reader.ReadLine(), "two") << "a line already received is still given";
    EXPECT_EQ(reader.ReadLine(), std::nullopt) << "the reader waited for the rest of a line";
    EXPECT_EQ(reader.Buffered(), "hal");
    EXPECT_EQ(source.Reads, 1);
}

// A body is read in large blocks; a long line pipelined behind it is already in the buffer and
// must be cut all the same.
TEST(LineReaderTest, ALongLineAlreadyReceivedIsCutToo) {
    // 9000 bytes is over MaxLine, so the line comes out as a cut piece of MaxLine bytes followed
    // by the remainder (808 bytes with a cap of 8192).
    const std::string p(9000, 'p');
    // The end line and the long line come in one read, so the long line is already buffered when
    // ReadBody returns.
    TScriptedSource source({".\r\n" + p + "\r\n"});
    TMvLineReader reader(source);
    TMvDotBody body(TMvBareLineEnds::Keep);
    reader.ReadBody(body, [](std::string_view) {});
    EXPECT_EQ(reader.ReadLine(), p.substr(0, TMvLineReader::MaxLine));
    EXPECT_TRUE(reader.LastLineCut());
    EXPECT_EQ(reader.ReadLine(), p.substr(TMvLineReader::MaxLine));
    EXPECT_FALSE(reader.LastLineCut());
}

// The reader reads in blocks: a burst of pipelined commands or a large body costs a few reads,
// never one a byte.
TEST(LineReaderTest, ReadsComeInBlocks) {
    std::string commands;
    for (int i = 0; i < 50; ++i)
        commands += "RCPT TO:<user" + std::to_string(i) + "@office.test>\r\n";
    {
        TScriptedSource source({commands});
        TMvLineReader reader(source);
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(reader.ReadLine().has_value());
        // The 50 commands come to 1490 bytes. The bound allows one read per LineStep bytes plus
        // one for a partial block, far below one read per byte.
        EXPECT_LE(source.Reads, static_cast<int>(commands.size() / TMvLineReader::LineStep) + 1);
    }
    {
        const std::string body = std::string(1024 * 1024, 'm') + "\r\n.\r\n";
        TScriptedSource source({body});
        TMvLineReader reader(source);
        TMvDotBody dot(TMvBareLineEnds::Keep);
        size_t stored = 0;
        reader.ReadBody(dot, [&](std::string_view data) { stored += data.size(); });
        // Everything but the final ".\r\n" reaches the sink: 1048576 + 2 bytes, since the CR LF
        // before the end line belongs to the data.
        EXPECT_EQ(stored, body.size() - 3);
        EXPECT_LE(source.Reads, static_cast<int>(body.size() / TMvLineReader::BodyStep) + 2);
    }
}

// ---- bodies ----

struct TBodyCase {
    const char* Name;
    TChunks Chunks; // the body, its end line and what the peer sent after it
    TMvBareLineEnds Mode;
    // 0 places no cap in these cases: the 140000-byte body is passed on whole and is not TooBig.
    uint64_t MaxSize;
    std::string Stored; // what reached the sink; past the cap, what it may have a beginning of
    // Whether the body held a lone CR or LF, not part of a CR LF pair.
    bool Bare;
    bool TooBig;
    std::string Next; // the line read after the body
};

// The chunks are passed separately from the case so the same case can run with its own split and
// again a byte per read.
void RunBodyCase(const TBodyCase& c, const TChunks& chunks) {
    TScriptedSource source(chunks);
    TMvLineReader reader(source);
    TMvDotBody body(c.Mode, c.MaxSize);
    std::string stored;
    reader.ReadBody(body, [&](std::string_view data) { stored.append(data); });
    // Complete is set only once the end line has been seen; the end-of-stream test shows it stays
    // false otherwise.
    EXPECT_TRUE(body.Complete());
    // Past the cap the reader may pass on any beginning of the body up to MaxSize bytes, so only
    // that bound and the prefix are checked. Example: with a cap of 12 and a 22-byte body, stored
    // may hold anywhere from 0 to 12 bytes of "012345678901".
    if (c.TooBig) {
        EXPECT_LE(stored.size(), c.MaxSize);
        EXPECT_EQ(stored, c.Stored.substr(0, stored.size()));
    } else {
        EXPECT_EQ(stored, c.Stored);
    }
    EXPECT_EQ(body.SawBareLineEnd(), c.Bare);
    EXPECT_EQ(body.TooBig(), c.TooBig);
    // The first line read after the body must be the command that followed the end line, so
    // ReadBody must leave those bytes in the buffer.
    EXPECT_EQ(reader.ReadLine(), c.Next) << "the bytes after the end line belong to the next command";
}

TEST(LineReaderTest, BodiesEndAtADotLineAfterCrLfOnly) {
    using enum TMvBareLineEnds;
    // In the MakeCrLf case "a\n.\r\n" becomes "a\r\n..\r\n": turning the bare LF into CR LF would
    // make the next line look like an end line, so its period is doubled to keep it data. "exactly
    // the cap" stores 12 bytes under a cap of 12 without TooBig, and its ".\r\n" does not count
    // toward the size.
    const std::vector<TBodyCase> cases = {
        {"a stuffed period is no end and stays doubled (stores keep the transfer form)",
         {"..\r\n..x\r\n.y\r\n.\r\nNEXT\r\n"},
         Keep,
         0,
         "..\r\n..x\r\n.y\r\n",
         false,
         false,
         "NEXT"},
        {"the end line is the very first line", {".\r\nNEXT\r\n"}, Keep, 0, "", false, false, "NEXT"},
        {"the end line split across reads",
         {"a\r\n.", "\r", "\nNEXT\r\n"},
         Keep,
         0,
         "a\r\n",
         false,
         false,
         "NEXT"},
        {"the CR LF before the end line split across reads",
         {"a\r", "\n.\r\nNEXT\r\n"},
         Keep,
         0,
         "a\r\n",
         false,
         false,
         "NEXT"},
        {"a dot line after a bare LF is no end: kept as it came, marked",
         {"a\n.\r\nMAIL\r\n.\r\nNEXT\r\n"},
         Keep,
         0,
         "a\n.\r\nMAIL\r\n",
         true,
         false,
         "NEXT"},
        {"a dot line after a bare CR is no end: kept as it came, marked",
         {"a\r.\r\nb\r\n.\r\nNEXT\r\n"},
         Keep,
         0,
         "a\r.\r\nb\r\n",
         true,
         false,
         "NEXT"},
        {"a bare CR at the end of a read is judged with the next byte",
         {"a\r", "b\r\n.\r\nNEXT\r\n"},
         Keep,
         0,
         "a\rb\r\n",
         true,
         false,
         "NEXT"},
        {"a bare LF made CR LF, the period after it doubled",
         {"a\n.\r\nb\r\n.\r\nNEXT\r\n"},
         MakeCrLf,
         0,
         "a\r\n..\r\nb\r\n",
         true,
         false,
         "NEXT"},
        {"a bare CR made CR LF, the CR LF after it kept",
         {"a\r", "\r\nb\r\n.\r\nNEXT\r\n"},
         MakeCrLf,
         0,
         "a\r\n\r\nb\r\n",
         true,
         false,
         "NEXT"},
        {"a long line in many reads is passed on whole",
         {std::string(70000, 'l'), std::string(70000, 'l'), "\r\n.\r\nNEXT\r\n"},
         Keep,
         0,
         std::string(140000, 'l') + "\r\n",
         false,
         false,
         "NEXT"},
        {"over the cap: read to its end, nothing past the cap passed on",
         {"0123456789", "0123456789\r\n.\r\nNEXT\r\n"},
         Keep,
         12,
         "01234567890123456789\r\n",
         false,
         true,
         "NEXT"},
        {"exactly the cap",
         {"0123456789\r\n.\r\nNEXT\r\n"},
         MakeCrLf,
         12,
         "0123456789\r\n",
         false,
         false,
         "NEXT"},
        {"pipelined commands after the end stay buffered",
         {"a\r\n.\r\nNEXT\r\nQUIT\r\n"},
         Keep,
         0,
         "a\r\n",
         false,
         false,
         "NEXT"},
    };
    for (const TBodyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        RunBodyCase(c, c.Chunks);
        // A read may end anywhere: the same bytes a byte at a time.
        std::string all;
        for (const std::string& chunk : c.Chunks)
            all += chunk;
        TChunks bytes;
        // One-byte chunks put every CR, LF and period in a read of its own, so each state the body
        // parser keeps between reads is crossed.
        for (char byte : all)
            bytes.emplace_back(1, byte);
        SCOPED_TRACE("a byte a read");
        RunBodyCase(c, bytes);
    }
}

TEST(LineReaderTest, TheEndOfTheStreamInsideABodyIsAnError) {
    for (const TChunks& chunks :
         {TChunks{"a\r\nb"}, TChunks{"a\r\n."}, TChunks{"a\r\n.\r"}, TChunks{"a\n.\r\n"}}) {
        TScriptedSource source(chunks);
        TMvLineReader reader(source);
        TMvDotBody body(TMvBareLineEnds::Keep);
        EXPECT_THROW(reader.ReadBody(body, [](std::string_view) {}), TEndOfStream) << chunks.front();
        EXPECT_FALSE(body.Complete());
    }
}

} // namespace
} // namespace mv
