/*
 * Encodes bytes as base64 and decodes base64 text, built on a 3-to-4 encoder and a 4-to-3 decoder
 * parameterised by an alphabet, a pad character and a 256-entry reverse table. Encoding reads
 * bytes from an istream, takes all of them or a count that must be a multiple of three, and emits
 * four characters per three bytes, with padding on a short final group. Decoding needs text whose
 * length is a multiple of four, maps each character through the table and writes the bytes to an
 * ostream. The text-level wrappers route strings through string streams. The strict decoder
 * validates the length, padding and alphabet first and reports failure as false rather than
 * throwing EMvException.
 */
#include "codec/MvMIMECoder.h"

#include <algorithm>
#include <sstream>

#include "base/MvException.h"

namespace mv {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Pad = '=';
constexpr uint8_t kNotInAlphabet = 255;
const char* const kNotMultipleMessage = "Не кратный размер потока";

// Bytes outside the alphabet map to 255; for example, 'A' maps to 0 and '/' to 63. The pad '=' is
// not in the alphabet, so it maps to 255 as well.
constexpr TMvDecoder4to3::TTable BuildDecodeTable(std::string_view alphabet) {
    TMvDecoder4to3::TTable table{};
    table.fill(kNotInAlphabet);
    for (size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
    return table;
}

// Built at compile time; every base64 decoder copies it.
constexpr TMvDecoder4to3::TTable kBase64Table = BuildDecodeTable(kBase64Alphabet);

// Reads up to count bytes; kMvEncodeAll reads to the end of the stream.
std::string ReadBytes(std::istream& stream, int32_t count) {
    std::string bytes;
    std::streambuf* buffer = stream.rdbuf();
    if (buffer == nullptr || count <= 0) {
        return bytes;
    }
    // Read in chunks so that a large count does not allocate before the stream proves that long.
    constexpr size_t kChunk = 4096;
    // With count 10000, the loop reads 4096, 4096 and then 1808 bytes. A short sgetn result means
    // the stream has ended and stops the loop.
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        const size_t want = std::min(left, kChunk);
        const size_t old = bytes.size();
        bytes.resize(old + want);
        const auto got =
            static_cast<size_t>(buffer->sgetn(bytes.data() + old, static_cast<std::streamsize>(want)));
        // Shrinking to old + got drops the unfilled tail of the chunk.
        bytes.resize(old + got);
        if (got < want) {
            break;
        }
        left -= got;
    }
    return bytes;
}

uint8_t ValueOf(const TMvDecoder4to3::TTable& table, char c) {
    return table[static_cast<uint8_t>(c)];
}

// Appends the bytes of one group of four characters; padding shortens the group.
void DecodeGroup(const TMvDecoder4to3::TTable& table, char padChar, std::string_view group,
                 std::string& out) {
    // The four 6-bit values form 24 bits. A pad's value of 255 spills only into bits of bytes that
    // the early returns then skip. Example: "TWE=" gives 19, 22, 4 and 255, so v is 0x4D61FF, and
    // only 0x4D and 0x61 ("Ma") are emitted.
    const uint32_t v = (uint32_t{ValueOf(table, group[0])} << 18) |
                       (uint32_t{ValueOf(table, group[1])} << 12) |
                       (uint32_t{ValueOf(table, group[2])} << 6) | uint32_t{ValueOf(table, group[3])};
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (group[2] == padChar) {
        return;
    }
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (group[3] == padChar) {
        return;
    }
    out.push_back(static_cast<char>(v & 0xFF));
}

std::string DecodeGroups(const TMvDecoder4to3::TTable& table, char padChar, std::string_view text) {
    std::string out;
    // Three bytes per four characters is an upper bound, since padding only shortens the output.
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        // Both callers have already checked that the length is a multiple of four, so every
        // substring holds four characters.
        DecodeGroup(table, padChar, text.substr(i, 4), out);
    }
    return out;
}

} // namespace

std::string TMvEncoder::EncodeText(std::string_view text) const {
    std::istringstream stream{std::string(text)};
    // kMvEncodeAll skips the multiple-of-three check, so text of any length encodes, padded at the
    // end.
    return Encode(stream, kMvEncodeAll);
}

std::string TMvDecoder::DecodeText(std::string_view text) const {
    std::ostringstream stream;
    Decode(text, stream);
    // Moving the stream out of str() takes its buffer instead of copying it.
    return std::move(stream).str();
}

std::string TMvEncoder3to4::Encode(std::istream& stream, int32_t count) const {
    // Requiring a multiple of three for partial reads means only the final group of a whole stream
    // can be padded.
    if (count != kMvEncodeAll && count % 3 != 0) {
        throw EMvException(kNotMultipleMessage);
    }
    const std::string bytes = ReadBytes(stream, count);
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t groupSize = std::min<size_t>(3, bytes.size() - i);
        const auto b1 = static_cast<uint8_t>(bytes[i]);
        const auto b2 = groupSize > 1 ? static_cast<uint8_t>(bytes[i + 1]) : uint8_t{0};
        const auto b3 = groupSize > 2 ? static_cast<uint8_t>(bytes[i + 2]) : uint8_t{0};
        // For "Ma", b1 is 0x4D and b2 is 0x61. The indices are 19, 22 and 4, giving "TWE", and the
        // missing third byte adds "=".
        text.push_back(Alphabet[b1 >> 2]);
        text.push_back(Alphabet[((b1 & 3) << 4) | (b2 >> 4)]);
        text.push_back(groupSize > 1 ? Alphabet[((b2 & 15) << 2) | (b3 >> 6)] : PadChar);
        text.push_back(groupSize > 2 ? Alphabet[b3 & 63] : PadChar);
    }
    return text;
}

void TMvDecoder4to3::Decode(std::string_view text, std::ostream& stream) const {
    if (text.size() % 4 != 0) {
        throw EMvException(kNotMultipleMessage);
    }
    const std::string bytes = DecodeGroups(Table, PadChar, text);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Binds the standard alphabet with '=' as the pad character.
TMvEncoderBase64::TMvEncoderBase64() : TMvEncoder3to4(kBase64Alphabet, kBase64Pad) {}

// The decoder copies the compile-time table instead of building its own.
TMvDecoderBase64::TMvDecoderBase64() : TMvDecoder4to3(kBase64Table, kBase64Pad) {}

std::string EncodeBase64(std::string_view bytes) {
    return EncodeBy<TMvEncoderBase64>(bytes);
}

std::string DecodeBase64(std::string_view text) {
    return DecodeBy<TMvDecoderBase64>(text);
}

bool DecodeBase64Strict(std::string_view text, std::string& out) {
    // out is cleared first, so every false return leaves it empty.
    out.clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    // Up to two pad characters, only at the very end, and never in the first two places of a group.
    size_t pads = 0;
    // Counts at most two trailing '=' characters. A third '=' stays in the body and fails the
    // alphabet check.
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == kBase64Pad) {
        ++pads;
    }
    const std::string_view body = text.substr(0, text.size() - pads);
    if (pads > 0 && body.size() % 4 < 2) {
        return false;
    }
    // Every character before the trailing pads must be in the alphabet, so an '=' inside the text,
    // as in "A=BC", is rejected.
    for (const char c : body) {
        if (ValueOf(kBase64Table, c) == kNotInAlphabet) {
            return false;
        }
    }
    // The full text, pads included, is decoded, so DecodeGroup sees the pads and shortens the last
    // group.
    out = DecodeGroups(kBase64Table, kBase64Pad, text);
    return true;
}

} // namespace mv
