// The one description of a component's persisted settings. Each persisted component has a plain
// settings struct whose VisitFields lists every record once: its id, its name (as the code and
// mervanectl spell it), how its value reads as text, its bounds and the message shown when a value
// is out of them. The component, the sessions' snapshot, the window's wrapper and mervanectl all
// work from that list, so a new setting is one line there plus its control on a form.
//
// A settings struct has:
//   template <class Self, class Visit> static void VisitFields(Self& settings, Visit&& visit);
//       calls visit(const TMvField&, member) for each record, in the order the records are stored
//   static void CheckWhole(const Self& settings, TMvSettingsCheck& check);    (optional)
//       the rules that tie fields together, after each field passed its own bounds
// Its member initializers are the values an absent record loads as (an older file); what a new
// item or a fresh configuration gets instead is said by the struct's NewItemDefaults().
#pragma once

#include "base/MvClasses.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mv {

// How a value reads and is typed as text by the front ends that show settings as text.
enum class TMvFieldForm : uint8_t {
    Plain,
    Secret,        // a password: stored encoded, shown masked, never taken from a command line
    Folder,        // stored with its trailing separator
    File,          // a file that must exist when given
    IdleTimeOut,   // milliseconds, shown in minutes; negative keeps idle connections open
    Minutes,       // milliseconds, shown in minutes
    TimeOfDay,     // milliseconds since midnight, typed as hh:mm or hh:mm:ss
    Days,          // the seven weekdays, Monday first, one flag record each from the field's id on
    ClientTlsMode, // TMvClientTlsMode
    Fingerprint,   // a SHA-256 fingerprint in hex, colons allowed; empty: none
    IPv4,          // a host-order address
    CommaList,     // names separated by commas
    Moment,        // a moment, set by the program only
};

struct TMvField {
    uint8_t Id = 0;
    const char* Name = "";
    TMvFieldForm Form = TMvFieldForm::Plain;
    // Numbers: the smallest and largest value. Texts: Max is the longest (0: no limit). Texts and
    // lists: a Min of 1 means the value must be given.
    int64_t Min = 0;
    int64_t Max = 0;
    // Shown when a value is out of its bounds (or a text is missing); a default one is made when
    // null.
    const char* Message = nullptr;
    // Not 0 (texts only): the value is stored as this record of a record set of its own under Id,
    // where the program keeps it in a component of its own (an account's mailbox).
    uint8_t InnerId = 0;
};

// One thing wrong with a value. A question is what the window asks about ("keep it anyway?") and
// mervanectl keeps only with --force; the rest refuse.
struct TMvSettingProblem {
    std::string Field;
    std::string Message;
    bool Question = false;
};

// Collects what is wrong with a whole settings struct, fields first in their order.
class TMvSettingsCheck {
public:
    void Require(bool ok, std::string_view field, std::string message) {
        if (!ok)
            Problems.push_back({std::string(field), std::move(message), false});
    }
    void Ask(bool ok, std::string_view field, std::string message) {
        if (!ok)
            Problems.push_back({std::string(field), std::move(message), true});
    }
    bool Passed() const { return Problems.empty(); }
    // Refusals before questions, each kind in its order: a value that cannot stay is fixed before
    // one the user may keep is asked about.
    void QuestionsLast();

    std::vector<TMvSettingProblem> Problems;
};

// ---- fields that several components have ----

// A TCP port to listen on or connect to.
inline constexpr TMvField PortField(uint8_t id) {
    return {.Id = id,
            .Name = "Port",
            .Min = 1,
            .Max = 65535,
            .Message = "Номер порта должен быть в интервале от 1 до 65535."};
}
// A time-out is typed in minutes, three digits; stored in milliseconds.
inline constexpr int64_t MaxTimeOutMs = 999 * 60000;
inline constexpr const char* TimeOutTooLongMessage = "Тайм-аут должен быть не больше 999 минут.";

// ---- the filer's side: one operation per member type ----

