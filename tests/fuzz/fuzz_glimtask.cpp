// Glimtask's text file as a person may write it: the lines, the menu they describe, references,
// action values with their command lines, hints and the autostart entry made from a path.
#include "GtConfig.h"
#include "RwCommandLine.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const glimtask::TGtIniLines ini = glimtask::TGtIniLines::FromText(text);
    glimtask::PlanMenu(ini);
    for (const auto& line : ini.Lines()) {
        glimtask::ParseReference(line.Value);
        std::string whyNot;
        glimtask::ParseItemKey(line.Key, whyNot);
        glimtask::FoldCaption(line.Value);
        glimtask::ClipHint(line.Value);
        const glimtask::TGtAction action = glimtask::SplitAction(line.Value);
        glimtask::VerbOf(action.Verb);
        glimtask::CommandFolder(action.CommandLine);
        runwick::SplitCommandLine(action.CommandLine);
    }
    glimtask::DesktopEntry(std::string(text), "-startup");
    return 0;
}
