/*
 * Gives new rules their defaults and checks each rule as a whole.
 */
#include "net/server/MvIPFilterSettings.h"

namespace mv {

void TMvIPFilterRuleSettings::ApplyNewItemDefaults() {
    Accept = true;
    SMTP = true;
    POP3 = true;
}

void TMvIPFilterRuleSettings::CheckWhole(const TMvIPFilterRuleSettings& s, TMvSettingsCheck& check) {
    check.Require(s.SMTP || s.POP3, "SMTP", "Не указан протокол.");
    // Equal ends pass, giving a range of one address.
    check.Require(s.FromAddr <= s.ToAddr, "To", "Конечный IP адрес меньше начального.");
}

} // namespace mv
