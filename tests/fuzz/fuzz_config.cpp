// The configuration file reader: a whole file, every component's records. The file is read as the
// program reads it at start and on reload, by one application object kept for the run.
#include "app/MvApplication.h"
#include "log/MvLog.h"

#include "MvFuzzUtil.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace mv;

namespace {

TMvApplication& FuzzApp() {
    static TMvApplication* app = [] {
        // Folders the settings name, however mangled, are relative to the scratch folder.
        if (::chdir(fuzz::ScratchFolder().c_str()) != 0)
            std::abort();
        auto* made = new TMvApplication(false, fuzz::ScratchFolder()); // lives for the run
        // The loaded log settings could name any folder; what loading logs goes nowhere.
        static TMvLog quiet;
        quiet.Mode = 0;
        Log = &quiet;
        return made;
    }();
    return *app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMvApplication& app = FuzzApp();
    {
        std::ofstream file(app.ConfigPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // A foreign file is moved aside and a damaged one looks for a backup (there is none).
    app.LoadConfig();
    ::unlink((app.ConfigPath().substr(0, app.ConfigPath().size() - 4) + ".old").c_str());
    return 0;
}
