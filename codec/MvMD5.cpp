/*
 * Computes MD5 digests and HMAC-MD5 through OpenSSL's EVP interface, either in one call or
 * incrementally through a context object, and formats the 16-byte results as upper-case hex. The
 * incremental context owns an EVP_MD_CTX through a unique_ptr whose deleter calls EVP_MD_CTX_free;
 * it is initialised for MD5 on construction, fed by Update and read by Final. Any libcrypto
 * failure, including a wrong output length, throws std::runtime_error naming the failed step.
 */
#include "codec/MvMD5.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace mv {

namespace {

[[noreturn]] void ThrowDigestFailure(const char* step) {
    // Produces, for example, "MD5: update failed in libcrypto".
    throw std::runtime_error(std::string("MD5: ") + step + " failed in libcrypto");
}

// EVP calls want a valid pointer even for zero bytes; an empty view may carry null.
const unsigned char* BytesOf(const void* data, size_t length) {
    // kNothing is static, so the returned pointer stays valid after the call.
    static constexpr unsigned char kNothing = 0;
    return length == 0 ? &kNothing : static_cast<const unsigned char*>(data);
}

} // namespace

void TMvMD5Context::TFreeContext::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

TMvMD5Context::TMvMD5Context() : Context(EVP_MD_CTX_new()) {
    // A null context means allocation failed; both that and a refused MD5 initialisation throw.
    if (!Context || EVP_DigestInit_ex2(Context.get(), EVP_md5(), nullptr) != 1) {
        ThrowDigestFailure("initialisation");
    }
}

void TMvMD5Context::Update(const void* data, size_t length) {
    // Zero-length updates are skipped, so a null pointer with length 0 never reaches
    // EVP_DigestUpdate.
    if (length > 0 && EVP_DigestUpdate(Context.get(), data, length) != 1) {
        ThrowDigestFailure("update");
    }
}

TMvMD5Digest TMvMD5Context::Final() {
    TMvMD5Digest digest{};
    unsigned int written = 0;
    // MD5 writes 16 bytes; any other count is treated as a failure.
    if (EVP_DigestFinal_ex(Context.get(), digest.data(), &written) != 1 || written != digest.size()) {
        ThrowDigestFailure("finalisation");
    }
    return digest;
}

TMvMD5Digest MD5Digest(std::string_view bytes) {
    TMvMD5Digest digest{};
    unsigned int written = 0;
    if (EVP_Digest(BytesOf(bytes.data(), bytes.size()), bytes.size(), digest.data(), &written, EVP_md5(),
                   nullptr) != 1 ||
        written != digest.size()) {
        ThrowDigestFailure("digest");
    }
    return digest;
}

std::string DigestToHex(const TMvMD5Digest& digest) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string text(digest.size() * 2, '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        // The high nibble comes first. For a byte 0xA7, 'A' goes at 2*i and '7' at 2*i+1.
        text[2 * i] = kHexDigits[digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest[i] & 15];
    }
    return text;
}

std::string MD5Hex(const void* data, size_t length) {
    return MD5HexStr(std::string_view(static_cast<const char*>(data), length));
}

std::string MD5HexStr(std::string_view text) {
    return DigestToHex(MD5Digest(text));
}

std::string HMACMD5Hex(std::string_view key, std::string_view text) {
    TMvMD5Digest mac{};
    size_t written = 0;
    // EVP_Q_mac is called with the default library context and no property query. It returns null
    // on failure, and the output length must equal 16.
    if (EVP_Q_mac(nullptr, OSSL_MAC_NAME_HMAC, nullptr, OSSL_DIGEST_NAME_MD5, nullptr,
                  BytesOf(key.data(), key.size()), key.size(), BytesOf(text.data(), text.size()), text.size(),
                  mac.data(), mac.size(), &written) == nullptr ||
        written != mac.size()) {
        ThrowDigestFailure("HMAC");
    }
    return DigestToHex(mac);
}

} // namespace mv
