// The persisted settings of the log, described once (see base/MvSettings.h).
#pragma once

#include "base/MvSettings.h"

#include <cstdint>
#include <string>

namespace mv {

// How the log is kept in files.
struct TMvLogFileOptions {
    uint8_t Mode = 3; // 0 no files, 1 a file per date, 2 a file per weekday, 3 one file of FileName
    std::string FileName = "MervaneMS.log";
    // A file that outgrows MaxSizeKB is moved aside to ".old" and started again.
    bool LimitSize = false;
    int32_t MaxSizeKB = 200;
};

// The log keeps its level apart from the file options: every thread that logs reads it.
struct TMvLogSettings : TMvLogFileOptions {
    uint8_t Level = 2; // 0 errors, 1 events, 2 protocol detail

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(TMvField{.Id = 1, .Name = "Mode", .Min = 0, .Max = 3}, s.Mode);
        visit(TMvField{.Id = 2, .Name = "FileName", .Max = 64}, s.FileName);
        visit(TMvField{.Id = 3, .Name = "LimitSize"}, s.LimitSize);
        // Six digits, as the window's field takes them.
        visit(TMvField{.Id = 4, .Name = "MaxSizeKB", .Min = 0, .Max = 999999}, s.MaxSizeKB);
        visit(TMvField{.Id = 5, .Name = "Level", .Min = 0, .Max = 2}, s.Level);
    }
    static void CheckWhole(const TMvLogSettings& settings, TMvSettingsCheck& check);
};

} // namespace mv
