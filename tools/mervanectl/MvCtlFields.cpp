/*
 * Turns the settings of the program's components and list items into named text fields that can be
 * shown and set from the command line, each setter parsing the text and refusing bad values before
 * it touches the bound member. SchemaFields walks a settings description and, through the member's
 * C++ type and the field's form, picks one of the EditableOf builders. Their lambdas keep
 * references to the live member, so the bound object must outlive the fields. Each component pairs
 * a builder of its fields with a check that runs the description's checks, and for some components
 * makes folders, passing every problem to a TChecker. The TChecker either throws ERefused or, for
 * questions under --force, prints a warning and keeps the value.
 */
#include "MvCtlFields.h"

#include "base/MvGlobal.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "net/client/MvSMTPClient.h"
#include "net/server/MvPOP3Server.h"
#include "net/server/MvSMTPServer.h"
#include "net/server/MvServerSettings.h"
#include "platform/MvFiles.h"
#include "platform/MvTime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace mv::ctl {

// ---- checks and texts ----

void TChecker::Require(bool ok, const std::string& message, bool askToFix) {
    // A failed requirement that only asks to be fixed is kept with a warning when FForce is set.
    // Any other failure throws ERefused, and the hint about --force is added only to questions, so
    // a plain refusal never suggests it.
    if (ok)
        return;
    if (askToFix && FForce) {
        FErr << "mervanectl: warning: " << message << " (kept, as --force asks)\n";
        return;
    }
    throw ERefused(askToFix ? message + " Give --force to keep the value all the same." : message);
}

