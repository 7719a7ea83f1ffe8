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
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace mv::ctl {

// ---- checks and texts ----

void TChecker::Require(bool ok, const std::string& message, bool askToFix) {
    if (ok)
        return;
    if (askToFix && FForce) {
        FErr << "mervanectl: warning: " << message << " (kept, as --force asks)\n";
        return;
    }
    throw ERefused(askToFix ? message + " Give --force to keep the value all the same." : message);
}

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
    for (TEditableField& field : fields)
        if (SameTextAscii(field.Name, name))
            return field;
    std::string known;
    for (const TEditableField& field : fields)
        known += (known.empty() ? "" : ", ") + field.Name;
    throw EUsage("unknown field \"" + name + "\" of " + owner + "; known: " + known);
}

namespace {

void RequireLength(const std::string& name, const std::string& value, size_t maxLength) {
    if (value.size() > maxLength)
        throw ERefused(name + ": at most " + std::to_string(maxLength) + " characters");
}

// The decimal value of a number field: digits only (the field takes no other key), 0 when it is
// empty or holds no number, as the editors read it.
int64_t Decimal(const std::string& text, size_t maxDigits, const std::string& name) {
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
    return {name, [&value] { return value; },
            [&value, name, maxLength](const std::string& text) {
                RequireLength(name, text, maxLength);
                value = text;
            }};
}

TEditableField Secret(const std::string& name, std::string& value, size_t maxLength) {
    TEditableField field = Text(name, value, maxLength);
    field.Show = [&value] { return value.empty() ? std::string() : std::string("********"); };
    field.Secret = true;
    return field;
}

TEditableField Bool(const std::string& name, bool& value) {
    return {name, [&value] { return YesNo(value); },
            [&value, name](const std::string& text) { value = ParseBool(text, name); }};
}

// A folder is stored with its trailing separator, added when the text lacks one.
TEditableField Folder(const std::string& name, std::string& value, size_t maxLength) {
    return {name, [&value] { return value; },
            [&value, name, maxLength](const std::string& text) {
                RequireLength(name, text, maxLength);
                value = text.empty() || text.back() == '/' || text.back() == '\\' ? text : text + "/";
            }};
}

TEditableField Number(const std::string& name, int32_t& value, size_t maxDigits) {
    return {name, [&value] { return std::to_string(value); },
            [&value, name, maxDigits](const std::string& text) {
                value = static_cast<int32_t>(Decimal(text, maxDigits, name));
            }};
}

TEditableField SmallNumber(const std::string& name, uint8_t& value, uint8_t max) {
    return {name, [&value] { return std::to_string(value); },
            [&value, name, max](const std::string& text) {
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
                std::string minutes = std::to_string(std::abs(value) / 60000);
                return value >= 0 ? minutes : "off (" + minutes + ")";
            },
            [&value, name](const std::string& text) {
                if (SameTextAscii(text, "off")) {
                    value = -std::abs(value);
                    return;
                }
                if (text.empty())
                    throw ERefused("Не указан тайм-аут.");
                value = static_cast<int32_t>(Decimal(text, 3, name) * 60000);
            }};
}

// "dd/mm/yyyy hh:mm" of a stored time, "<нет>" for 0.
std::string ShowTime(TMvDateTime value) {
    if (value == 0)
        return "<нет>";
    constexpr double SecondsPerDay = 86400.0;
    constexpr double DaysBefore1970 = 25569.0;
    auto seconds = static_cast<time_t>(std::llround((value - DaysBefore1970) * SecondsPerDay));
    std::tm tm{};
    gmtime_r(&seconds, &tm); // the stored value is already local wall-clock time
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min);
    return text;
}

TEditableField ReadOnly(const std::string& name, std::function<std::string()> show) {
    return {name, std::move(show), [name](const std::string&) { throw ERefused(name + " cannot be set"); }};
}

// A time-out stored in milliseconds, given in whole minutes as the editors show it ("000" is 0).
TEditableField Minutes(const TMvField& field, int32_t& value) {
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
                if (!IsFingerprintText(text))
                    throw ERefused(name + ": the SHA-256 fingerprint, 64 hex digits (colons allowed)");
                value = text;
            }};
}

// ---- fields from a settings description ----

