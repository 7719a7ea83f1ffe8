// An independent writer of the configuration byte format, for building inputs by hand.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace mv::test {

inline std::string Byte(uint8_t b) {
    return std::string(1, static_cast<char>(b));
}

// A length prefix of the long form holding any 32-bit value, also ones a writer never makes.
inline std::string RawLen32(uint32_t v) {
    std::string s(1, '\xFF');
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// A length prefix as the writer makes it: one byte below 255, else 0xFF and four bytes.
inline std::string Len(size_t n) {
    if (n < 255)
        return Byte(static_cast<uint8_t>(n));
    return RawLen32(static_cast<uint32_t>(n));
}

inline std::string Rec(uint8_t id, const std::string& data) {
    return Byte(id) + Len(data.size()) + data;
}

inline std::string Set(const std::string& records) {
    return Len(records.size()) + records;
}

inline std::string Int32(int32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

inline std::string Double(double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return s;
}

} // namespace mv::test