// A non-empty value stays bare unless it holds a space, tab, double quote or equals sign;
// otherwise it is wrapped in double quotes, with a backslash before each quote and backslash. For
// example, a b becomes "a b" and an empty value becomes "", so a listing always shows something
// after the equals sign. A value with a backslash but none of those four characters is returned
// unchanged.
std::string QuoteValue(const std::string& value) {
    if (!value.empty() && value.find_first_of(" \t\"=") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Builds one line of Name=value pairs, separated by single spaces, in the fields' order. It uses
// each field's Show, so secrets appear masked.
std::string DescribeFields(const TEditableFields& fields) {
    std::string text;
    for (const TEditableField& field : fields) {
        if (!text.empty())
            text += ' ';
        text += field.Name + "=" + QuoteValue(field.Show());
    }
    return text;
}

TEditableField& FindField(TEditableFields& fields, const std::string& name, const std::string& owner) {
    // Names match without regard to ASCII case, and the first match wins. An unknown name throws
    // EUsage listing every known name of the owner, separated by commas.
    for (TEditableField& field : fields)
        if (SameTextAscii(field.Name, name))
            return field;
    std::string known;
    for (const TEditableField& field : fields)
        known += (known.empty() ? "" : ", ") + field.Name;
    throw EUsage("unknown field \"" + name + "\" of " + owner + "; known: " + known);
}

namespace {

// Characters, as the window's fields count them.
void RequireLength(const std::string& name, const std::string& value, size_t maxLength) {
    // TextLength is compared rather than size(), so the bound counts characters as the window
    // does, not bytes.
    if (TextLength(value) > maxLength)
        throw ERefused(name + ": at most " + std::to_string(maxLength) + " characters");
}

// The decimal value of a number field: digits only (the field takes no other key), 0 when it is
// empty or holds no number, as the editors read it.
int64_t Decimal(const std::string& text, size_t maxDigits, const std::string& name) {
    // The digit count is checked before parsing, which also keeps the int64_t sum far from
    // overflow for the small counts callers pass. An empty text yields 0, so callers that need a
    // number refuse empty text themselves. A sign, space or decimal point is refused as a
    // non-digit.
    if (text.size() > maxDigits)
        throw ERefused(name + ": at most " + std::to_string(maxDigits) + " digits");
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            throw ERefused(name + ": digits only");
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string YesNo(bool value) {
    return value ? "yes" : "no";
}

// Accepts yes, true, on or 1 and no, false, off or 0, without regard to ASCII case; anything else,
// including empty text, is refused.
bool ParseBool(const std::string& text, const std::string& name) {
    for (const char* yes : {"yes", "true", "on", "1"})
        if (SameTextAscii(text, yes))
            return true;
    for (const char* no : {"no", "false", "off", "0"})
        if (SameTextAscii(text, no))
            return false;
    throw ERefused(name + ": yes or no expected");
}

TEditableField Text(const std::string& name, std::string& value, size_t maxLength) {
    // The lambdas capture value by reference, so the field reads and writes the member itself. The
    // length is checked before the assignment, so a refused text leaves the member unchanged.
    return {name, [&value] { return value; },
            [&value, name, maxLength](const std::string& text) {
                RequireLength(name, text, maxLength);
                value = text;
            }};
}

TEditableField Secret(const std::string& name, std::string& value, size_t maxLength) {
    // Reuses Text's setter and length check and replaces only Show: eight asterisks for a set
    // password and empty text for none, so the stored secret is never printed.
    TEditableField field = Text(name, value, maxLength);
    field.Show = [&value] { return value.empty() ? std::string() : std::string("********"); };
    field.Secret = true;
    return field;
}

TEditableField Bool(const std::string& name, bool& value) {
    // Show gives yes or no, which ParseBool accepts back, so a listed value can be typed again as
    // it stands.
    return {name, [&value] { return YesNo(value); },
            [&value, name](const std::string& text) { value = ParseBool(text, name); }};
}

// A folder is stored with its trailing separator, added when the text lacks one.
TEditableField Folder(const std::string& name, std::string& value, size_t maxLength) {
    return {name, [&value] { return value; },
            [&value, name, maxLength](const std::string& text) {
                RequireLength(name, text, maxLength);
                // The length is checked on the text as given, before any separator is added. An
                // empty text stays empty, and a text already ending in a slash or backslash is
                // kept unchanged.
                value = text.empty() || text.back() == '/' || text.back() == '\\' ? text : text + "/";
            }};
}

TEditableField SmallNumber(const std::string& name, uint8_t& value, uint8_t max) {
    return {name, [&value] { return std::to_string(value); },
            [&value, name, max](const std::string& text) {
                // Decimal allows three digits, so at most 999 reaches the comparison. An empty
                // text would read as 0, so it is refused here instead. With a max of 10, "12" is
                // refused and "7" stores 7.
                int64_t number = Decimal(text, 3, name);
                if (text.empty() || number > max)
                    throw ERefused(name + ": a number from 0 to " + std::to_string(max));
                value = static_cast<uint8_t>(number);
            }};
}

// The idle time-out, stored in milliseconds and negative while idle connections stay open, is
// given in minutes as the editors show it, or "off" to keep idle connections open.
TEditableField IdleTimeOut(const std::string& name, int32_t& value) {
    return {name,
            [&value] {
                // For example, -300000 shows "off (5)" and 300000 shows "5", so the minutes stay
                // visible while the time-out is off.
                std::string minutes = std::to_string(std::abs(value) / 60000);
                return value >= 0 ? minutes : "off (" + minutes + ")";
            },
            [&value, name](const std::string& text) {
                if (SameTextAscii(text, "off")) {
                    // Switching off only flips the sign, so the minutes kept before are still
                    // shown, and a later number replaces them.
                    value = -std::abs(value);
                    return;
                }
                if (text.empty())
                    throw ERefused("Не указан тайм-аут.");
                // At most three digits, so up to 999 minutes. "5" stores 300000 and turns the
                // time-out back on, since the product is never negative.
                value = static_cast<int32_t>(Decimal(text, 3, name) * 60000);
            }};
}

// "dd/mm/yyyy hh:mm" of a stored time, "<нет>" for 0.
std::string ShowTime(TMvDateTime value) {
    if (value == 0)
        return "<нет>";
    constexpr double SecondsPerDay = 86400.0;
    constexpr double DaysBefore1970 = 25569.0;
    // The stored value counts days, with a fraction for the time of day, from DaysBefore1970 days
    // before the Unix epoch. For example, 25569.5 gives 43200 seconds and prints 01/01/1970 12:00.
    // Rounding to the nearest second keeps a value just short of a minute from showing the minute
    // before.
    auto seconds = static_cast<time_t>(std::llround((value - DaysBefore1970) * SecondsPerDay));
    std::tm tm{};
    gmtime_r(&seconds, &tm); // the stored value is already local wall-clock time
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min);
    return text;
}

TEditableField ReadOnly(const std::string& name, std::function<std::string()> show) {
    // Every Set throws, so these fields can be listed but never changed.
    return {name, std::move(show), [name](const std::string&) { throw ERefused(name + " cannot be set"); }};
}

// A time-out stored in milliseconds, given in whole minutes as the editors show it ("000" is 0).
TEditableField Minutes(const TMvField& field, int32_t& value) {
    // The digit limit comes from the largest whole number of minutes the field allows. A Max of
    // 3600000 ms is 60 minutes, so two digits are allowed, and "120" is refused before it is
    // multiplied.
    const size_t digits = std::to_string(field.Max / 60000).size();
    return {field.Name, [&value] { return std::to_string(value / 60000); },
            [&value, field, digits](const std::string& text) {
                if (text.empty())
                    throw ERefused("Не указан тайм-аут.");
                value = static_cast<int32_t>(Decimal(text, digits, field.Name) * 60000);
            }};
}

// The TLS mode of a client by word (or its stored number): none, offered, required, implicit.
TEditableField ClientTlsMode(const TMvField& field, TMvClientTlsMode& value) {
    static const char* const Words[] = {"none", "offered", "required", "implicit"};
    const std::string name = field.Name;
    // Words is indexed by ClientTlsModeOf(value), and the setter walks the modes from ctmNone to
    // ctmImplicit, so Words needs one entry per mode in that order. "2" and "required" set the
    // same mode.
    return {name, [&value] { return std::string(Words[ClientTlsModeOf(value)]); },
            [&value, name](const std::string& text) {
                for (uint8_t mode = ctmNone; mode <= ctmImplicit; ++mode)
                    if (SameTextAscii(text, Words[mode]) || text == std::to_string(mode)) {
                        value = static_cast<TMvClientTlsMode>(mode);
                        return;
                    }
                throw ERefused(name + ": none, offered, required or implicit");
            }};
}

// A pinned certificate's fingerprint: how it is typed is said at once; the description's check
// refuses the same values with the window's message.
TEditableField Fingerprint(const TMvField& field, std::string& value) {
    const std::string name = field.Name;
    return {name, [&value] { return value; },
            [&value, name](const std::string& text) {
                // The text is stored exactly as typed, colons included; only its form is checked
                // here.
                if (!IsFingerprintText(text))
                    throw ERefused(name + ": the SHA-256 fingerprint, 64 hex digits (colons allowed)");
                value = text;
            }};
}

// ---- fields from a settings description ----

const char* const DayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const RussianDayNames[7] = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};

// A time of day as the task form takes it ("hh:mm", seconds allowed), kept in milliseconds.
TEditableField TimeOfDay(const std::string& name, int32_t& value) {
    // Seconds are shown only when the stored time is not a whole minute, so a time set as hh:mm
    // lists back in the same form.
    return {name, [&value] { return MsToTimeStr(value, value % 60000 != 0); },
            [&value](const std::string& text) {
                if (!IsValidTime(text))
                    throw ERefused(FormatText("Некорректное значение времени: %s.", {text}));
                value = TimeStrToMs(text);
            }};
}

TEditableField Days(const std::string& name, std::array<bool, 7>& days) {
    return {name,
            [&days] {
                // Shows the chosen days in Monday-to-Sunday order, separated by commas, with the
                // English names the setter also accepts. If no day is chosen, the text is empty.
                std::string text;
                for (size_t i = 0; i < days.size(); ++i)
                    if (days[i])
                        text += (text.empty() ? "" : ",") + std::string(DayNames[i]);
                return text;
            },
            [&days](const std::string& text) {
                // The days are built in a fresh array and assigned only after every word is known,
                // so a refused list leaves the stored days untouched. Repeated days are harmless,
                // and the typed order does not matter. English names match without regard to ASCII
                // case, the others only exactly.
                std::array<bool, 7> chosen{};
                for (const std::string& word : ReadCommaText(text)) {
                    bool known = false;
                    for (size_t i = 0; i < chosen.size(); ++i)
                        if (SameTextAscii(word, DayNames[i]) || word == RussianDayNames[i])
                            known = chosen[i] = true;
                    if (!known)
                        throw ERefused("Days: Mon, Tue, Wed, Thu, Fri, Sat and Sun, separated by commas");
                }
                days = chosen;
            }};
}

// An IPv4 address in dotted form, kept as its host-order number.
TEditableField Address(const std::string& name, uint32_t& value) {
    return {name, [&value] { return IPAddrToStr(value); },
            [&value](const std::string& text) {
                if (!StrToIPAddr(text, value))
                    throw ERefused("Некорректный IP адрес.");
            }};
}

// Names separated by commas, as a list.
TEditableField CommaList(const std::string& name, std::vector<std::string>& value) {
    // Any text is taken: no item is checked here, and the whole list is replaced rather than added
    // to.
    return {name, [&value] { return WriteCommaText(value); },
            [&value](const std::string& text) { value = ReadCommaText(text); }};
}

// A whole number typed for a field: digits only, within the field's bounds.
TEditableField BoundedNumber(const TMvField& field, int32_t& value) {
    return {field.Name, [&value] { return std::to_string(value); },
            [&value, field](const std::string& text) {
                // The digit limit is the length of Max written out. For a Max of 65535, five
                // digits are allowed, so "70000" fails the range check and "123456" fails as too
                // many digits. Because only digits are accepted, a negative number can never be
                // typed, even when Min is below zero.
                const int64_t number = Decimal(text, std::to_string(field.Max).size(), field.Name);
                if (text.empty() || number < field.Min || number > field.Max)
                    throw ERefused(RangeMessage(field));
                value = static_cast<int32_t>(number);
            }};
}

// The EditableOf overloads are chosen by the member's type when SchemaFields or AccountFields
// hands each member over. The field's form then selects among the variants for that type.
TEditableField EditableOf(const TMvField& field, bool& value) {
    return Bool(field.Name, value);
}

TEditableField EditableOf(const TMvField& field, uint8_t& value) {
    return SmallNumber(field.Name, value, static_cast<uint8_t>(field.Max));
}

TEditableField EditableOf(const TMvField& field, int32_t& value) {
    if (field.Form == TMvFieldForm::IdleTimeOut)
        return IdleTimeOut(field.Name, value);
    if (field.Form == TMvFieldForm::TimeOfDay)
        return TimeOfDay(field.Name, value);
    if (field.Form == TMvFieldForm::Minutes)
        return Minutes(field, value);
    return BoundedNumber(field, value);
}

TEditableField EditableOf(const TMvField& field, TMvClientTlsMode& value) {
    return ClientTlsMode(field, value);
}

TEditableField EditableOf(const TMvField& field, uint32_t& value) {
    return Address(field.Name, value);
}

TEditableField EditableOf(const TMvField& field, std::array<bool, 7>& value) {
    return Days(field.Name, value);
}

TEditableField EditableOf(const TMvField& field, std::vector<std::string>& value) {
    return CommaList(field.Name, value);
}

// A value other threads may read: parsed as its plain type, stored whole.
TEditableField EditableOf(const TMvField& field, std::atomic<uint8_t>& value) {
    return {field.Name, [&value] { return std::to_string(value.load()); },
            [&value, field](const std::string& text) {
                uint8_t parsed = 0;
                // The plain uint8_t overload parses and checks the range on a local copy. A
                // refused text therefore throws before the shared value is touched, and readers
                // only ever see the old or the new number.
                EditableOf(field, parsed).Set(text);
                value.store(parsed);
            }};
}

// Moments are set by the program only.
TEditableField EditableOf(const TMvField& field, double& value) {
    return ReadOnly(field.Name, [&value] { return ShowTime(value); });
}

TEditableField EditableOf(const TMvField& field, std::atomic<double>& value) {
    return ReadOnly(field.Name, [&value] { return ShowTime(value.load()); });
}

TEditableField EditableOf(const TMvField& field, std::string& value) {
    // A Max of zero or less means no length bound, since npos exceeds any text length.
    const size_t maxLength = field.Max > 0 ? static_cast<size_t>(field.Max) : std::string::npos;
    switch (field.Form) {
    case TMvFieldForm::Secret:
        return Secret(field.Name, value, maxLength);
    case TMvFieldForm::Folder:
        return Folder(field.Name, value, maxLength);
    case TMvFieldForm::Fingerprint:
        return Fingerprint(field, value);
    default:
        return Text(field.Name, value, maxLength);
    }
}

// The fields of Schema's description, bound to the members of object (a settings struct or a
// component built of its parts).
template <class Schema, class Object>
TEditableFields SchemaFields(Object& object) {
    TEditableFields fields;
    // VisitFields hands over each field with a reference to its member, and the generic lambda
    // lets overload resolution choose the matching EditableOf. The fields keep the description's
    // order. remove_cvref_t strips the reference so that is_base_of_v sees the member's class
    // itself.
    Schema::VisitFields(object, [&fields](const TMvField& field, auto& value) {
        // A list is edited item by item through its own command.
        if constexpr (!std::is_base_of_v<TMvCollectionBase, std::remove_cvref_t<decltype(value)>>)
            fields.push_back(EditableOf(field, value));
    });
    return fields;
}

// What a check found, as the checker's refusals and questions, in their order.
void RequireProblems(const TMvSettingsCheck& check, TChecker& checker) {
    // Each problem is passed as a failed requirement. The first one that is not a question, or any
    // question without --force, throws, and later problems are not reached. Under --force,
    // questions only print warnings.
    for (const TMvSettingProblem& problem : check.Problems)
        checker.Require(false, problem.Message, problem.Question);
}

// What the description's checks found, as the checker's refusals and questions, in their order.
template <class Schema, class Object>
void RequireSettingsAs(const Object& object, TChecker& checker) {
    // Schema is named apart from the object, so a component or list item can be checked against a
    // description as well as a settings struct can.
    TMvSettingsCheck check;
    CheckSettingsAs<Schema>(object, check);
    RequireProblems(check, checker);
}
template <class S>
void RequireSettings(const S& settings, TChecker& checker) {
    // The settings type serves as its own description here.
    RequireSettingsAs<S>(settings, checker);
}

// ---- components ----

TComponentFields DomainComponentFields() {
    auto fields = [] {
        // Built afresh on each call, so the fields bind to whatever Domain points to at that
        // moment.
        TEditableFields fields = SchemaFields<TMvDomainSettings>(*Domain);
        // A drop-down list of the accounts in the window: the stored name is the account's own
        // spelling, none for a name that is no account's.
        FindField(fields, "Administrator", "domain").Set = [](const std::string& text) {
            // A name that matches no account stores empty text instead of being refused here. The
            // component's check then runs CheckAdministrator on the stored value.
            auto account = AccountManager->FindAccount(text);
            Domain->Administrator = account ? account->MailboxName : std::string();
        };
        return fields;
    };
    auto check = [](TChecker& checker) {
        // One snapshot of the settings serves all three checks, so they see the same values.
        // Because each Require may throw, a refusal from the settings or administrator check stops
        // before MakeDomainFolders runs.
        const TMvDomainSettings settings = Domain->Settings();
        RequireSettings(settings, checker);
        TMvSettingsCheck administrator;
        CheckAdministrator(settings, *AccountManager, administrator);
        RequireProblems(administrator, checker);
        // Like the window, each folder is made, also when another one cannot be.
        TMvSettingsCheck folders;
        MakeDomainFolders(settings, folders);
        RequireProblems(folders, checker);
    };
    return {"domain", fields, check};
}

TComponentFields LogComponentFields() {
    auto fields = [] { return SchemaFields<TMvLogSettings>(*Log); };
    auto check = [](TChecker& checker) { RequireSettings(Log->Settings(), checker); };
    return {"log", fields, check};
}

TComponentFields SMTPServerComponentFields() {
    auto fields = [] { return SchemaFields<TMvSMTPServerSettings>(*SMTPServer); };
    auto check = [](TChecker& checker) { RequireSettings(SMTPServer->Settings(), checker); };
    return {"smtp", fields, check};
}

TComponentFields POP3ServerComponentFields() {
    auto fields = [] { return SchemaFields<TMvPOP3ServerSettings>(*POP3Server); };
    auto check = [](TChecker& checker) { RequireSettings(POP3Server->Settings(), checker); };
    return {"pop3", fields, check};
}

TComponentFields IPFilterComponentFields() {
    auto fields = [] { return SchemaFields<TMvIPFilterSettings>(*IPFilter); };
    // The domain, log, server and relay checks work on a Settings() snapshot. This component is
    // instead passed itself and checked against the named description.
    auto check = [](TChecker& checker) { RequireSettingsAs<TMvIPFilterSettings>(*IPFilter, checker); };
    return {"ipfilter", fields, check};
}

TComponentFields RouterComponentFields() {
    auto fields = [] { return SchemaFields<TMvRouterSettings>(*Router); };
    auto check = [](TChecker& checker) { RequireSettingsAs<TMvRouterSettings>(*Router, checker); };
    return {"router", fields, check};
}

TComponentFields RelayComponentFields() {
    // The relay's fields and check come from the SMTPClient component, under the name relay.
    auto fields = [] { return SchemaFields<TMvRelaySettings>(*SMTPClient); };
    auto check = [](TChecker& checker) { RequireSettings(SMTPClient->Settings(), checker); };
    return {"relay", fields, check};
}

TComponentFields SchedulerComponentFields() {
    auto fields = [] { return SchemaFields<TMvSchedulerSettings>(*Scheduler); };
    auto check = [](TChecker& checker) { RequireSettingsAs<TMvSchedulerSettings>(*Scheduler, checker); };
    return {"scheduler", fields, check};
}

} // namespace

std::vector<TComponentFields> SettableComponents() {
    // Each call builds fresh entries; the fields and checks themselves run only when their stored
    // lambdas are called.
    return {DomainComponentFields(),     LogComponentFields(),      SMTPServerComponentFields(),
            POP3ServerComponentFields(), RelayComponentFields(),    IPFilterComponentFields(),
            RouterComponentFields(),     SchedulerComponentFields()};
}

// ---- list items ----

TEditableFields AccountFields(TMvAccount& a) {
    // Fields whose form is Moment go to a second list appended at the end, and each group keeps
    // the description's order.
    TEditableFields fields;
    TEditableFields moments;
    // The moments after the rest, as "list" has always shown them.
    TMvAccountSettings::VisitFields(a, [&](const TMvField& field, auto& value) {
        (field.Form == TMvFieldForm::Moment ? moments : fields).push_back(EditableOf(field, value));
    });
    fields.insert(fields.end(), moments.begin(), moments.end());
    return fields;
}

void CheckAccount(const TMvAccount& a, const std::vector<const TMvAccount*>& others, TChecker& checker) {
    // The checks run in order: the account's own settings, then uniqueness against the others'
    // settings copied into rest, then making its folder. A refusal in an earlier step throws
    // before the folder is made. others is compared as given.
    const TMvAccountSettings account = a.Settings();
    RequireSettings(account, checker);
    std::vector<TMvAccountSettings> rest;
    for (const TMvAccount* other : others)
        rest.push_back(other->Settings());
    TMvSettingsCheck unique;
    CheckAccountUnique(account, rest, unique);
    RequireProblems(unique, checker);
    TMvSettingsCheck made;
    MakeAccountFolder(account, made);
    RequireProblems(made, checker);
}

TEditableFields IPFilterRuleFields(TMvIPFilterItem& rule) {
    // Like the other list items' fields, these refer into rule and must not outlive it.
    return SchemaFields<TMvIPFilterRuleSettings>(rule);
}

void CheckIPFilterRule(const TMvIPFilterItem& rule, TChecker& checker) {
    // With S named explicitly, rule is passed as a const TMvIPFilterRuleSettings&, so the item
    // must be, or convert to, that type. The sorting rule below works the same way.
    RequireSettings<TMvIPFilterRuleSettings>(rule, checker);
}

TEditableFields SortingRuleFields(TMvRouterItem& rule) {
    return SchemaFields<TMvRouterRuleSettings>(rule);
}

void CheckSortingRule(const TMvRouterItem& rule, TChecker& checker) {
    RequireSettings<TMvRouterRuleSettings>(rule, checker);
}

} // namespace mv::ctl

namespace mv::ctl {

TEditableFields ExternalAccountFields(TMvPOP3CollectorItem& item) {
    // The fields bind to the item's client object, so edits land there rather than on the item
    // itself. The check reads the same client's Settings().
    return SchemaFields<TMvExternalAccountSettings>(item.Client());
}

void CheckExternalAccount(const TMvPOP3CollectorItem& item, TChecker& checker) {
    RequireSettings(item.Client().Settings(), checker);
}

TEditableFields TaskFields(TMvSchedule& t) {
    return SchemaFields<TMvScheduleSettings>(t);
}

void CheckTask(const TMvSchedule& t, TChecker& checker) {
    // The task itself is checked against the schedule description, in the same way as the
    // scheduler component.
    RequireSettingsAs<TMvScheduleSettings>(t, checker);
}

} // namespace mv::ctl
