// The persisted settings of the scheduler, of its tasks and of the dial-up entries, described once
// (see base/MvSettings.h).
#pragma once

#include "base/MvSettings.h"
#include "model/MvDomain.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mv {

namespace schedule_fields {

// 23:59:59, the end of a task that runs the whole day.
inline constexpr int32_t EndOfDay = 86399000;
inline constexpr int64_t LastMsOfDay = 86399999;
// Counts are typed in six digits.
inline constexpr int64_t MaxCount = 999999;

// The form checks these on the typed values before they are stored, in its own order.
inline constexpr const char* NoNameMessage = "Не указано имя.";
inline constexpr const char* StartAfterEndMessage = "Время начала должно быть меньше времени окончания.";
inline constexpr const char* ZeroPeriodMessage = "Период должен быть > 0.";

inline constexpr TMvField TimeField(uint8_t id, const char* name) {
    return {.Id = id,
            .Name = name,
            .Form = TMvFieldForm::TimeOfDay,
            .Min = 0,
            .Max = LastMsOfDay,
            .Message = "Время должно быть в пределах суток (от 00:00 до 23:59:59)."};
}

} // namespace schedule_fields

// One send/receive task. Times are milliseconds since midnight: a task whose TimeFrom equals its
// TimeTo runs once at that time (Period 0), one from 00:00 to 23:59:59 all day, others every Period
// within the window. MsgCount, MsgSize (KB), MsgWait and FlagFile of 0 or empty set no condition.
// Days start on Monday. Enabled (record 1) and Name (record 2) are the list item's own fields of
// the object the description is applied to.
struct TMvScheduleSettings {
    bool Send = true;
    bool Receive = true;
    int32_t TimeFrom = 0;                       // the time of a one-time task or the window start
    int32_t TimeTo = schedule_fields::EndOfDay; // the window end
    int32_t Period = 60000;                     // ms between runs; 0 makes a one-time task
    int32_t MsgCount = 0;                       // at least this many queued messages
    int32_t MsgSize = 0;                        // at least this many KB (1024 bytes) queued
    int32_t MsgWait = 0;                        // the oldest queued message waited this many ms
    std::string FlagFile;                       // a regular file matching this path (wildcards allowed)
    bool DeleteFlagFile = true;                 // delete the matching file when it makes the task due
    std::array<bool, 7> Days{true, true, true, true, true, true, true};
    bool OwnConnectSettings = false;
    bool UseRAS = false;
    bool UseRASConnection = false;
    std::string RASConnection;
    bool UseAnyRASConnection = true;

    // The domain's connection choice, which a task without its own follows.
    void UseConnectionOf(const TMvDomain::TConnection& domain);
    // What a task the user adds starts with: "Задание N" after the tasks there are and the
    // connection choice of the domain.
    template <class Task>
    static void ApplyNewItemDefaults(Task& task, size_t tasksBefore, const TMvDomain::TConnection& domain) {
        task.Name = "Задание " + std::to_string(tasksBefore + 1);
        task.UseConnectionOf(domain);
    }

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        using namespace schedule_fields;
        visit(TMvField{.Id = 1, .Name = "Enabled"}, s.Enabled);
        visit(TMvField{.Id = 2, .Name = "Name", .Min = 1, .Max = 255, .Message = NoNameMessage}, s.Name);
        visit(TMvField{.Id = 3, .Name = "Send"}, s.Send);
        visit(TMvField{.Id = 4, .Name = "Receive"}, s.Receive);
        visit(TimeField(5, "TimeFrom"), s.TimeFrom);
        visit(TimeField(6, "TimeTo"), s.TimeTo);
        visit(TimeField(7, "Period"), s.Period);
        visit(TMvField{.Id = 8, .Name = "MsgCount", .Min = 0, .Max = MaxCount}, s.MsgCount);
        visit(TMvField{.Id = 9, .Name = "MsgSize", .Min = 0, .Max = MaxCount}, s.MsgSize);
        visit(TimeField(10, "MsgWait"), s.MsgWait);
        visit(TMvField{.Id = 11, .Name = "FlagFile", .Max = 255}, s.FlagFile);
        visit(TMvField{.Id = 12, .Name = "Days", .Form = TMvFieldForm::Days}, s.Days); // records 12-18
        visit(TMvField{.Id = 19, .Name = "OwnConnectSettings"}, s.OwnConnectSettings);
        visit(TMvField{.Id = 20, .Name = "UseRAS"}, s.UseRAS);
        visit(TMvField{.Id = 21, .Name = "UseRASConnection"}, s.UseRASConnection);
        visit(TMvField{.Id = 22, .Name = "RASConnection", .Max = 255}, s.RASConnection);
        visit(TMvField{.Id = 23, .Name = "UseAnyRASConnection"}, s.UseAnyRASConnection);
        visit(TMvField{.Id = 24, .Name = "DeleteFlagFile"}, s.DeleteFlagFile);
    }
    static void CheckWhole(const TMvScheduleSettings& settings, TMvSettingsCheck& check);
};

// Whether the tasks run at all. The description names the tasks of the object it is applied to:
// the component's or the window's list.
struct TMvSchedulerSettings {
    bool Enabled = true;

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(TMvField{.Id = 1, .Name = "Tasks"}, s.Tasks);
        visit(TMvField{.Id = 2, .Name = "Enabled"}, s.Enabled);
    }
};

// One entry of the phone book with the program's own dialling settings. Name (record 1) is the
// list item's own field: the entry's name in the phone book.
struct TMvDialUpEntrySettings {
    std::vector<std::string> Phones; // in the order to try; the first is the phone book's number
    bool ToneDialing = true;
    int32_t TryCount = 10;
    int32_t PauseSeconds = 5;
    bool UseOwnAuth = false; // kept for the editor; own credentials are used when UserName is set
    std::string UserName;
    std::string Password;
    std::string AuthDomain;
    std::string Prefix; // outside-line prefix, dialled before the number

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(TMvField{.Id = 1, .Name = "Name"}, s.Name);
        visit(TMvField{.Id = 2, .Name = "Phones", .Form = TMvFieldForm::CommaList}, s.Phones);
        visit(TMvField{.Id = 3, .Name = "ToneDialing"}, s.ToneDialing);
        // Typed in three digits: only the lower bound can be missed.
        visit(
            TMvField{
                .Id = 4, .Name = "TryCount", .Min = 1, .Max = 999, .Message = "Количество должно быть > 0."},
            s.TryCount);
        visit(TMvField{.Id = 5, .Name = "PauseSeconds", .Min = 0, .Max = 999}, s.PauseSeconds);
        visit(TMvField{.Id = 6, .Name = "UseOwnAuth"}, s.UseOwnAuth);
        visit(TMvField{.Id = 7, .Name = "UserName", .Max = 64}, s.UserName);
        visit(TMvField{.Id = 8, .Name = "Password", .Form = TMvFieldForm::Secret, .Max = 64}, s.Password);
        visit(TMvField{.Id = 9, .Name = "AuthDomain", .Max = 255}, s.AuthDomain);
        visit(TMvField{.Id = 10, .Name = "Prefix", .Max = 64}, s.Prefix);
    }
    static void CheckWhole(const TMvDialUpEntrySettings& settings, TMvSettingsCheck& check);
};

// The dial-up manager stores its entries only.
struct TMvDialUpSettings {
    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(TMvField{.Id = 1, .Name = "Entries"}, s.Entries);
    }
};

} // namespace mv
