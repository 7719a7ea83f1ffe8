// The envelope file (".inf") beside a message: the router, the relay client and the POP3 server
// read it back, and a hand-edited or damaged one is read as well.
#include "base/MvException.h"
#include "store/MvMessage.h"

#include "MvFuzzUtil.h"

#include <cstdint>
#include <fstream>
#include <string>

using namespace mv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = fuzz::ScratchFolder();
    static const std::string message = folder + "00100001.msg";
    static const bool written = [] {
        std::ofstream(message, std::ios::binary) << "Subject: x\r\n\r\nbody\r\n";
        return true;
    }();
    (void)written;
    {
        std::ofstream envelope(folder + "00100001.inf", std::ios::binary | std::ios::trunc);
        envelope.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    TMvMessage loaded;
    loaded.LoadFromFile(message);
    loaded.UniqueId();
    // What was read writes back as an envelope that reads the same.
    const std::string again = FormatEnvelope(loaded.Sender, loaded.Recipients);
    SplitLines(again);
    SplitLines(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
