// The persisted settings of the IP filter and of its rules, described once (see base/MvSettings.h).
#pragma once

#include "base/MvSettings.h"

#include <cstdint>

namespace mv {

// One rule: an address range, both ends included, whose connections of the chosen protocols are
// accepted or refused. Addresses are host-order numbers, stored as their 32 bits.
struct TMvIPFilterRuleSettings {
    uint32_t FromAddr = 0;
    uint32_t ToAddr = 0;
    bool Accept = false;
    bool SMTP = false;
    bool POP3 = false;

    // What a rule the user adds starts with: accepting, for both protocols.
    void ApplyNewItemDefaults();

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(TMvField{.Id = 1, .Name = "From", .Form = TMvFieldForm::IPv4}, s.FromAddr);
        visit(TMvField{.Id = 2, .Name = "To", .Form = TMvFieldForm::IPv4}, s.ToAddr);
        visit(TMvField{.Id = 3, .Name = "Accept"}, s.Accept);
        visit(TMvField{.Id = 4, .Name = "SMTP"}, s.SMTP);
        visit(TMvField{.Id = 5, .Name = "POP3"}, s.POP3);
    }
    // A rule covers one protocol at least, and its range does not run backwards (it would match
    // nothing).
    static void CheckWhole(const TMvIPFilterRuleSettings& settings, TMvSettingsCheck& check);
};

// Either every connection passes, or the first rule that applies decides. The description names
// the rules of the object it is applied to: the component's or the window's list.
struct TMvIPFilterSettings {
    bool UseRules = false;

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(TMvField{.Id = 1, .Name = "Rules"}, s.Rules);
        visit(TMvField{.Id = 2, .Name = "UseRules"}, s.UseRules);
    }
};

} // namespace mv
