// The local users of the domain. Each account owns a mailbox; its mailbox name is the local part
// of the user's address, the login name and the router's delivery key.
//
// Server threads look accounts up while the main thread may replace the whole list (an edit
// applied, a reload): lookups take a shared lock and hand out shared pointers, so an account in
// use stays alive even after the list that held it was replaced.
#pragma once

#include "base/MvClasses.h"
#include "model/MvAccountSettings.h"
#include "platform/MvTime.h"
#include "store/MvMailStorage.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

namespace mv {

// The persisted records are TMvAccountSettings: the inherited ones, the last access and the
// mailbox's folder.
class TMvAccount : public TMvCollectionItem, public TMvAccountData {
public:
    TMvAccount();
    void Describe(TMvFiler& filer) override;
    // The persisted records as they now stand, as one struct, and back.
    TMvAccountSettings Settings() const;
    void SetSettings(const TMvAccountSettings& settings);

    std::atomic<TMvDateTime> LastAccess{0}; // written by POP3 session threads
    std::unique_ptr<TMvMailbox> Mailbox;
};

// Where the description finds an account's folder: in its mailbox.
inline std::string& MailboxFolderOf(TMvAccount& account) {
    return account.Mailbox->Folder;
}
inline const std::string& MailboxFolderOf(const TMvAccount& account) {
    return account.Mailbox->Folder;
}

class TMvAccounts : public TMvCollection<TMvAccount> {
public:
    // First account whose mailbox name equals name, letter case folded as the locale does
    // (ASCII and Cyrillic).
    std::shared_ptr<TMvAccount> FindByName(std::string_view name) const;
};

class TMvAccountManager : public TMvComponent {
public:
    void Describe(TMvFiler& filer) override;
    void LoadFromStream(TMvStream& stream) override;
    void SaveToStream(TMvStream& stream) override;

    std::shared_ptr<TMvAccount> FindAccount(std::string_view name) const;
    size_t AccountCount() const;
    // Adds an account under the exclusive lock; used for the first administrator account.
    TMvAccount& AddAccount();

    bool CheckPassword(std::string_view name, std::string_view password) const;
    bool CheckAPOP(std::string_view name, std::string_view digest, std::string_view timestamp) const;
    bool CheckCRAMMD5(std::string_view name, std::string_view digest, std::string_view challenge) const;

    // Direct access for the main thread (editors, start-up); workers use FindAccount.
    TMvAccounts Accounts;

private:
    mutable std::shared_mutex FLock;
};

extern TMvAccountManager* AccountManager;

} // namespace mv
