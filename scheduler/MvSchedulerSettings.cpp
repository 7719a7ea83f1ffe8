#include "scheduler/MvSchedulerSettings.h"

#include <algorithm>

namespace mv {

void TMvScheduleSettings::UseConnectionOf(const TMvDomain::TConnection& domain) {
    UseRAS = domain.UseDialUp;
    UseRASConnection = domain.DialNamed;
    RASConnection = domain.ConnectionName;
    UseAnyRASConnection = domain.UseAnyConnection;
}

void TMvScheduleSettings::CheckWhole(const TMvScheduleSettings& t, TMvSettingsCheck& check) {
    using namespace schedule_fields;
    const bool once = t.TimeFrom == t.TimeTo;
    const bool allDay = t.TimeFrom == 0 && t.TimeTo == EndOfDay;
    if (!once) {
        check.Require(allDay || t.TimeFrom < t.TimeTo, "TimeFrom", StartAfterEndMessage);
        check.Require(t.Period > 0, "Period", ZeroPeriodMessage);
        check.Require(allDay || t.TimeTo - t.TimeFrom >= t.Period, "Period",
                      "Период должен быть меньше интервала выполнения.");
    }
    check.Require(std::find(t.Days.begin(), t.Days.end(), true) != t.Days.end(), "Days",
                  "Не указаны дни выполнения.");
    // The connection is looked at only when the task has its own: a task on the domain's settings
    // is not refused over a choice it does not use.
    check.Require(!(t.OwnConnectSettings && t.UseRAS && t.UseRASConnection) || !t.RASConnection.empty(),
                  "RASConnection", "Не указано соединение.");
}

void TMvDialUpEntrySettings::CheckWhole(const TMvDialUpEntrySettings& e, TMvSettingsCheck& check) {
    check.Require(!e.UseOwnAuth || !e.UserName.empty(), "UserName", "Не указано имя пользователя.");
}

} // namespace mv
