/*
 * Turns a password into a stored value that only this machine can open, and turns that value back.
 * A key is derived by HKDF-SHA256 from the machine id file's text. Seal encrypts with AES-256-GCM
 * under a fresh random nonce, and Open verifies and decrypts. ProtectPassword seals and
 * base64-encodes, TryUnprotectPassword reverses that, and UnprotectPassword falls back to plain
 * base64. The key is derived anew on each call, and unique_ptr deleters free each OpenSSL context
 * on every return path.
 */
#include "gui/MvProtect.h"

#include "codec/MvMIMECoder.h"
#include "platform/MvFiles.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>

namespace mv {

namespace {

// First byte of every sealed value; Open refuses a value that starts with any other byte.
constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kContext = "MervaneMS window password v1";

using TKey = std::array<unsigned char, kKeySize>;

struct TCipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct TPkeyFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherFree>;
using TPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, TPkeyFree>;

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The machine id without its line end; none when it cannot be read or is empty.
std::optional<std::string> MachineId(const std::string& file) {
    std::string id;
    int error = 0;
    if (!ReadWholeFile(file, id, error))
        return std::nullopt;
    // Trailing line ends and spaces are stripped so they do not change the key. A file holding
    // only these counts as no id, and the read's error code is ignored.
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
        id.pop_back();
    if (id.empty())
        return std::nullopt;
    return id;
}

std::optional<TKey> DeriveKey(const std::string& machineIdFile) {
    const std::optional<std::string> id = MachineId(machineIdFile);
    if (!id)
        return std::nullopt;
    TPkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    TKey key{};
    size_t length = key.size();
    // The machine id is the key material and the fixed context is the info, with no salt. An
    // output shorter than 32 bytes fails like any other failed step.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), Bytes(*id), static_cast<int>(id->size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), Bytes(kContext), static_cast<int>(kContext.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), key.data(), &length) <= 0 || length != key.size())
        return std::nullopt;
    return key;
}

std::optional<std::string> Seal(const TKey& key, const std::string& plain) {
    std::array<unsigned char, kNonceSize> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return std::nullopt;
    TCipherCtx ctx(EVP_CIPHER_CTX_new());
    // Layout is version byte, nonce, ciphertext, tag. GCM ciphertext is as long as the text, so an
    // 8-byte password gives 1 + 12 + 8 + 16 = 37 bytes, or 52 base64 characters.
    std::string sealed(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    out[0] = kVersion;
    std::copy(nonce.begin(), nonce.end(), out + 1);
    unsigned char* cipherText = out + 1 + kNonceSize;
    int written = 0;
    int last = 0;
    // Final adds no bytes in GCM, so the tag lands right after the plain.size() ciphertext bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &written, out, 1) != 1 || // the version byte is bound too
        EVP_EncryptUpdate(ctx.get(), cipherText, &written, Bytes(plain), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipherText + written, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            cipherText + plain.size()) != 1)
        return std::nullopt;
    return sealed;
}

std::optional<std::string> Open(const TKey& key, const std::string& sealed) {
    // A value under 29 bytes (version byte, nonce and tag around an empty text) has no parts to
    // split out.
    if (sealed.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(sealed[0]) != kVersion)
        return std::nullopt;
    const unsigned char* in = Bytes(sealed);
    const unsigned char* nonce = in + 1;
    const unsigned char* cipherText = nonce + kNonceSize;
    const size_t cipherSize = sealed.size() - 1 - kNonceSize - kTagSize;
    std::array<unsigned char, kTagSize> tag{};
    std::copy(cipherText + cipherSize, cipherText + cipherSize + kTagSize, tag.begin());
    TCipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string plain(cipherSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    int last = 0;
    // The expected tag is set before Final, which fails when the key differs or any byte was
    // altered, the version byte included. The decrypted bytes are then dropped.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &written, in, 1) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &written, cipherText, static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &last) != 1)
        return std::nullopt;
    return plain;
}

} // namespace

std::string ProtectPassword(const std::string& password, const std::string& machineIdFile) {
    if (password.empty())
        return {};
    const std::optional<TKey> key = DeriveKey(machineIdFile);
    std::optional<std::string> sealed;
    if (key)
        sealed = Seal(*key, password);
    // With no key or a failed seal, the plain base64 of the password is stored instead.
    return EncodeBase64(sealed ? *sealed : password);
}

bool TryUnprotectPassword(const std::string& value, std::string& password, const std::string& machineIdFile) {
    std::string sealed;
    if (!DecodeBase64Strict(value, sealed))
        return false;
    const std::optional<TKey> key = DeriveKey(machineIdFile);
    if (!key)
        return false;
    std::optional<std::string> plain = Open(*key, sealed);
    if (!plain)
        return false;
    password = std::move(*plain);
    return true;
}

std::string UnprotectPassword(const std::string& value, const std::string& machineIdFile) {
    std::string password;
    // An empty value gives an empty password. A value that does not open on this machine is next
    // read as plain base64, and empty is returned when that fails too.
    if (value.empty() || TryUnprotectPassword(value, password, machineIdFile))
        return password;
    if (DecodeBase64Strict(value, password))
        return password;
    return {};
}

} // namespace mv
