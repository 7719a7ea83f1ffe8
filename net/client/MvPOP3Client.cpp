/*
 * Fetches mail from external POP3 accounts and runs them together as a collector. Each
 * TMvPOP3Client job connects (with the TLS handshake first when implicit), opens and logs into the
 * mailbox, then RunSession chooses a path. With a state folder and UIDL, it keeps a UIDL store per
 * host and user, settles files a crash left behind, and fetches each new id through staged files,
 * marking it pending, then known. Otherwise it fetches and deletes every message by number.
 * TMvPOP3Collector owns the accounts, starts the enabled ones, and guards the running clients with
 * FRunningLock and the accounts with FAccountsLock.
 */
#include "net/client/MvPOP3Client.h"

#include "base/MvException.h"
#include "base/MvFolders.h"
#include "base/MvText.h"
#include "codec/MvMD5.h"
#include "log/MvLog.h"
#include "model/MvDomain.h"
#include "net/client/MvPOP3Delivery.h"
#include "net/client/MvPOP3Dialogue.h"
#include "platform/MvFiles.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>

namespace mv {

TMvPOP3Collector* POP3Collector = nullptr;

namespace {

constexpr int ReplyOk = 0;
constexpr int ReplyError = 1;
// A listing longer than this is not a mailbox's but a peer's fault.
constexpr size_t MaxListingLines = 500000;
constexpr time_t SecondsPerDay = 24 * 60 * 60;

// A decimal count; anything that is not a number counts as 0.
int32_t CountOf(const std::string& word) {
    int32_t count = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), count);
    // The whole word must parse without error. For example, "12" gives 12, while "12x", "" or a
    // value past int32_t give 0.
    return error == std::errc() && end == word.data() + word.size() ? count : 0;
}

} // namespace

std::string APOPTimestamp(const std::string& greeting) {
    // The timestamp runs from the first '<' to the last '>', brackets included: "+OK ready
    // <1.2@host>" gives "<1.2@host>". With no such pair, or with '>' before '<', it is empty.
    size_t open = greeting.find('<');
    size_t close = greeting.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return {};
    return greeting.substr(open, close - open + 1);
}

std::string APOPDigest(const std::string& timestamp, const std::string& password) {
    // The digest is MD5 over the timestamp followed by the password, in lower-case hex.
    return LowerAscii(MD5HexStr(timestamp + password));
}

// ---- one account ----

TMvPOP3Client::TMvPOP3Client() {
    LogSource = lsPOP3Client;
    ClientName = "POP3";
}

TMvPOP3Client::~TMvPOP3Client() {
    StopAndWait();
}

void TMvPOP3Client::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvExternalAccountSettings>(filer, *this);
}

TMvExternalAccountSettings TMvPOP3Client::Settings() const {
    TMvExternalAccountSettings settings;
    // Each base part is assigned from this client separately, so the result carries both the
    // common and the account-specific values.
    static_cast<TMvClientCommonSettings&>(settings) = *this;
    static_cast<TMvExternalAccountOptions&>(settings) = *this;
    return settings;
}

std::shared_ptr<TMvClientSettings> TMvPOP3Client::MakeSettings() const {
    auto settings = std::make_shared<TMvPOP3ClientSettings>(Settings());
    // The state folder comes only from the collector. Without a collector it stays empty, and
    // RunSession then falls back to RetrieveAll.
    if (Collector != nullptr)
        settings->StateFolder = Collector->StateFolder;
    return settings;
}

int TMvPOP3Client::GetReplyCode(const std::string& line) const {
    // Only a line starting with "+OK" counts as success; "-ERR" or anything else maps to
    // ReplyError.
    return line.starts_with("+OK") ? ReplyOk : ReplyError;
}

void TMvPOP3Client::BeforeJob() {
    // Registering the client lets the collector's IsRunning and DisconnectSession see this job
    // until AfterJob removes it.
    if (Collector != nullptr)
        Collector->AddRunning(this);
}

void TMvPOP3Client::AfterJob() {
    if (Collector != nullptr)
        Collector->RemoveRunning(this);
}

