// The editable fields of mervanectl: each setting has a name (as the program's code spells it),
// a text form for showing, and a setter that parses and stores a value given on the command line.
// The checks of each editor run on the whole object after its fields were set, in the editor's
// order and with its messages.
#pragma once

#include "model/MvAccounts.h"
#include "net/client/MvPOP3Client.h"
#include "net/server/MvIPFilter.h"
#include "router/MvRouter.h"
#include "scheduler/MvScheduler.h"

#include <cstddef>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mv::ctl {

// A value refused by a check; nothing is written.
class ERefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line that cannot be understood.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs the checks. A check that asks to fix in the window (Yes fixes, No keeps the value) refuses
// here too, unless --force was given: then it only warns.
class TChecker {
public:
    TChecker(bool force, std::ostream& err) : FForce(force), FErr(err) {}
    void Require(bool ok, const std::string& message, bool askToFix = false);

private:
    bool FForce;
    std::ostream& FErr;
};

// One setting bound to the value it edits.
struct TEditableField {
    std::string Name;
    std::function<std::string()> Show;
    std::function<void(const std::string& value)> Set;
    // Passwords: shown masked, never taken from the command line.
    bool Secret = false;
};

// The fields of one object (a component or a list item), all bound to that object.
using TEditableFields = std::vector<TEditableField>;

// A component of the configuration that "set" can change: its name, its fields (bound anew on
// each call) and its editor's checks.
struct TComponentFields {
    std::string Name;
    std::function<TEditableFields()> Fields;
    std::function<void(TChecker&)> Check;
};

std::vector<TComponentFields> SettableComponents();

// Finds a field by name, letter case ignored; throws EUsage naming the known fields otherwise.
TEditableField& FindField(TEditableFields& fields, const std::string& name, const std::string& owner);

// Items of the lists, bound to one item.
TEditableFields AccountFields(TMvAccount& account);
TEditableFields IPFilterRuleFields(TMvIPFilterItem& rule);
TEditableFields SortingRuleFields(TMvRouterItem& rule);
TEditableFields ExternalAccountFields(TMvPOP3CollectorItem& account);
TEditableFields TaskFields(TMvSchedule& task);

// The checks of the item forms. Others are the rest of the list (for the uniqueness checks).
void CheckAccount(const TMvAccount& account, const std::vector<const TMvAccount*>& others, TChecker& checker);
void CheckIPFilterRule(const TMvIPFilterItem& rule, TChecker& checker);
void CheckSortingRule(const TMvRouterItem& rule, TChecker& checker);
void CheckExternalAccount(const TMvPOP3CollectorItem& account, TChecker& checker);
void CheckTask(const TMvSchedule& task, TChecker& checker);

// "Name=Value" pairs, value quoted when it needs to be; secrets masked.
std::string DescribeFields(const TEditableFields& fields);
// A value as shown: in double quotes when empty or holding blanks, quotes or "=".
std::string QuoteValue(const std::string& value);

} // namespace mv::ctl
