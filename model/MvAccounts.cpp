/*
 * Keeps the account list behind a reader-writer lock and answers logins against it. Lookups,
 * counts and saves take the shared lock, while loads and additions take the exclusive one.
 * FindAccount hands back a shared pointer, so each login check compares after the lock is already
 * released, on an account its pointer keeps alive. The three checks all find the account first and
 * then compare through SameSecret: the plain password, the APOP digest of timestamp and password,
 * and the CRAM-MD5 digest of the challenge.
 */
#include "model/MvAccounts.h"

#include "base/MvText.h"
#include "codec/MvMD5.h"

#include <mutex>

namespace mv {

namespace {
TMvAccountManager& DefaultManager() {
    static TMvAccountManager manager;
    return manager;
}

// Compares without stopping at the first difference, so timing tells nothing about a password.
bool SameSecret(std::string_view a, std::string_view b) {
    // A length mismatch already marks a difference. The loop then runs over all of a, taking a
    // byte past b's end as zero. For example, "ab" against "abc" starts at 1 and stays false even
    // though both bytes match.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return difference == 0;
}
} // namespace

// Points at a function-local static, so the manager exists on first use whatever order globals are
// initialised in.
TMvAccountManager* AccountManager = &DefaultManager();

// Each account gets its own mailbox here, so the folder accessors have a mailbox to reach.
TMvAccount::TMvAccount() : Mailbox(std::make_unique<TMvMailbox>()) {}

void TMvAccount::Describe(TMvFiler& filer) {
    // The fields of TMvAccountSettings are described against the account itself; Folder goes
    // through MailboxFolderOf on the account, that is, into the mailbox.
    DescribeSettingsAs<TMvAccountSettings>(filer, *this);
}

TMvAccountSettings TMvAccount::Settings() const {
    TMvAccountSettings settings;
    // Copies the stored base part in one assignment; the last access and the folder live apart (an
    // atomic, the mailbox) and are read one by one.
    static_cast<TMvAccountData&>(settings) = *this;
    settings.LastAccess = LastAccess.load();
    settings.Folder = Mailbox->Folder;
    return settings;
}

void TMvAccount::SetSettings(const TMvAccountSettings& settings) {
    static_cast<TMvAccountData&>(*this) = settings;
    LastAccess.store(settings.LastAccess);
    Mailbox->Folder = settings.Folder;
}

// Scans in the order All() yields; of two names that fold to the same text, the earlier account
// wins.
std::shared_ptr<TMvAccount> TMvAccounts::FindByName(std::string_view name) const {
    for (const auto& account : All())
        if (SameTextLocale(account->MailboxName, name))
            return account;
    return nullptr;
}

void TMvAccountManager::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &Accounts);
}

void TMvAccountManager::LoadFromStream(TMvStream& stream) {
    // Exclusive: a load replaces the list, and no lookup may see it half built.
    std::unique_lock lock(FLock);
    TMvComponent::LoadFromStream(stream);
}

void TMvAccountManager::SaveToStream(TMvStream& stream) {
    std::shared_lock lock(FLock);
    TMvComponent::SaveToStream(stream);
}

std::shared_ptr<TMvAccount> TMvAccountManager::FindAccount(std::string_view name) const {
    std::shared_lock lock(FLock);
    return Accounts.FindByName(name);
}

size_t TMvAccountManager::AccountCount() const {
    std::shared_lock lock(FLock);
    return Accounts.Count();
}

TMvAccount& TMvAccountManager::AddAccount() {
    std::unique_lock lock(FLock);
    return Accounts.Add();
}

bool TMvAccountManager::CheckPassword(std::string_view name, std::string_view password) const {
    // FindAccount takes and drops the shared lock itself; the comparison runs on the held pointer.
    auto account = FindAccount(name);
    return account && SameSecret(account->Password, password);
}

bool TMvAccountManager::CheckAPOP(std::string_view name, std::string_view digest,
                                  std::string_view timestamp) const {
    auto account = FindAccount(name);
    if (!account)
        return false;
    // Expected digest is MD5 of the timestamp followed by the password, as hex. The client's
    // digest is upper-cased first, so the letter case of its hex does not matter.
    std::string expected = MD5HexStr(std::string(timestamp) + account->Password);
    return SameSecret(expected, UpperAscii(digest));
}

bool TMvAccountManager::CheckCRAMMD5(std::string_view name, std::string_view digest,
                                     std::string_view challenge) const {
    auto account = FindAccount(name);
    if (!account)
        return false;
    // CRAM-MD5: the HMAC-MD5 hex of the challenge with the password, compared the same way.
    return SameSecret(HMACMD5Hex(account->Password, challenge), UpperAscii(digest));
}

} // namespace mv