void TMvPOP3Client::DoConnected(TMvClientThread& thread) {
    TMvTCPClient::DoConnected(thread);
    if (Collector != nullptr)
        Collector->SessionEvents.Notify(MakeSessionEvent(TMvSessionChange::Connected, thread));
    std::string greeting;
    try {
        // With implicit TLS, the handshake happens before OpenMailbox reads the greeting.
        if (thread.Settings->TlsMode == ctmImplicit)
            thread.StartTls();
        greeting = OpenMailbox(thread, thread.SettingsAs<TMvPOP3ClientSettings>());
    } catch (const EMvUpgradeRefused& error) {
        // A refused or missing upgrade still gets a QUIT before shutdown; the TLS failure below
        // does not.
        SayGoodbye(thread);
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
        // Shutting the connection before returning makes the framework skip retrieval, as it does
        // after a refused login.
        thread.Connection()->Shutdown();
        return;
    } catch (const EMvTlsFailed& error) {
        // Nothing is fetched over a connection less safe than the settings ask.
        Log->AddFmt(llError, LogSource, '!', "Ошибка: %s", {error.what()}, thread.SessionId);
        thread.Connection()->Shutdown();
        return;
    }
    // A refused login is the provider's answer, not a fault of the program: the connection is
    // closed without an error line, and the framework then skips the retrieval.
    if (!LogIn(thread, greeting))
        thread.Connection()->Shutdown();
}

void TMvPOP3Client::DoDisconnected(TMvClientThread& thread) {
    TMvTCPClient::DoDisconnected(thread);
    if (Collector != nullptr)
        Collector->SessionEvents.Notify(MakeSessionEvent(TMvSessionChange::Disconnected, thread));
}

void TMvPOP3Client::SayGoodbye(TMvClientThread& thread) {
    // Nothing was fetched; how the server takes the goodbye does not matter.
    try {
        thread.SendLine("QUIT");
    } catch (const std::exception&) {
    }
}

bool TMvPOP3Client::LogIn(TMvClientThread& thread, const std::string& greeting) {
    const auto& settings = thread.SettingsAs<TMvPOP3ClientSettings>();
    try {
        switch (LogInToMailbox(thread, settings, greeting).Login) {
        case TMvPOP3Login::LoggedIn:
            return true;
        case TMvPOP3Login::PlainSkipped:
            Log->AddFmt(llEvent, LogSource, '*',
                        "Вход на сервер %s не выполнен: соединение не защищено, а пароль открытым "
                        "текстом не отправляется (включите APOP)",
                        {settings.Host}, thread.SessionId);
            // Only the skipped plain-text login is logged and gets a QUIT here. NoTimestamp and
            // Refused close with no line from this method.
            SayGoodbye(thread);
            return false;
        case TMvPOP3Login::NoTimestamp:
        case TMvPOP3Login::Refused:
            return false;
        }
        // Every listed case returns already; this covers a value outside them.
        return false;
    } catch (const EMvPeerTooLong&) {
        throw; // not a refusal: the job ends with its error line
    } catch (const EMvException&) {
        // Other protocol errors count as a refused login, so the caller shuts down without an
        // error line.
        return false;
    }
}

void TMvPOP3Client::RunSession(TMvClientThread& thread) {
    const auto& settings = thread.SettingsAs<TMvPOP3ClientSettings>();
    // Without a state folder there is no UIDL store, so every message is fetched and deleted.
    if (settings.StateFolder.empty())
        return RetrieveAll(thread);
    const std::string path =
        NormalizeFolder(settings.StateFolder) + UidlFileName(settings.Host, settings.UserName);
    // The lock lives until the function returns, so it covers loading, settling and every fetch of
    // this session.
    TMvUidlFileLock lock(path);
    TMvUidlStore store(path);
    // Leftovers of a crash are settled before listing, so a message staged last time is committed
    // or removed before its id is matched again.
    SettleAfterCrash(thread, store);
    std::vector<TMvListedUid> listed;
    if (ListUids(thread, listed))
        return RetrieveByUid(thread, store, listed);
    // exchange makes the missing-UIDL notice appear once per client object, not once per job.
    if (!FNoUidlLogged.exchange(true))
        Log->AddFmt(llEvent, LogSource, '*',
                    "Сервер %s не поддерживает UIDL: сообщения забираются и удаляются на сервере все",
                    {settings.Host}, thread.SessionId);
    RetrieveAll(thread);
}

