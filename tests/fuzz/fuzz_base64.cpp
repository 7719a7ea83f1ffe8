// The base64 decoders of the AUTH exchanges and of settings kept as text.
#include "base/MvException.h"
#include "codec/MvMIMECoder.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace mv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        DecodeBase64(text);
    } catch (const EMvException&) {
        // A length that is not a multiple of four is refused; that is the documented answer.
    }
    std::string strict;
    if (!DecodeBase64Strict(text, strict) && !strict.empty())
        std::abort();
    // Whatever the bytes, their encoding decodes strictly back to them.
    std::string back;
    if (!DecodeBase64Strict(EncodeBase64(text), back) || back != text)
        std::abort();
    return 0;
}