inline void DescribeField(TMvFiler& filer, const TMvField& field, bool& value) {
    filer.PropBoolean(field.Id, value);
}
inline void DescribeField(TMvFiler& filer, const TMvField& field, uint8_t& value) {
    filer.PropByte(field.Id, value);
}
inline void DescribeField(TMvFiler& filer, const TMvField& field, int32_t& value) {
    filer.PropInteger(field.Id, value);
}
// Addresses and other 32-bit patterns are stored as the signed number of the same bits.
inline void DescribeField(TMvFiler& filer, const TMvField& field, uint32_t& value) {
    int32_t bits = static_cast<int32_t>(value);
    filer.PropInteger(field.Id, bits);
    value = static_cast<uint32_t>(bits);
}
inline void DescribeField(TMvFiler& filer, const TMvField& field, double& value) {
    filer.PropDateTime(field.Id, value);
}
// A text kept as a record of a nested record set (TMvField::InnerId).
void DescribeInnerField(TMvFiler& filer, const TMvField& field, std::string& value);
inline void DescribeField(TMvFiler& filer, const TMvField& field, std::string& value) {
    if (field.InnerId != 0)
        DescribeInnerField(filer, field, value);
    else if (field.Form == TMvFieldForm::Secret)
        filer.PropEncodedString(field.Id, value);
    else
        filer.PropString(field.Id, value);
}
inline void DescribeField(TMvFiler& filer, const TMvField& field, std::vector<std::string>& value) {
    filer.PropStrings(field.Id, &value);
}
// Weekdays take seven records from the field's id on.
inline void DescribeField(TMvFiler& filer, const TMvField& field, std::array<bool, 7>& days) {
    for (size_t day = 0; day < days.size(); ++day)
        filer.PropBoolean(static_cast<uint8_t>(field.Id + day), days[day]);
}
// A list of items, each describing its own records.
template <class Item>
void DescribeField(TMvFiler& filer, const TMvField& field, TMvCollection<Item>& items) {
    filer.PropCollection(field.Id, &items);
}
// A value that other threads read or write while the main thread describes it (a last access
// time, a log level): read once, and replaced only when a record is read into it.
template <class T>
void DescribeField(TMvFiler& filer, const TMvField& field, std::atomic<T>& value) {
    T plain = value.load();
    DescribeField(filer, field, plain);
    if (filer.IsReader())
        value.store(plain);
}

// Reads or writes every field of an object built of Schema's parts (the struct itself, or a
// component that holds the parts as its bases), in the order of its description.
template <class Schema, class Object>
void DescribeSettingsAs(TMvFiler& filer, Object& object) {
    Schema::VisitFields(object,
                        [&filer](const TMvField& field, auto& value) { DescribeField(filer, field, value); });
}
template <class S>
void DescribeSettings(TMvFiler& filer, S& settings) {
    DescribeSettingsAs<S>(filer, settings);
}

// ---- the checks ----

// The length of a text as a bound counts it: characters, as the window's fields count them, not
// the bytes of their UTF-8.
size_t TextLength(std::string_view text);
// The message of a number out of its bounds. A text or a list with a Min of 1 must be given; its
// Message says so.
std::string RangeMessage(const TMvField& field);
// The checks of one field by its bounds and form (a file that is given must exist).
void CheckField(TMvSettingsCheck& check, const TMvField& field, int64_t value);
void CheckField(TMvSettingsCheck& check, const TMvField& field, const std::string& value);
inline void CheckField(TMvSettingsCheck&, const TMvField&, bool) {}
inline void CheckField(TMvSettingsCheck&, const TMvField&, double) {}
void CheckField(TMvSettingsCheck& check, const TMvField& field, const std::vector<std::string>& value);
inline void CheckField(TMvSettingsCheck&, const TMvField&, const std::array<bool, 7>&) {}
// Each item is checked on its own, when it is edited.
template <class Item>
void CheckField(TMvSettingsCheck&, const TMvField&, const TMvCollection<Item>&) {}

template <class S>
concept TMvHasWholeCheck = requires(const S& settings, TMvSettingsCheck& check) {
    S::CheckWhole(settings, check);
};

// Every field by its bounds, then the rules of the whole struct, on an object built of Schema's
// parts (an item whose Name is the list item's own, a component that holds its list).
template <class Schema, class Object>
void CheckSettingsAs(const Object& object, TMvSettingsCheck& check) {
    Schema::VisitFields(object, [&check](const TMvField& field, const auto& value) {
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t>)
            CheckField(check, field, static_cast<int64_t>(value));
        else
            CheckField(check, field, value);
    });
    if constexpr (TMvHasWholeCheck<Schema>)
        Schema::CheckWhole(object, check);
    check.QuestionsLast();
}
template <class S>
void CheckSettings(const S& settings, TMvSettingsCheck& check) {
    CheckSettingsAs<S>(settings, check);
}

} // namespace mv
