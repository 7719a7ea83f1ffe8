// Time-of-day texts ("h:mm", "hh:mm", "h:mm:ss", "hh:mm:ss") and milliseconds since midnight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

bool IsValidTime(std::string_view text);
int32_t TimeStrToMs(std::string_view text);
std::string MsToTimeStr(int32_t ms, bool withSeconds);

} // namespace mv