void TMvPOP3Client::RetrieveAll(TMvClientThread& thread) {
    Command(thread, "STAT", {ReplyOk});
    std::string reply = ReplyLines.front();
    FetchToken(reply, true, " ", true); // "+OK"
    // For example, "+OK 3 1200" drops "+OK" and takes "3" as the count; an unparsable count gives
    // 0, and nothing is fetched.
    const int32_t count = CountOf(FetchToken(reply, true, " ", true));
    // An error in here ends the job without QUIT, so the server keeps the messages it was told to
    // delete in this session; they are fetched again next time.
    for (int32_t number = 1; number <= count && !thread.StopRequested(); ++number) {
        Command(thread, "RETR " + std::to_string(number), {ReplyOk});
        ReceiveMessage(thread, thread.SettingsAs<TMvPOP3ClientSettings>().DeliveryTarget);
        // Each message is deleted only after it has been received whole.
        Command(thread, "DELE " + std::to_string(number), {ReplyOk});
    }
    if (thread.StopRequested())
        return; // the connection is shut down already
    // Deletions take effect on the server only after this QUIT.
    Command(thread, "QUIT", {});
}

namespace {

void SaveOrThrow(TMvUidlStore& store) {
    int error = 0;
    if (!store.Save(error))
        throw EMvException(store.Path() + ": " + SystemErrorText(error));
}

bool DueForDeletion(const TMvPOP3ClientSettings& settings, const TMvUidEntry& entry, time_t now) {
    // With LeaveOnServer off, every known message is due for deletion. With it on, a message is
    // due only when DeleteAfterDays is positive and that many days have passed since FirstSeen; 7
    // days is 604800 s.
    return !settings.LeaveOnServer || (settings.DeleteAfterDays > 0 &&
                                       now - entry.FirstSeen >= settings.DeleteAfterDays * SecondsPerDay);
}

} // namespace

std::vector<TMvListedUid> ParseUidlListing(const std::vector<std::string>& lines) {
    std::vector<TMvListedUid> listed;
    // Each line is a copy because FetchToken consumes it. For example, "1 abc" gives number 1 and
    // uid "abc", while "0 x" or a line without a uid is skipped.
    for (std::string line : lines) {
        TMvListedUid item;
        item.Number = CountOf(FetchToken(line, true, " ", true));
        item.Uid = FetchToken(line, true, " ", true);
        if (item.Number > 0 && !item.Uid.empty())
            listed.push_back(std::move(item));
    }
    return listed;
}

void TMvPOP3Client::SettleAfterCrash(TMvClientThread& thread, TMvUidlStore& store) {
    const auto& settings = thread.SettingsAs<TMvPOP3ClientSettings>();
    std::string errorText;
    if (!store.Load(errorText))
        throw EMvException(errorText);
    // Older state files in the inbound folder are taken into the store, and unfinished ones are
    // removed; each action is logged.
    const TMvMigrateResult migrated =
        MigrateOldFiles(store, InboundStorage->Folder, settings.Host, settings.UserName);
    for (const std::string& path : migrated.TakenOver)
        Log->AddFmt(llEvent, LogSource, '@', "Список принятых сообщений %s перенесён в %s",
                    {path, store.Path()}, thread.SessionId);
    for (const std::string& path : migrated.RemovedOrphans)
        Log->AddFmt(llEvent, LogSource, '@', "Удалён незавершённый файл %s", {path}, thread.SessionId);
    // Staged pairs carrying this account's suffixes are then committed to the inbound queue or
    // removed as orphans.
    const TMvSettleResult settled =
        SettleStaged(store, InboundStorage->Folder, StagedSuffixes(settings.Host, settings.UserName));
    for (const std::string& name : settled.Committed)
        Log->AddFmt(llEvent, LogSource, '@', "Сообщение %s, принятое до сбоя, помещено во входящую очередь",
                    {name}, thread.SessionId);
    for (const std::string& path : settled.RemovedOrphans)
        Log->AddFmt(llEvent, LogSource, '@', "Удалён незавершённый файл %s", {path}, thread.SessionId);
    // One save after both passes makes their changes persist before any command is sent.
    SaveOrThrow(store);
}

