// The window's INI file, which a person may have edited by hand.
#include "gui/MvIniFile.h"

#include "MvFuzzUtil.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace mv;

namespace {

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The text without the CRs at line ends: a line the reader keeps as it was (a comment) loses one
// CR at its end on each save, which changes nothing that is read.
std::string WithoutLineEndCRs(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == '\n')
            while (!result.empty() && result.back() == '\r')
                result.pop_back();
        result += c;
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::ScratchFolder() + "MervaneMS.ini";
    WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
    TMvIniFile ini(path);
    ini.ReadString("Window", "Password", "");
    ini.ReadInteger("Window", "Left", -1);
    ini.ReadBool("Options", "Tray", false);
    ini.ValueExists("", "");
    // A file written back reads as the same file: a hand edit survives any number of saves.
    const std::string text = ini.Text();
    WriteFile(path, text);
    if (WithoutLineEndCRs(TMvIniFile(path).Text()) != WithoutLineEndCRs(text))
        std::abort();
    ini.WriteInteger("Window", "Left", 10);
    if (ini.ReadInteger("Window", "Left", -1) != 10)
        std::abort();
    return 0;
}
