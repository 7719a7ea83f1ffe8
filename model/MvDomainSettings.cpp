/*
 * Checks a domain's settings as a whole and makes its folders when the settings are confirmed.
 * CheckWhole looks only at the settings themselves, while CheckAdministrator consults the account
 * manager. MakeDomainFolders creates each folder on disk and reports a failure under that folder's
 * field name.
 */
#include "model/MvDomainSettings.h"

#include "base/MvAddress.h"
#include "base/MvFolders.h"
#include "model/MvAccounts.h"

namespace mv {

void TMvDomainSettings::CheckWhole(const TMvDomainSettings& s, TMvSettingsCheck& check) {
    // A name that is not a domain may still be what the office uses inside its own network.
    check.Ask(IsValidDomain(s.Name), "Name", "Некорректное имя домена.");
    // A connection name is needed only when dial-up goes through a named entry: UseDialUp and
    // DialNamed both true with an empty name fails, and any other combination passes.
    check.Require(!(s.UseDialUp && s.DialNamed) || !s.ConnectionName.empty(), "ConnectionName",
                  "Не указано соединение.");
}

void CheckAdministrator(const TMvDomainSettings& s, const TMvAccountManager& accounts,
                        TMvSettingsCheck& check) {
    // An empty name is refused before any lookup. Otherwise it must match an account as
    // FindAccount matches it, with letter case folded.
    check.Require(!s.Administrator.empty() && accounts.FindAccount(s.Administrator) != nullptr,
                  "Administrator", "Не указан администратор.");
}

void RequireFolderMade(TMvSettingsCheck& check, std::string_view field, const std::string& folder) {
    // An empty folder is refused without ForceFolder being called; the normalised form is what
    // gets made.
    check.Require(!folder.empty() && ForceFolder(NormalizeFolder(folder)), field, "Некорректное имя папки.");
}

void MakeDomainFolders(const TMvDomainSettings& s, TMvSettingsCheck& check) {
    RequireFolderMade(check, "MailboxFolder", s.MailboxFolder);
    RequireFolderMade(check, "InboundFolder", s.InboundFolder);
    RequireFolderMade(check, "OutboundFolder", s.OutboundFolder);
    RequireFolderMade(check, "LogFolder", s.LogFolder);
}

} // namespace mv
