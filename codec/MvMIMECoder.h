// Base64 text of byte strings, for the AUTH exchanges and for settings kept as text.
// The coder works on whole strings held in memory and produces one unbroken line.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace mv {

// Count that stands for "everything left in the stream".
inline constexpr int32_t kMvEncodeAll = INT32_MAX;

class TMvEncoder {
public:
    virtual ~TMvEncoder() = default;

    // Encodes Count bytes from the stream's position (fewer if the stream ends first).
    virtual std::string Encode(std::istream& stream, int32_t count) const = 0;

    std::string EncodeText(std::string_view text) const;
};

class TMvDecoder {
public:
    virtual ~TMvDecoder() = default;

    // Decodes the whole text and writes the bytes to the stream.
    virtual void Decode(std::string_view text, std::ostream& stream) const = 0;

    std::string DecodeText(std::string_view text) const;
};

// Groups of three bytes become four characters of a 64-character alphabet.
class TMvEncoder3to4 : public TMvEncoder {
public:
    std::string Encode(std::istream& stream, int32_t count) const override;

protected:
    // The alphabet must be 64 characters in static storage; only subclasses know one.
    TMvEncoder3to4(std::string_view alphabet, char padChar) : Alphabet(alphabet), PadChar(padChar) {}

    std::string_view Alphabet;
    char PadChar;
};

// Groups of four characters become up to three bytes. Table covers every byte value so that any
// input is safe; characters outside the alphabet map to 255.
class TMvDecoder4to3 : public TMvDecoder {
public:
    using TTable = std::array<uint8_t, 256>;

    void Decode(std::string_view text, std::ostream& stream) const override;

protected:
    TMvDecoder4to3(const TTable& table, char padChar) : Table(table), PadChar(padChar) {}

    TTable Table;
    char PadChar;
};

class TMvEncoderBase64 : public TMvEncoder3to4 {
public:
    TMvEncoderBase64();
};

class TMvDecoderBase64 : public TMvDecoder4to3 {
public:
    TMvDecoderBase64();
};

// "Virtual constructor": the class is the template argument; the object lives for the call only.
template <class TEncoderClass>
std::string EncodeBy(std::string_view text) {
    const TEncoderClass encoder;
    return encoder.EncodeText(text);
}

template <class TDecoderClass>
std::string DecodeBy(std::string_view text) {
    const TDecoderClass decoder;
    return decoder.DecodeText(text);
}

std::string EncodeBase64(std::string_view bytes);

// Lenient: only the length is checked (EMvException "Не кратный размер потока" when it is not a
// multiple of 4); characters outside the alphabet give meaningless bytes, as peers expect.
std::string DecodeBase64(std::string_view text);

// Refuses anything that is not well-formed base64: a length that is not a multiple of 4, a
// character outside the alphabet, or padding anywhere but at the end of the last group.
// On failure out is left empty.
bool DecodeBase64Strict(std::string_view text, std::string& out);

} // namespace mv
