// The persisted records of an account, described once (see base/MvSettings.h), and the checks of
// an account that need the rest of the list: a mailbox name and a folder of its own, the folder
// made when the account is confirmed.
#pragma once

#include "base/MvSettings.h"
#include "platform/MvTime.h"

#include <string>
#include <vector>

namespace mv {

// What an account item holds as it is stored. The item keeps the last access and its mailbox's
// folder in its own way (the one written by sessions, the other owned by the mailbox).
struct TMvAccountData {
    std::string FullName;
    // The local part of the user's address, the login name and the router's delivery key.
    std::string MailboxName;
    std::string Password; // plain in memory: APOP and CRAM-MD5 need it
    std::string Description;
    bool POP3Allowed = true;
    TMvDateTime Created = 0;
    TMvDateTime Modified = 0;
    std::string ExternalAddress;
};

struct TMvAccountSettings : TMvAccountData {
    TMvDateTime LastAccess = 0;
    std::string Folder; // of the account's mailbox, with its trailing separator

    // What an account the user adds starts with: its mailbox in the domain's mailbox folder,
    // under its own name.
    static TMvAccountSettings NewItem(const std::string& mailboxName, const std::string& domainMailboxFolder);
    // That folder; the domain's mailbox folder itself while the name is empty.
    static std::string NewMailboxFolder(const std::string& domainMailboxFolder,
                                        const std::string& mailboxName);

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        visit(TMvField{.Id = 1, .Name = "FullName", .Max = 64}, s.FullName);
        visit(TMvField{.Id = 2, .Name = "MailboxName", .Max = 64}, s.MailboxName);
        visit(TMvField{.Id = 3, .Name = "Password", .Form = TMvFieldForm::Secret, .Max = 64}, s.Password);
        visit(TMvField{.Id = 4, .Name = "Description", .Max = 1024}, s.Description);
        visit(TMvField{.Id = 5, .Name = "POP3Allowed"}, s.POP3Allowed);
        visit(TMvField{.Id = 6, .Name = "Created", .Form = TMvFieldForm::Moment}, s.Created);
        visit(TMvField{.Id = 7, .Name = "Modified", .Form = TMvFieldForm::Moment}, s.Modified);
        visit(TMvField{.Id = 8, .Name = "LastAccess", .Form = TMvFieldForm::Moment}, s.LastAccess);
        // The mailbox's own record set, its folder the one record.
        visit(TMvField{.Id = 9, .Name = "Folder", .Form = TMvFieldForm::Folder, .Max = 64, .InnerId = 1},
              MailboxFolderOf(s));
        visit(TMvField{.Id = 10, .Name = "ExternalAddress", .Max = 64}, s.ExternalAddress);
    }
    static void CheckWhole(const TMvAccountSettings& settings, TMvSettingsCheck& check);
};

inline std::string& MailboxFolderOf(TMvAccountSettings& settings) {
    return settings.Folder;
}
inline const std::string& MailboxFolderOf(const TMvAccountSettings& settings) {
    return settings.Folder;
}

// Neither the mailbox name nor the folder (as stored) is another account's of others.
void CheckAccountUnique(const TMvAccountSettings& account, const std::vector<TMvAccountSettings>& others,
                        TMvSettingsCheck& check);
// Makes the account's folder (one that is not given is refused by the description).
void MakeAccountFolder(const TMvAccountSettings& account, TMvSettingsCheck& check);

} // namespace mv
