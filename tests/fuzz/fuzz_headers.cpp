// The header section of a message as the router reads it to sort mail without an envelope.
#include "base/MvAddress.h"
#include "store/MvMessage.h"

#include "MvFuzzUtil.h"

#include <cstdint>
#include <fstream>
#include <string>

using namespace mv;

// The same bytes are read two ways, as a message file through ReadHeaders and straight from memory
// through ReadHeadersFromText; the headers found in the file then go through the lookups and the
// address readers with a fixed local domain.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = fuzz::ScratchFolder();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        // Truncated on every input so the file holds exactly these bytes; the inner block closes
        // the stream, so everything is written before ReadHeaders opens the file.
        std::ofstream file(folder + "00100001.msg", std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    TMvMessage message;
    // The name carries no folder; the folder is passed to ReadHeaders separately.
    message.FileName = "00100001.msg";
    TMvStrings fromFile;
    message.ReadHeaders(folder, fromFile);
    TMvStrings fromText;
    ReadHeadersFromText(text, fromText);
    // Each name is looked up whether or not the input carries such a header, and its value goes to
    // both address readers.
    for (const char* name : {"From", "To", "Cc", "Subject", "X-Mailer"}) {
        const std::string value = HeaderValue(fromFile, name);
        HasHeader(fromFile, name);
        SenderFromHeader(value);
        ExtractLocalRecipients(value, "office.local");
    }
    return 0;
}
