/*
 * Checks the MD5 and HMAC-MD5 helpers against fixed digests written as upper-case hex text. The
 * one-shot functions MD5HexStr, MD5Hex and MD5Digest, and the incremental TMvMD5Context, are
 * compared with these strings and with each other. HMACMD5Hex is checked against vectors and
 * against its own key rules: an empty key, a key of exactly one block, and a key one byte longer.
 * Each case table is walked under SCOPED_TRACE, so a failure names the input that produced it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/MvMD5.h"

namespace mv {
namespace {

// One input and its expected digest; Hex is compared as text with the std::string each helper
// returns.
struct THashCase {
    std::string Input;
    const char* Hex;
};

TEST(MvMD5, Rfc1321TestSuiteInUpperCase) {
    const std::vector<THashCase> cases = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input);
        // The string overload and the pointer-and-length overload must give the same text for each
        // input.
        EXPECT_EQ(MD5HexStr(c.Input), c.Hex);
        EXPECT_EQ(MD5Hex(c.Input.data(), c.Input.size()), c.Hex);
    }
}

// Lengths around the 56-byte padding limit and the 64-byte block edge, where padding needs one or
// two extra blocks.
TEST(MvMD5, PaddingBoundaries) {
    const std::vector<std::pair<size_t, const char*>> cases = {
        {55, "EF1772B6DFF9A122358552954AD0DF65"},  {56, "3B0C8AC703F828B04C6C197006D17218"},
        {63, "B06521F39153D618550606BE297466D5"},  {64, "014842D480B571495A4A0363793F7367"},
        {65, "C743A45E0D2E6A95CB859ADAE0248435"},  {119, "8A7BD0732ED6A28CE75F6DABC90E1613"},
        {120, "5F61C0CCAD4CAC44C75FF505E1F1E537"}, {128, "E510683B3F5FFE4093D021808BC6FF70"},
    };
    for (const auto& [length, hex] : cases) {
        SCOPED_TRACE(length);
        // Runs of 'a' differ only in length. Take 55 bytes: 55 plus the 0x80 marker plus the
        // 8-byte length fills exactly 64, so one block is enough. At 56 the padding spills into a
        // second block. 119 and 120 repeat this edge one block later.
        EXPECT_EQ(MD5HexStr(std::string(length, 'a')), hex);
    }
}

TEST(MvMD5, MillionAs) {
    // A million bytes is 15625 full blocks plus one padding block, so the block loop and the
    // stored length are both checked at a large size.
    EXPECT_EQ(MD5HexStr(std::string(1000000, 'a')), "7707D6AE4E027C70EEA2A935C2296F21");
}

TEST(MvMD5, BinaryBytesIncludingZeroAndHighValues) {
    std::string all;
    // Bytes 0 through 255 in order. A zero byte that ended the input early, or a sign-extended
    // high byte, would change the digest.
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(MD5HexStr(all), "E2C865DB4162BED963BFAA9EF6AC18F0");
}

TEST(MvMD5, NullBufferOfLengthZeroIsTheEmptyMessage) {
    // A null pointer with length zero must be accepted and hash like the empty input of the first
    // test.
    EXPECT_EQ(MD5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(MvMD5, RawDigestMatchesHexText) {
    const TMvMD5Digest digest = MD5Digest("abc");
    // The raw digest is 16 bytes, and its first and last bytes equal the first and last hex pairs
    // expected for "abc", so DigestToHex keeps byte order.
    EXPECT_EQ(digest[0], 0x90);
    EXPECT_EQ(digest[15], 0x72);
    EXPECT_EQ(DigestToHex(digest), MD5HexStr("abc"));
}

// Feeding the bytes in pieces of any size must give the digest of the whole; the pieces cross
// the internal buffer at every offset.
TEST(MvMD5, IncrementalUpdatesMatchOneShot) {
    std::string data;
    for (int i = 0; i < 300; ++i) {
        // i * 7 + 3 wraps through the char range and gives varied bytes. The 300 bytes are four
        // full 64-byte blocks and a 44-byte tail.
        data.push_back(static_cast<char>(i * 7 + 3));
    }
    const TMvMD5Digest expected = MD5Digest(data);
    for (size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 100u}) {
        SCOPED_TRACE(piece);
        TMvMD5Context context;
        // substr clamps at the end, so the last piece can be shorter: with piece 64 the pieces are
        // 64, 64, 64, 64 and 44.
        for (size_t at = 0; at < data.size(); at += piece) {
            context.Update(std::string_view(data).substr(at, piece));
        }
        // A fresh context per piece size keeps one run's buffered bytes out of the next. Final
        // must give the digest of all 300 bytes.
        EXPECT_EQ(context.Final(), expected);
    }
}

struct THmacCase {
    std::string Key;
    std::string Text;
    const char* Hex;
};

TEST(MvMD5, Rfc2202HmacVectors) {
    std::string key4;
    // key4 holds the bytes 1 through 25.
    for (char c = 1; c <= 25; ++c) {
        key4.push_back(c);
    }
    const std::vector<THmacCase> cases = {
        {std::string(16, '\x0b'), "Hi There", "9294727A3638BB1C13F48EF8158BFC9D"},
        {"Jefe", "what do ya want for nothing?", "750C783E6AB0B503EAA86E310A5DB738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56BE34521D144C88DBB8C733F0E8B3F6"},
        {key4, std::string(50, '\xcd'), "697EAF0ACA3A3AEA3A75164746FFAA79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461EF2342EDC00F9BAB995690EFD4C"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6F630FAD67CDA0EE1FB1F562DB3AA53E"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The trace counts cases from 1, in the table's order.
        SCOPED_TRACE("RFC 2202 case " + std::to_string(i + 1));
        EXPECT_EQ(HMACMD5Hex(cases[i].Key, cases[i].Text), cases[i].Hex);
    }
}

TEST(MvMD5, HmacEmptyKeyEqualsSixtyFourZeroBytes) {
    // HMAC pads a short key with zeros to the 64-byte block, so an empty key and 64 zero bytes
    // must give the same MAC.
    EXPECT_EQ(HMACMD5Hex("", "abc"), HMACMD5Hex(std::string(64, '\0'), "abc"));
    EXPECT_EQ(HMACMD5Hex("", "abc"), "DD2701993D29FDD0B032C233CEC63403");
}

// A key of exactly one block is used as it is; one byte more and it is hashed first.
TEST(MvMD5, HmacKeyLengthAtTheBlockEdge) {
    std::string key64;
    for (int i = 0; i < 64; ++i) {
        key64.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(HMACMD5Hex(key64, "text"), "3B0E199888EFE44493156DDF83C6131D");

    // 65 bytes exceeds the block. HMAC then replaces the key with its 16-byte MD5 digest, so
    // passing that digest as the key directly must give the same result.
    const std::string key65 = key64 + '\x40';
    const TMvMD5Digest hashed = MD5Digest(key65);
    const std::string hashedKey(hashed.begin(), hashed.end());
    EXPECT_EQ(HMACMD5Hex(key65, "text"), HMACMD5Hex(hashedKey, "text"));
}

// The published APOP and CRAM-MD5 examples, as the login checks compute them.
TEST(MvMD5, LoginExamples) {
    // APOP hashes the server's timestamp banner followed by the secret with plain MD5. CRAM-MD5
    // takes the HMAC of the challenge, with the secret as the key.
    EXPECT_EQ(MD5HexStr("<1896.697170952@dbc.mtview.ca.us>tanstaaf"), "C4C9334BAC560ECC979E58001B3E22FB");
    EXPECT_EQ(HMACMD5Hex("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "B913A602C7EDA7A495B4E6E7334D3890");
}

} // namespace
} // namespace mv
