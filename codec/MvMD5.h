// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) for the APOP and CRAM-MD5 logins. Digests leave this
// unit as 32 upper-case hexadecimal digits; callers compare them without regard to case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX, kept out of every includer

namespace mv {

using TMvMD5Digest = std::array<uint8_t, 16>;

// Incremental MD5: construct, Update any number of times, Final once. The digest comes from
// libcrypto; a library that refuses MD5 (a FIPS-only setup) throws std::runtime_error.
class TMvMD5Context {
public:
    TMvMD5Context();

    void Update(const void* data, size_t length);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    TMvMD5Digest Final();

private:
    struct TFreeContext {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, TFreeContext> Context;
};

TMvMD5Digest MD5Digest(std::string_view bytes);

std::string DigestToHex(const TMvMD5Digest& digest);

std::string MD5Hex(const void* data, size_t length);
std::string MD5HexStr(std::string_view text);

// HMAC-MD5 of text under key; a key longer than the 64-byte block is replaced by its digest.
std::string HMACMD5Hex(std::string_view key, std::string_view text);

} // namespace mv
