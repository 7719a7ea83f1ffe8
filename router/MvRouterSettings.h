// The persisted settings of the router and of its sorting rules, described once (see
// base/MvSettings.h).
#pragma once

#include "base/MvSettings.h"

#include <string>
#include <vector>

namespace mv {

// One sorting rule: a message without an envelope whose header field Header contains Text goes to
// Recipients (mailbox names or addresses); StopProcessing ends the sorting there.
struct TMvRouterRuleSettings {
    std::string Header;
    std::string Text;
    std::vector<std::string> Recipients;
    bool StopProcessing = false;

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(
            TMvField{.Id = 1, .Name = "Header", .Min = 1, .Max = 64, .Message = "Не указано поле заголовка."},
            s.Header);
        visit(TMvField{.Id = 2, .Name = "Text", .Min = 1, .Max = 255, .Message = "Не указан текст."}, s.Text);
        visit(TMvField{.Id = 3,
                       .Name = "Recipients",
                       .Form = TMvFieldForm::CommaList,
                       .Min = 1,
                       .Message = "Не указаны получатели."},
              s.Recipients);
        visit(TMvField{.Id = 4, .Name = "StopProcessing"}, s.StopProcessing);
    }
};

// Where sorted messages that no rule took go (UnsortedRecipients, comma-separated; empty: the
// postmaster), and whether every message is also copied to BossEmails. The description names the
// rules of the object it is applied to: the component's or the window's list.
struct TMvRouterSettings {
    std::string UnsortedRecipients;
    bool BossCopy = false;
    std::string BossEmails;

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(TMvField{.Id = 1, .Name = "Rules"}, s.Rules);
        visit(TMvField{.Id = 2, .Name = "UnsortedRecipients", .Max = 1024}, s.UnsortedRecipients);
        visit(TMvField{.Id = 3, .Name = "BossCopy"}, s.BossCopy);
        visit(TMvField{.Id = 4, .Name = "BossEmails", .Max = 1024}, s.BossEmails);
    }
    static void CheckWhole(const TMvRouterSettings& settings, TMvSettingsCheck& check) {
        check.Require(!settings.BossCopy || !settings.BossEmails.empty(), "BossEmails",
                      "Не указаны получатели.");
    }
};

} // namespace mv
