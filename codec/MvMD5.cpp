#include "codec/MvMD5.h"

#include <algorithm>
#include <cstring>

namespace mv {

namespace {

constexpr size_t kBlockSize = 64;

constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr std::array<int, 64> kShift = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Little-endian load, independent of the host's byte order and alignment.
uint32_t LoadLE(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

} // namespace

TMvMD5Context::TMvMD5Context() : State{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void TMvMD5Context::Transform(const uint8_t* block) {
    std::array<uint32_t, 16> m;
    for (size_t i = 0; i < 16; ++i) {
        m[i] = LoadLE(block + 4 * i);
    }
    uint32_t a = State[0];
    uint32_t b = State[1];
    uint32_t c = State[2];
    uint32_t d = State[3];
    // The four rounds differ only in the mixing function and the message word order; a fixed-count
    // loop that the compiler unrolls keeps this short without giving up speed.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        const uint32_t next = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    State[0] += a;
    State[1] += b;
    State[2] += c;
    State[3] += d;
}

void TMvMD5Context::Update(const void* data, size_t length) {
    if (length == 0) {
        return; // data may be null then
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t used = Count % kBlockSize;
    Count += length;
    if (used > 0) {
        const size_t take = std::min(length, kBlockSize - used);
        std::memcpy(Buffer.data() + used, bytes, take);
        bytes += take;
        length -= take;
        used += take;
        if (used < kBlockSize) {
            return;
        }
        Transform(Buffer.data());
    }
    // Whole blocks straight from the caller's memory, without copying.
    for (; length >= kBlockSize; bytes += kBlockSize, length -= kBlockSize) {
        Transform(bytes);
    }
    if (length > 0) {
        std::memcpy(Buffer.data(), bytes, length);
    }
}

TMvMD5Digest TMvMD5Context::Final() {
    const uint64_t bitCount = Count * 8;
    // One 0x80 byte, zeros up to 56 mod 64, then the message length in bits, little-endian.
    std::array<uint8_t, kBlockSize + 8> padding{};
    padding[0] = 0x80;
    const size_t used = Count % kBlockSize;
    const size_t padLength = used < 56 ? 56 - used : 120 - used;
    Update(padding.data(), padLength);
    std::array<uint8_t, 8> lengthBytes;
    for (size_t i = 0; i < 8; ++i) {
        lengthBytes[i] = static_cast<uint8_t>(bitCount >> (8 * i));
    }
    Update(lengthBytes.data(), lengthBytes.size());

    TMvMD5Digest digest;
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<uint8_t>(State[i] >> (8 * j));
        }
    }
    return digest;
}

TMvMD5Digest MD5Digest(std::string_view bytes) {
    TMvMD5Context context;
    context.Update(bytes);
    return context.Final();
}

std::string DigestToHex(const TMvMD5Digest& digest) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string text(digest.size() * 2, '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kHexDigits[digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest[i] & 15];
    }
    return text;
}

std::string MD5Hex(const void* data, size_t length) {
    TMvMD5Context context;
    context.Update(data, length);
    return DigestToHex(context.Final());
}

std::string MD5HexStr(std::string_view text) {
    return MD5Hex(text.data(), text.size());
}

std::string HMACMD5Hex(std::string_view key, std::string_view text) {
    std::array<uint8_t, kBlockSize> keyBlock{};
    if (key.size() > kBlockSize) {
        const TMvMD5Digest keyDigest = MD5Digest(key);
        std::memcpy(keyBlock.data(), keyDigest.data(), keyDigest.size());
    } else if (!key.empty()) {
        std::memcpy(keyBlock.data(), key.data(), key.size());
    }
    std::array<uint8_t, kBlockSize> innerPad;
    std::array<uint8_t, kBlockSize> outerPad;
    for (size_t i = 0; i < kBlockSize; ++i) {
        innerPad[i] = keyBlock[i] ^ 0x36;
        outerPad[i] = keyBlock[i] ^ 0x5C;
    }

    TMvMD5Context inner;
    inner.Update(innerPad.data(), innerPad.size());
    inner.Update(text);
    const TMvMD5Digest innerDigest = inner.Final();

    TMvMD5Context outer;
    outer.Update(outerPad.data(), outerPad.size());
    outer.Update(innerDigest.data(), innerDigest.size());
    return DigestToHex(outer.Final());
}

} // namespace mv