// A whole number typed for a field: digits only, within the field's bounds.
TEditableField BoundedNumber(const TMvField& field, int32_t& value) {
    return {field.Name, [&value] { return std::to_string(value); },
            [&value, field](const std::string& text) {
                const int64_t number = Decimal(text, std::to_string(field.Max).size(), field.Name);
                if (text.empty() || number < field.Min || number > field.Max)
                    throw ERefused(RangeMessage(field));
                value = static_cast<int32_t>(number);
            }};
}

TEditableField EditableOf(const TMvField& field, bool& value) {
    return Bool(field.Name, value);
}

[[maybe_unused]] TEditableField EditableOf(const TMvField& field, uint8_t& value) {
    return SmallNumber(field.Name, value, static_cast<uint8_t>(field.Max));
}

TEditableField EditableOf(const TMvField& field, int32_t& value) {
    if (field.Form == TMvFieldForm::IdleTimeOut)
        return IdleTimeOut(field.Name, value);
    if (field.Form == TMvFieldForm::Minutes)
        return Minutes(field, value);
    return BoundedNumber(field, value);
}

TEditableField EditableOf(const TMvField& field, TMvClientTlsMode& value) {
    return ClientTlsMode(field, value);
}

TEditableField EditableOf(const TMvField& field, std::string& value) {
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
    Schema::VisitFields(object, [&fields](const TMvField& field, auto& value) {
        fields.push_back(EditableOf(field, value));
    });
    return fields;
}

// What the description's checks found, as the checker's refusals and questions, in their order.
template <class S>
void RequireSettings(const S& settings, TChecker& checker) {
    TMvSettingsCheck check;
    CheckSettings(settings, check);
    for (const TMvSettingProblem& problem : check.Problems)
        checker.Require(false, problem.Message, problem.Question);
}

// ---- components ----

TComponentFields DomainComponentFields() {
    auto fields = [] {
        TMvDomain& d = *Domain;
        TEditableField admin = Text("Administrator", d.Administrator, 64);
        // A drop-down list of the accounts: the stored name is the account's own spelling.
        admin.Set = [&d](const std::string& text) {
            auto account = AccountManager->FindAccount(text);
            d.Administrator = account ? account->MailboxName : std::string();
        };
        return TEditableFields{Text("Name", d.Name, 255),
                               admin,
                               Bool("AutoDisconnect", d.AutoDisconnect),
                               Folder("MailboxFolder", d.MailboxFolder, 255),
                               Folder("InboundFolder", d.InboundFolder, 255),
                               Folder("OutboundFolder", d.OutboundFolder, 255),
                               Folder("LogFolder", d.LogFolder, 255),
                               Bool("UseDialUp", d.UseDialUp),
                               Bool("DialNamed", d.DialNamed),
                               Text("ConnectionName", d.ConnectionName, 255),
                               Bool("UseAnyConnection", d.UseAnyConnection)};
    };
    auto check = [](TChecker& checker) {
        TMvDomain& d = *Domain;
        checker.Require(IsValidDomain(d.Name), "Некорректное имя домена.", true);
        checker.Require(!d.Administrator.empty() && AccountManager->FindAccount(d.Administrator),
                        "Не указан администратор.");
        // Like the editor, the check makes each folder, also when a later check fails.
        for (const std::string* folder :
             {&d.MailboxFolder, &d.InboundFolder, &d.OutboundFolder, &d.LogFolder})
            checker.Require(!folder->empty() && ForceFolder(NormalizeFolder(*folder)),
                            "Некорректное имя папки.");
        checker.Require(!(d.UseDialUp && d.DialNamed) || !d.ConnectionName.empty(), "Не указано соединение.");
    };
    return {"domain", fields, check};
}

TComponentFields LogComponentFields() {
    auto fields = [] {
        TMvLog& log = *Log;
        TEditableField level{"Level", [] { return std::to_string(Log->GetLevel()); },
                             [](const std::string& text) {
                                 uint8_t value = 0;
                                 TEditableField parse = SmallNumber("Level", value, 2);
                                 parse.Set(text);
                                 Log->SetLevel(value);
                             }};
        return TEditableFields{SmallNumber("Mode", log.Mode, 3), Text("FileName", log.FileName, 64),
                               Bool("LimitSize", log.LimitSize), Number("MaxSizeKB", log.MaxSizeKB, 6),
                               level};
    };
    auto check = [](TChecker& checker) {
        checker.Require(Log->Mode != 3 || !Log->FileName.empty(), "Не указано имя файла.");
        checker.Require(!Log->LimitSize || Log->MaxSizeKB > 0, "Количество должно быть > 0.");
    };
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
    auto fields = [] { return TEditableFields{Bool("UseRules", IPFilter->UseRules)}; };
    return {"ipfilter", fields, [](TChecker&) {}};
}

