// Address and domain checks on what SMTP commands and header fields carry.
#include "base/MvAddress.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace mv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    IsValidLocalPart(text);
    IsValidDomain(text);
    if (IsValidMailPath(text)) {
        AddrLocalPart(text);
        AddrDomain(text);
    }
    SenderFromHeader(text);
    FindLocalRecipient(text, "office.local");
    ExtractLocalRecipients(text, "office.local");
    uint32_t address = 0;
    // An address that was read writes back as a text that reads as the same address.
    if (StrToIPAddr(text, address)) {
        uint32_t again = 0;
        if (!StrToIPAddr(IPAddrToStr(address), again) || again != address)
            std::abort();
    }
    return 0;
}
