// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) for the APOP and CRAM-MD5 logins. Digests leave this
// unit as 32 upper-case hexadecimal digits; callers compare them without regard to case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

using TMvMD5Digest = std::array<uint8_t, 16>;

// Incremental MD5: construct, Update any number of times, Final once.
class TMvMD5Context {
public:
    TMvMD5Context();

    void Update(const void* data, size_t length);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    TMvMD5Digest Final();

private:
    void Transform(const uint8_t* block);

    std::array<uint32_t, 4> State;
    uint64_t Count = 0; // bytes added so far
    std::array<uint8_t, 64> Buffer{};
};

TMvMD5Digest MD5Digest(std::string_view bytes);

std::string DigestToHex(const TMvMD5Digest& digest);

std::string MD5Hex(const void* data, size_t length);
std::string MD5HexStr(std::string_view text);

// HMAC-MD5 of text under key; a key longer than the 64-byte block is replaced by its digest.
std::string HMACMD5Hex(std::string_view key, std::string_view text);

} // namespace mv
