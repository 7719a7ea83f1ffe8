/*
 * Converts system-clock moments into local broken-down time with localtime_r, and into OLE
 * Automation dates shifted to local wall-clock time, and formats log stamps; apart from reading
 * the clock and the zone, nothing is kept between calls.
 */
#include "platform/MvTime.h"

#include <cstdio>

namespace mv {

TMvLocalTime LocalTimeOf(std::chrono::system_clock::time_point moment) {
    TMvLocalTime result;
    auto sinceEpoch = moment.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    time_t t = static_cast<time_t>(seconds.count());
    localtime_r(&t, &result.Tm);
    result.GmtOffsetSeconds = result.Tm.tm_gmtoff;
    // floor keeps the sub-second part between 0 and 999 even for moments before the epoch.
    result.Milliseconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
    return result;
}

TMvLocalTime LocalNow() {
    return LocalTimeOf(std::chrono::system_clock::now());
}

TMvDateTime ToDateTime(std::chrono::system_clock::time_point moment) {
    TMvLocalTime local = LocalTimeOf(moment);
    // Days from 1899-12-30 to 1970-01-01 are 25569; shift the UTC moment into local wall-clock time.
    double unixSeconds = std::chrono::duration<double>(moment.time_since_epoch()).count() +
                         static_cast<double>(local.GmtOffsetSeconds);
    // Example: 1970-01-02 12:00 local time is 86400 + 43200 seconds, which gives 25569 + 1.5 =
    // 25570.5.
    return 25569.0 + unixSeconds / 86400.0;
}

TMvDateTime NowDateTime() {
    return ToDateTime(std::chrono::system_clock::now());
}

std::string FormatLogStamp(const TMvLocalTime& time) {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d %02d:%02d:%02d", time.Tm.tm_mday, time.Tm.tm_mon + 1,
                  time.Tm.tm_year + 1900, time.Tm.tm_hour, time.Tm.tm_min, time.Tm.tm_sec);
    return buffer;
}

} // namespace mv