std::vector<std::string> TMvPOP3Client::ReadListing(TMvClientThread& thread) {
    std::vector<std::string> lines;
    const bool logLines = thread.LogLines;
    thread.LogLines = false; // a listing of thousands of lines stays out of the dialogue log
    try {
        for (;;) {
            if (thread.StopRequested())
                throw EMvException("Прием списка прерван");
            std::string line = thread.ReadLine();
            // The limits are checked before the "." test, so a listing of exactly 500000 lines
            // fails on its terminating dot.
            if (thread.LastLineCut() || lines.size() >= MaxListingLines)
                throw EMvPeerTooLong("Слишком длинный ответ сервера");
            if (line == ".")
                break;
            // This undoes dot-stuffing: "..x" becomes ".x".
            if (line.starts_with("."))
                line.erase(0, 1);
            lines.push_back(std::move(line));
        }
    } catch (...) {
        // The caller's logging flag is restored on every exit path, including a rethrow.
        thread.LogLines = logLines;
        throw;
    }
    thread.LogLines = logLines;
    return lines;
}

bool TMvPOP3Client::ListUids(TMvClientThread& thread, std::vector<TMvListedUid>& listed) {
    // No reply code is demanded, so a "-ERR" answer to UIDL returns false instead of throwing.
    Command(thread, "UIDL", {});
    if (GetReplyCode(ReplyLines.front()) != ReplyOk)
        return false;
    listed = ParseUidlListing(ReadListing(thread));
    return true;
}

std::map<int32_t, int64_t> TMvPOP3Client::ListSizes(TMvClientThread& thread) {
    Command(thread, "LIST", {ReplyOk});
    std::map<int32_t, int64_t> sizes;
    for (std::string line : ReadListing(thread)) {
        const int32_t number = CountOf(FetchToken(line, true, " ", true));
        const std::string size = FetchToken(line, true, " ", true);
        int64_t value = 0;
        // A size that does not parse stays 0 and never exceeds the limit. If a number appears
        // twice, its last size wins.
        std::from_chars(size.data(), size.data() + size.size(), value);
        sizes[number] = value;
    }
    return sizes;
}

void TMvPOP3Client::RetrieveByUid(TMvClientThread& thread, TMvUidlStore& store,
                                  const std::vector<TMvListedUid>& listed) {
    const auto& settings = thread.SettingsAs<TMvPOP3ClientSettings>();
    // LIST is sent only when a size limit is set. Otherwise sizes stays empty, and no message
    // counts as too large.
    const std::map<int32_t, int64_t> sizes =
        settings.SizeLimitKB > 0 ? ListSizes(thread) : std::map<int32_t, int64_t>();
    std::set<std::string> present;
    for (const TMvListedUid& item : listed)
        present.insert(item.Uid);
    // The store is pruned against the ids listed now and saved before any fetch.
    store.Prune(present, std::time(nullptr));
    SaveOrThrow(store);
    // The limit is widened to int64_t before multiplying, so the product cannot overflow:
    // SizeLimitKB 2048 gives 2097152 bytes.
    const int64_t limit = int64_t{settings.SizeLimitKB} * 1024;
    for (const TMvListedUid& item : listed) {
        if (thread.StopRequested())
            return; // the connection is shut down already
        const std::string number = std::to_string(item.Number);
        const TMvUidEntry* entry = store.Find(item.Uid);
        // A known id is never fetched again; it is only deleted once DueForDeletion says so.
        if (entry != nullptr && entry->State == TMvUidState::Known) {
            if (DueForDeletion(settings, *entry, std::time(nullptr)))
                Command(thread, "DELE " + number, {ReplyOk});
            continue;
        }
        const auto size = sizes.find(item.Number);
        if (limit > 0 && size != sizes.end() && size->second > limit) {
            // The oversize notice is logged and stored once; after that, a TooLarge id is skipped
            // silently.
            if (entry == nullptr || entry->State != TMvUidState::TooLarge) {
                Log->AddFmt(llEvent, LogSource, '*',
                            "Сообщение %s размером %d байт больше %d Кб и оставлено на сервере",
                            {item.Uid, size->second, settings.SizeLimitKB}, thread.SessionId);
                store.MarkTooLarge(item.Uid, std::time(nullptr));
                SaveOrThrow(store);
            }
            continue;
        }
        FetchOne(thread, store, item);
        // When messages stay on the server, a fetched one is left there now and deleted as known
        // in a later session once it is due.
        if (!settings.LeaveOnServer)
            Command(thread, "DELE " + number, {ReplyOk});
    }
    // This QUIT makes the session's DELE commands take effect.
    Command(thread, "QUIT", {});
}

