/*
 * Builds new mailbox accounts and checks them three ways: each account's own fields, its name and
 * folder against other accounts, and whether its folder can be made. A new account's folder is the
 * given mailbox folder plus the mailbox name. Folders are compared after NormalizeFolder, so two
 * spellings of one folder clash.
 */
#include "model/MvAccountSettings.h"

#include "base/MvAddress.h"
#include "base/MvFolders.h"
#include "model/MvDomainSettings.h"

namespace mv {

TMvAccountSettings TMvAccountSettings::NewItem(const std::string& mailboxName,
                                               const std::string& domainMailboxFolder) {
    TMvAccountSettings account;
    account.MailboxName = mailboxName;
    account.Folder = NewMailboxFolder(domainMailboxFolder, mailboxName);
    return account;
}

// With an empty name the result is the normalized domain folder itself, with no mailbox part.
std::string TMvAccountSettings::NewMailboxFolder(const std::string& domainMailboxFolder,
                                                 const std::string& mailboxName) {
    const std::string domainFolder = NormalizeFolder(domainMailboxFolder);
    return mailboxName.empty() ? domainFolder : domainFolder + mailboxName + "/";
}

void TMvAccountSettings::CheckWhole(const TMvAccountSettings& s, TMvSettingsCheck& check) {
    check.Require(!s.FullName.empty(), "FullName", "Не указано реальное имя.");
    check.Require(!s.MailboxName.empty(), "MailboxName", "Не указано имя почтового ящика.");
    // Tested only when a name is given, so an empty name gets the missing-name message alone
    // rather than two.
    check.Require(s.MailboxName.empty() || IsValidLocalPart(s.MailboxName), "MailboxName",
                  "Некорректное имя почтового ящика.");
    check.Require(!s.Password.empty(), "Password", "Не указан пароль.");
    check.Require(!s.Folder.empty(), "Folder", "Не указана папка.");
    // The address is wrapped in angle brackets to be checked as a mail path; an empty one is
    // allowed.
    check.Require(s.ExternalAddress.empty() || IsValidMailPath("<" + s.ExternalAddress + ">"),
                  "ExternalAddress", "Некорректный адрес e-mail.");
}

void CheckAccountUnique(const TMvAccountSettings& account, const std::vector<TMvAccountSettings>& others,
                        TMvSettingsCheck& check) {
    // Letter case counts: "Bob" is another mailbox than "bob".
    bool nameTaken = false;
    // Compared as stored, so that "box" and "box/" are one folder.
    bool folderTaken = false;
    const std::string folder = NormalizeFolder(account.Folder);
    for (const TMvAccountSettings& other : others) {
        // Both flags go through every other account, so one pass reports a name clash and a folder
        // clash together.
        nameTaken = nameTaken || other.MailboxName == account.MailboxName;
        folderTaken = folderTaken || NormalizeFolder(other.Folder) == folder;
    }
    check.Require(!nameTaken, "MailboxName", "Почтовый ящик " + account.MailboxName + " уже существует.");
    check.Require(!folderTaken, "Folder",
                  "Папка " + account.Folder + " используется другим почтовым ящиком.");
}

void MakeAccountFolder(const TMvAccountSettings& account, TMvSettingsCheck& check) {
    if (!account.Folder.empty())
        RequireFolderMade(check, "Folder", account.Folder);
}

} // namespace mv