TComponentFields RouterComponentFields() {
    auto fields = [] {
        TMvRouter& r = *Router;
        return TEditableFields{Text("UnsortedRecipients", r.UnsortedRecipients, 1024),
                               Bool("BossCopy", r.BossCopy), Text("BossEmails", r.BossEmails, 1024)};
    };
    auto check = [](TChecker& checker) {
        checker.Require(!Router->BossCopy || !Router->BossEmails.empty(), "Не указаны получатели.");
    };
    return {"router", fields, check};
}

TComponentFields RelayComponentFields() {
    auto fields = [] { return SchemaFields<TMvRelaySettings>(*SMTPClient); };
    auto check = [](TChecker& checker) { RequireSettings(SMTPClient->Settings(), checker); };
    return {"relay", fields, check};
}

TComponentFields SchedulerComponentFields() {
    auto fields = [] { return TEditableFields{Bool("Enabled", Scheduler->Enabled)}; };
    return {"scheduler", fields, [](TChecker&) {}};
}

} // namespace

std::vector<TComponentFields> SettableComponents() {
    return {DomainComponentFields(),     LogComponentFields(),      SMTPServerComponentFields(),
            POP3ServerComponentFields(), RelayComponentFields(),    IPFilterComponentFields(),
            RouterComponentFields(),     SchedulerComponentFields()};
}

// ---- list items ----

TEditableFields AccountFields(TMvAccount& a) {
    TEditableField lastAccess = ReadOnly("LastAccess", [&a] { return ShowTime(a.LastAccess.load()); });
    return {Text("FullName", a.FullName, 64),
            Text("MailboxName", a.MailboxName, 64),
            Secret("Password", a.Password, 64),
            Text("Description", a.Description, 1024),
            Bool("POP3Allowed", a.POP3Allowed),
            Folder("Folder", a.Mailbox->Folder, 64),
            Text("ExternalAddress", a.ExternalAddress, 64),
            ReadOnly("Created", [&a] { return ShowTime(a.Created); }),
            ReadOnly("Modified", [&a] { return ShowTime(a.Modified); }),
            lastAccess};
}

void CheckAccount(const TMvAccount& a, const std::vector<const TMvAccount*>& others, TChecker& checker) {
    checker.Require(!a.FullName.empty(), "Не указано реальное имя.");
    checker.Require(!a.MailboxName.empty(), "Не указано имя почтового ящика.");
    checker.Require(IsValidLocalPart(a.MailboxName), "Некорректное имя почтового ящика.");
    for (const TMvAccount* other : others)
        checker.Require(other->MailboxName != a.MailboxName,
                        FormatText("Почтовый ящик %s уже существует.", {a.MailboxName}));
    checker.Require(!a.Password.empty(), "Не указан пароль.");
    const std::string& folder = a.Mailbox->Folder;
    checker.Require(!folder.empty(), "Не указана папка.");
    for (const TMvAccount* other : others)
        checker.Require(other->Mailbox->Folder != folder,
                        FormatText("Папка %s используется другим почтовым ящиком.", {folder}));
    checker.Require(ForceFolder(NormalizeFolder(folder)), "Некорректное имя папки.");
    checker.Require(a.ExternalAddress.empty() || IsValidMailPath("<" + a.ExternalAddress + ">"),
                    "Некорректный адрес e-mail.");
}

TEditableFields IPFilterRuleFields(TMvIPFilterItem& rule) {
    auto address = [](const std::string& name, uint32_t& value) {
        return TEditableField{name, [&value] { return IPAddrToStr(value); },
                              [&value](const std::string& text) {
                                  if (!StrToIPAddr(text, value))
                                      throw ERefused("Некорректный IP адрес.");
                              }};
    };
    return {address("From", rule.FromAddr), address("To", rule.ToAddr), Bool("Accept", rule.Accept),
            Bool("SMTP", rule.SMTP), Bool("POP3", rule.POP3)};
}

