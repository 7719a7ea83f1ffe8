// Time as the configuration stores it (OLE Automation dates: days since 30 December 1899, the
// time of day as the fraction) and the local-time pieces the log and the trace lines need.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace mv {

using TMvDateTime = double;

// Local broken-down time of a moment, with the zone's offset from UTC.
struct TMvLocalTime {
    std::tm Tm{};
    long GmtOffsetSeconds = 0;
    int Milliseconds = 0;
};

TMvLocalTime LocalTimeOf(std::chrono::system_clock::time_point moment);
TMvLocalTime LocalNow();

// The local wall-clock time of a moment as an OLE Automation date.
TMvDateTime ToDateTime(std::chrono::system_clock::time_point moment);
TMvDateTime NowDateTime();

// "dd.mm.yyyy hh:mm:ss" of a local time.
std::string FormatLogStamp(const TMvLocalTime& time);

} // namespace mv
