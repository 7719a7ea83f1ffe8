/*
 * Builds the digest challenge from the caller's number, the local date as a day count and the
 * milliseconds of the local day.
 */
#include "net/server/MvChallenge.h"

#include "platform/MvTime.h"

#include <chrono>

namespace mv {

namespace {

uint32_t DayNumber(const std::tm& local) {
    using namespace std::chrono;
    year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                        day{static_cast<unsigned>(local.tm_mday)}};
    // The date's distance in days from 1 January of year 1, plus one, so that date itself is day 1
    // and 2 January of year 1 is day 2.
    return static_cast<uint32_t>((sys_days{date} - sys_days{year{1} / January / 1}).count() + 1);
}

} // namespace

std::string ChallengeText(uint32_t number, const std::string& domain) {
    TMvLocalTime now = LocalNow();
    // At 01:00:00.250 this gives (60*60)*1000+250 = 3600250.
    uint32_t msOfDay = static_cast<uint32_t>(
        ((now.Tm.tm_hour * 60 + now.Tm.tm_min) * 60 + now.Tm.tm_sec) * 1000 + now.Milliseconds);
    return "<" + std::to_string(number) + "." + std::to_string(DayNumber(now.Tm)) + std::to_string(msOfDay) +
           "@" + domain + ">";
}

} // namespace mv