void TMvPOP3Client::FetchOne(TMvClientThread& thread, TMvUidlStore& store, const TMvListedUid& message) {
    const auto& settings = thread.SettingsAs<TMvPOP3ClientSettings>();
    const TMvTempSuffixes suffixes = StagedSuffixes(settings.Host, settings.UserName);
    const std::string folder = InboundStorage->Folder;
    const std::string name = Domain->NewMessageName();
    // The message is written under staged names first, so a partial download never appears in the
    // inbound queue.
    Command(thread, "RETR " + std::to_string(message.Number), {ReplyOk});
    TMvMessageWriter writer(folder, name, suffixes);
    if (!writer.Open())
        throw EMvException(folder + name + suffixes.Message + ": " + SystemErrorText(writer.LastError()));
    // The body goes straight into the writer, and the sender is kept for the log line after
    // commit.
    const std::string sender = ReceiveInto(thread, writer, settings.DeliveryTarget);
    if (!writer.Stage())
        throw EMvException(folder + name + suffixes.Message + ": " + SystemErrorText(writer.LastError()));
    // From here a crash is settled by the next job; a failed save leaves the staged files to it.
    store.MarkPending(message.Uid, name, std::time(nullptr));
    // The pending mark must reach disk before CommitStaged moves the files. Otherwise a crash
    // right after the move would leave a queued message whose id is unknown, and it would be
    // fetched again.
    SaveOrThrow(store);
    int error = 0;
    if (!CommitStaged(folder, name, suffixes, error)) {
        // The pair is back under its staged names, or was never moved: the id stays pending and
        // the next job commits it. Only a final name taken by another message cannot be retried.
        if (error != EEXIST)
            throw EMvException(folder + name + ".msg: " + SystemErrorText(error));
        // Not committed: the id must not stay pending, or the next job would take it as committed.
        store.Forget(message.Uid);
        int saveError = 0;
        // The staged files are removed only if the forgotten id was saved; otherwise they stay for
        // the next job.
        if (store.Save(saveError))
            RemoveStaged(folder, name, suffixes);
        throw EMvException(folder + name + ".msg: " + SystemErrorText(error));
    }
    LogReceived(thread, sender, settings.DeliveryTarget);
    // The id becomes known, and is saved, only once the message is in the inbound queue.
    store.MarkKnown(message.Uid);
    SaveOrThrow(store);
}

// ---- the collector's account ----

TMvPOP3CollectorItem::TMvPOP3CollectorItem() : FClient(std::make_unique<TMvPOP3Client>()) {}

void TMvPOP3CollectorItem::Describe(TMvFiler& filer) {
    // An account's persisted fields are exactly those of its client.
    FClient->Describe(filer);
}

// ---- the collector ----

TMvPOP3Collector::~TMvPOP3Collector() {
    // Stop comes before WaitIdle so that every job, retired ones included, has been asked to end
    // before any wait begins.
    Stop();
    WaitIdle();
}

void TMvPOP3Collector::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &ExternalAccounts);
}

void TMvPOP3Collector::LoadFromStream(TMvStream& stream) {
    std::lock_guard lock(FAccountsLock);
    // Busy accounts are set aside before the load, so Stop and WaitIdle still reach their jobs
    // whatever the load does to ExternalAccounts.
    RetireBusyAccounts();
    TMvComponent::LoadFromStream(stream);
}

