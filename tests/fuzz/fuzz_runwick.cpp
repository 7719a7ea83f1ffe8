// runwick's command-line splitter and pause value, which read what a caller wrote.
#include "RwCommandLine.h"

#include <cstdint>
#include <string_view>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    runwick::SplitCommandLine(text);
    runwick::SplitCommandLine(runwick::ReplaceQuot(text));
    std::error_code error;
    runwick::ParseMilliseconds(text, error);
    return 0;
}
