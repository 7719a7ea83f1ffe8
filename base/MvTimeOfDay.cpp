/*
 * Converts time-of-day texts to milliseconds since midnight and back: IsValidTime pads the four
 * accepted lengths to hh:mm:ss and checks each field, TimeStrToMs reads the digit fields of the
 * same padded form, and MsToTimeStr writes zero-padded hours and minutes with optional seconds.
 */
#include "base/MvTimeOfDay.h"

#include "base/MvText.h"

namespace mv {

// ---- Time of day -------------------------------------------------------------------------------

bool IsValidTime(std::string_view text) {
    std::string full;
    // The length alone picks the form: "9:05" (4) becomes "09:05:00" and "9:05:07" (7) gets a
    // leading 0; any other length, such as that of "9:5", fails.
    switch (text.size()) {
    case 4:
        full = "0" + std::string(text) + ":00";
        break;
    case 5:
        full = std::string(text) + ":00";
        break;
    case 7:
        full = "0" + std::string(text);
        break;
    case 8:
        full = std::string(text);
        break;
    default:
        return false;
    }
    const std::string_view t = full;
    uint32_t hours = 0;
    uint32_t minutes = 0;
    uint32_t seconds = 0;
    return ParseDecimal(t.substr(0, 2), hours) && hours < 24 && t[2] == ':' &&
           ParseDecimal(t.substr(3, 2), minutes) && minutes < 60 && t[5] == ':' &&
           ParseDecimal(t.substr(6, 2), seconds) && seconds < 60;
}

int32_t TimeStrToMs(std::string_view text) {
    const size_t length = text.size();
    if (length != 4 && length != 5 && length != 7 && length != 8)
        return -1;
    // Only the digit fields are read, where the padded form puts them: "9:30:15" becomes
    // "09:30:15" and gives 9*3600000 + 30*60000 + 15*1000 = 34215000.
    std::string full = (length == 4 || length == 7) ? "0" + std::string(text) : std::string(text);
    const std::string_view t = full;
    uint32_t hours = 0;
    uint32_t minutes = 0;
    if (!ParseDecimal(t.substr(0, 2), hours) || !ParseDecimal(t.substr(3, 2), minutes))
        return -1;
    int32_t ms = static_cast<int32_t>(hours) * 3'600'000 + static_cast<int32_t>(minutes) * 60'000;
    if (length >= 7) {
        uint32_t seconds = 0;
        if (!ParseDecimal(t.substr(6, 2), seconds))
            return -1;
        ms += static_cast<int32_t>(seconds) * 1'000;
    }
    return ms;
}

std::string MsToTimeStr(int32_t ms, bool withSeconds) {
    // A negative value is the "no time" of TimeStrToMs; show it as midnight rather than "-1:-1".
    const int32_t value = std::max<int32_t>(ms, 0);
    auto twoDigits = [](int32_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); };
    // Hours are not wrapped at 24, so 90000000 ms shows as "25:00"; 34200000 ms shows as "09:30".
    std::string result = twoDigits(value / 3'600'000) + ":" + twoDigits(value / 60'000 % 60);
    if (withSeconds)
        result += ":" + twoDigits(value / 1'000 % 60);
    return result;
}

} // namespace mv