void TMvPOP3Collector::RetireBusyAccounts() {
    // A job cannot start meanwhile (Start holds the same lock), so an idle account stays idle.
    std::erase_if(FRetiredAccounts, [](const auto& account) { return !account->Client().IsBusy(); });
    for (const auto& account : ExternalAccounts.All())
        if (account->Client().IsBusy())
            FRetiredAccounts.push_back(account);
}

void TMvPOP3Collector::SaveToStream(TMvStream& stream) {
    std::lock_guard lock(FAccountsLock);
    // Saving takes the same lock, so it never reads a collection in the middle of a load.
    TMvComponent::SaveToStream(stream);
}

std::vector<std::shared_ptr<TMvPOP3CollectorItem>> TMvPOP3Collector::Accounts() const {
    std::lock_guard lock(FAccountsLock);
    return ExternalAccounts.All();
}

std::vector<std::shared_ptr<TMvPOP3CollectorItem>> TMvPOP3Collector::AccountsAndRetired() const {
    std::lock_guard lock(FAccountsLock);
    auto accounts = ExternalAccounts.All();
    // Retired accounts are appended, so Stop and WaitIdle also cover jobs started before a reload.
    accounts.insert(accounts.end(), FRetiredAccounts.begin(), FRetiredAccounts.end());
    return accounts;
}

bool TMvPOP3Collector::IsRunning() const {
    std::lock_guard lock(FRunningLock);
    return !FRunningClients.empty();
}

std::vector<TMvPOP3Client*> TMvPOP3Collector::RunningClients() const {
    std::lock_guard lock(FRunningLock);
    return FRunningClients;
}

bool TMvPOP3Collector::DisconnectSession(const std::string& sessionId) {
    // Held so that no account's job ends and its client goes away meanwhile.
    std::lock_guard lock(FRunningLock);
    // any_of stops at the first client that owns the session id; the result is false when none
    // does.
    return std::any_of(FRunningClients.begin(), FRunningClients.end(),
                       [&](TMvPOP3Client* client) { return client->DisconnectSession(sessionId); });
}

bool TMvPOP3Collector::HasAccounts() const {
    const auto accounts = Accounts();
    // Only enabled accounts count. With none, Start does nothing, and a detail line is logged.
    bool any = std::any_of(accounts.begin(), accounts.end(),
                           [](const auto& account) { return account->Client().Enabled; });
    if (!any)
        Log->Add(llDetail, lsPOP3Client, ' ', "Список внешних почтовых ящиков пуст", NoPrefix);
    return any;
}

void TMvPOP3Collector::Start() {
    // IsRunning and HasAccounts take their own locks, and both are released before FAccountsLock
    // is taken.
    if (IsRunning() || !HasAccounts())
        return;
    std::lock_guard lock(FAccountsLock);
    for (const auto& account : ExternalAccounts.All()) {
        TMvPOP3Client& client = account->Client();
        // UseDialUp is copied to every account, enabled or not.
        client.UseDialUp = UseDialUp;
        // A running job reads Collector; it is the same collector anyway.
        if (!client.IsBusy())
            client.Collector = this;
        if (client.Enabled)
            client.Start();
    }
}

void TMvPOP3Collector::Stop() {
    // The accounts are a snapshot, so no collector lock is held while the clients stop.
    for (const auto& account : AccountsAndRetired())
        account->Client().Stop();
}

void TMvPOP3Collector::WaitIdle() {
    // Each job is awaited in turn, outside the collector's locks.
    for (const auto& account : AccountsAndRetired())
        account->Client().WaitIdle();
}

void TMvPOP3Collector::AddRunning(TMvPOP3Client* client) {
    std::lock_guard lock(FRunningLock);
    FRunningClients.push_back(client);
}

void TMvPOP3Collector::RemoveRunning(TMvPOP3Client* client) {
    std::lock_guard lock(FRunningLock);
    // std::erase removes every copy of the pointer, one being pushed per job started by
    // AddRunning.
    std::erase(FRunningClients, client);
}

} // namespace mv
