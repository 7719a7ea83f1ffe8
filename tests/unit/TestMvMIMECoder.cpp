/*
 * Tests the Base64 codec in three forms: the free functions EncodeBase64, DecodeBase64 and
 * DecodeBase64Strict; the templated EncodeBy and DecodeBy wrappers; and encoder and decoder
 * objects that work on streams. A shared table of known byte/text pairs drives encoding and both
 * decoders, and round trips cover every length from 0 to 256 of the full byte table. The lenient
 * decoder throws EMvException on a length that is not a multiple of four. The strict one reports
 * malformed text by returning false and emptying its output.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/MvException.h"
#include "codec/MvMIMECoder.h"

namespace mv {
namespace {

// Returns the 256 byte values 0 to 255 in order.
std::string AllByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

struct TPair {
    std::string Bytes;
    std::string Text;
};

// RFC 4648 test vectors plus the lengths that exercise each kind of last group.
const std::vector<TPair>& KnownPairs() {
    // Built once on first call and shared by the encode and decode tests. Strings holding zero
    // bytes are built with an explicit length, since a plain literal would end at the first zero.
    static const std::vector<TPair> pairs = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"Send your data", "U2VuZCB5b3VyIGRhdGE="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xff\xff", "////"},
        {"\xfb\xff", "+/8="},
        {std::string("\0user\0secret", 12), "AHMyIYPRs7KhncL7"},
    };
    return pairs;
}

TEST(MvMIMECoder, EncodesKnownPairs) {
    for (const auto& pair : KnownPairs()) {
        SCOPED_TRACE(pair.Text);
        EXPECT_EQ(EncodeBase64(pair.Bytes), pair.Text);
        EXPECT_EQ(EncodeBy<TMvEncoderBase64>(pair.Bytes), pair.Text);
    }
}

TEST(MvMIMECoder, DecodesKnownPairs) {
    for (const auto& pair : KnownPairs()) {
        SCOPED_TRACE(pair.Text);
        EXPECT_EQ(DecodeBase64(pair.Text), pair.Bytes);
        EXPECT_EQ(DecodeBy<TMvDecoderBase64>(pair.Text), pair.Bytes);
        // The output is pre-filled, so the check shows the strict decoder replaces its output
        // rather than appending to it.
        std::string strict = "stale";
        EXPECT_TRUE(DecodeBase64Strict(pair.Text, strict));
        EXPECT_EQ(strict, pair.Bytes);
    }
}

TEST(MvMIMECoder, RoundTripsEveryLengthOfEveryByteValue) {
    const std::string all = AllByteValues();
    // Every length, so each last-group size meets zero bytes and bytes from 128 upward.
    for (size_t length = 0; length <= all.size(); ++length) {
        SCOPED_TRACE(length);
        // Takes the last length bytes of the table: length 2 gives bytes 254 and 255, and length
        // 256 gives all of them.
        const std::string bytes = all.substr(all.size() - length);
        const std::string text = EncodeBase64(bytes);
        // Each started group of three bytes becomes four characters: length 4 gives (4 + 2) / 3 *
        // 4 = 8.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(DecodeBase64(text), bytes);
        std::string strict;
        ASSERT_TRUE(DecodeBase64Strict(text, strict));
        EXPECT_EQ(strict, bytes);
    }
}

TEST(MvMIMECoder, DecodeRejectsLengthNotMultipleOfFour) {
    // Lengths 1, 2, 3, 5 and 9, none of them a multiple of four. The last one is a padded group
    // followed by one stray character.
    for (const char* text : {"Q", "QQ", "QQ=", "QUJDR", "QUJDRA==Q"}) {
        SCOPED_TRACE(text);
        try {
            DecodeBase64(text);
            ADD_FAILURE() << "no exception";
        } catch (const EMvException& e) {
            // The check compares the exception's exact message text.
            EXPECT_STREQ(e.what(), "Не кратный размер потока");
        }
    }
}

// Leniency is deliberate: the length is all that is checked, and any byte value is safe to look up.
TEST(MvMIMECoder, LenientDecodeAcceptsForeignCharacters) {
    EXPECT_EQ(DecodeBase64("QQ==QUI="), "AAB");            // padding is honoured in every group
    const std::string broken = DecodeBase64("Zm9v\r\nYg"); // a line break is just two characters
    EXPECT_EQ(broken.size(), 6u);
    EXPECT_EQ(broken.substr(0, 3), "foo");
    const std::string odd = std::string("\0\x80\xff!", 4);
    // Four characters of any byte value, zero and high bytes included, still decode to three
    // bytes, because the length alone sets the output size.
    EXPECT_EQ(DecodeBase64(odd).size(), 3u);
}

struct TStrictCase {
    std::string Text;
    bool Valid;
};

TEST(MvMIMECoder, StrictDecoderTable) {
    // Accepted text uses the standard alphabet with + and /, and '=' only as one or two final
    // characters of the last group. Refused: a padded group followed by more text, three '=' in a
    // group, spaces, line breaks, '-' and '_', a zero byte, and bytes from 128 up.
    const std::vector<TStrictCase> cases = {
        {"", true},          {"QQ==", true},      {"QUI=", true},
        {"QUJD", true},      {"QUJDQQ==", true},  {"+/+/", true},
        {"Q", false},        {"QQ=", false},      {"QUJDR", false},
        {"=", false},        {"====", false},     {"Q===", false},
        {"=QQQ", false},     {"Q=Q=", false},     {"QQ=A", false},
        {"QQ==QUI=", false}, {"QQ==QUJD", false}, {"QUJD====", false},
        {"QU I", false},     {"QUI\n", false},    {"Zm9v\r\nYg==", false},
        {"QUJ-", false},     {"QUJ_", false},     {std::string("QUJ\0", 4), false},
        {"QUJ\x80", false},  {"QUJ\xff", false},  {"QUJ\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control and high bytes, so the trace stays readable.
        SCOPED_TRACE(testing::PrintToString(c.Text));
        std::string out = "stale";
        EXPECT_EQ(DecodeBase64Strict(c.Text, out), c.Valid);
        if (!c.Valid) {
            // A refused text must leave the output empty, not "stale" and not partly decoded.
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(MvMIMECoder, EncoderCountMustBeMultipleOfThree) {
    const TMvEncoderBase64 encoder;
    std::istringstream stream("abcdef");
    try {
        // A count of 4 cannot be split into whole groups of three, so Encode throws before
        // producing text.
        encoder.Encode(stream, 4);
        ADD_FAILURE() << "no exception";
    } catch (const EMvException& e) {
        EXPECT_STREQ(e.what(), "Не кратный размер потока");
    }
}

// A count reads from the stream's position and stops early at its end.
TEST(MvMIMECoder, EncoderReadsCountFromPosition) {
    const TMvEncoderBase64 encoder;
    std::istringstream stream("xxfoobar");
    stream.seekg(2);
    // seekg(2) skips "xx", so the three bytes read are "foo".
    EXPECT_EQ(encoder.Encode(stream, 3), "Zm9v");
    // 300 is a multiple of three and larger than what is left; the encoder stops at the stream's
    // end after "bar".
    EXPECT_EQ(encoder.Encode(stream, 300), "YmFy");
    // At the end of the stream nothing is read, and the result is empty rather than an exception.
    EXPECT_EQ(encoder.Encode(stream, 3), "");
}

TEST(MvMIMECoder, DecoderWritesToStream) {
    const TMvDecoderBase64 decoder;
    std::ostringstream stream;
    stream << "pre:";
    // Decode writes after what the stream already holds, keeping the earlier "pre:".
    decoder.Decode("Zm9vYmFy", stream);
    EXPECT_EQ(stream.str(), "pre:foobar");
}

} // namespace
} // namespace mv