void CheckIPFilterRule(const TMvIPFilterItem& rule, TChecker& checker) {
    // The form keeps one protocol checked.
    checker.Require(rule.SMTP || rule.POP3, "a rule covers SMTP, POP3 or both");
}

TEditableFields SortingRuleFields(TMvRouterItem& rule) {
    TEditableField recipients{"Recipients", [&rule] { return WriteCommaText(rule.Recipients); },
                              [&rule](const std::string& text) { rule.Recipients = ReadCommaText(text); }};
    return {Text("Header", rule.Header, 64), Text("Text", rule.Text, 255), recipients,
            Bool("StopProcessing", rule.StopProcessing)};
}

void CheckSortingRule(const TMvRouterItem& rule, TChecker& checker) {
    checker.Require(!rule.Header.empty(), "Не указано поле заголовка.");
    checker.Require(!rule.Text.empty(), "Не указан текст.");
    checker.Require(!rule.Recipients.empty(), "Не указаны получатели.");
}

} // namespace mv::ctl

namespace mv::ctl {

TEditableFields ExternalAccountFields(TMvPOP3CollectorItem& item) {
    return SchemaFields<TMvExternalAccountSettings>(item.Client());
}

void CheckExternalAccount(const TMvPOP3CollectorItem& item, TChecker& checker) {
    RequireSettings(item.Client().Settings(), checker);
}

namespace {

const char* const DayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const RussianDayNames[7] = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};

// A time of day as the task form takes it ("hh:mm", seconds allowed), kept in milliseconds.
TEditableField TimeOfDay(const std::string& name, int32_t& value) {
    return {name, [&value] { return MsToTimeStr(value, value % 60000 != 0); },
            [&value](const std::string& text) {
                if (!IsValidTime(text))
                    throw ERefused(FormatText("Некорректное значение времени: %s.", {text}));
                value = TimeStrToMs(text);
            }};
}

TEditableField Days(std::array<bool, 7>& days) {
    return {"Days",
            [&days] {
                std::string text;
                for (size_t i = 0; i < days.size(); ++i)
                    if (days[i])
                        text += (text.empty() ? "" : ",") + std::string(DayNames[i]);
                return text;
            },
            [&days](const std::string& text) {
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

} // namespace

TEditableFields TaskFields(TMvSchedule& t) {
    return {Bool("Enabled", t.Enabled),
            Text("Name", t.Name, 255),
            Bool("Send", t.Send),
            Bool("Receive", t.Receive),
            TimeOfDay("TimeFrom", t.TimeFrom),
            TimeOfDay("TimeTo", t.TimeTo),
            TimeOfDay("Period", t.Period),
            Number("MsgCount", t.MsgCount, 6),
            Number("MsgSize", t.MsgSize, 6),
            TimeOfDay("MsgWait", t.MsgWait),
            Text("FlagFile", t.FlagFile, 255),
            Bool("DeleteFlagFile", t.DeleteFlagFile),
            Days(t.Days),
            Bool("OwnConnectSettings", t.OwnConnectSettings),
            Bool("UseRAS", t.UseRAS),
            Bool("UseRASConnection", t.UseRASConnection),
            Text("RASConnection", t.RASConnection, 255),
            Bool("UseAnyRASConnection", t.UseAnyRASConnection)};
}

// The form's checks on the stored fields: a task whose start equals its end runs once, the whole
// day (00:00 to 23:59:59) needs no window checks.
void CheckTask(const TMvSchedule& t, TChecker& checker) {
    constexpr int32_t EndOfDay = 86399000;
    const bool once = t.TimeFrom == t.TimeTo;
    const bool allDay = t.TimeFrom == 0 && t.TimeTo == EndOfDay;
    checker.Require(!t.Name.empty(), "Не указано имя.");
    if (!once) {
        if (!allDay)
            checker.Require(t.TimeFrom < t.TimeTo, "Время начала должно быть меньше времени окончания.");
        checker.Require(t.Period > 0, "Период должен быть > 0.");
        if (!allDay)
            checker.Require(t.TimeTo - t.TimeFrom >= t.Period,
                            "Период должен быть меньше интервала выполнения.");
    }
    checker.Require(std::find(t.Days.begin(), t.Days.end(), true) != t.Days.end(),
                    "Не указаны дни выполнения.");
    checker.Require(!(t.UseRAS && t.UseRASConnection) || !t.RASConnection.empty(), "Не указано соединение.");
}

} // namespace mv::ctl
