// The time stamp a server offers for a password digest (APOP greeting, CRAM-MD5 challenge).
#pragma once

#include <cstdint>
#include <string>

namespace mv {

// "<number.DDDDDDmsOfDay@domain>": the local date as a day number (1 January of the year 1 being
// day 1) and the milliseconds of the local day. The number must differ between challenges, so
// that a stamp seen once never comes back.
std::string ChallengeText(uint32_t number, const std::string& domain);

} // namespace mv
