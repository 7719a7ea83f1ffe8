#include "net/client/MvPOP3Client.h"

#include "app/MvException.h"
#include "app/MvText.h"
#include "codec/MvMD5.h"
#include "log/MvLog.h"

#include <algorithm>
#include <charconv>

namespace mv {

TMvPOP3Collector* POP3Collector = nullptr;

namespace {

constexpr int ReplyOk = 0;
constexpr int ReplyError = 1;

// A decimal count; anything that is not a number counts as 0.
int32_t CountOf(const std::string& word) {
    int32_t count = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), count);
    return error == std::errc() && end == word.data() + word.size() ? count : 0;
}

} // namespace

std::string APOPTimestamp(const std::string& greeting) {
    size_t open = greeting.find('<');
    size_t close = greeting.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return {};
    return greeting.substr(open, close - open + 1);
}

std::string APOPDigest(const std::string& timestamp, const std::string& password) {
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
    filer.PropString(1, Host);
    filer.PropInteger(2, Port);
    filer.PropInteger(3, Timeout);
    filer.PropBoolean(4, Enabled);
    filer.PropString(5, UserName);
    filer.PropEncodedString(6, Password);
    filer.PropString(7, DeliveryTarget);
    filer.PropBoolean(8, UseAPOP);
    filer.PropByte(12, TlsMode);
    filer.PropString(13, TlsCAFile);
    filer.PropString(14, TlsFingerprint);
}

std::shared_ptr<TMvClientSettings> TMvPOP3Client::MakeSettings() const {
    auto settings = std::make_shared<TMvPOP3ClientSettings>();
    CopySettings(*settings);
    settings->DeliveryTarget = DeliveryTarget;
    settings->UseAPOP = UseAPOP;
    return settings;
}

int TMvPOP3Client::GetReplyCode(const std::string& line) const {
    return line.starts_with("+OK") ? ReplyOk : ReplyError;
}

void TMvPOP3Client::BeforeJob() {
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
        if (thread.Settings->TlsMode == ctmImplicit)
            thread.StartTls();
        greeting = ReadReply(thread);
        CheckReply(GetReplyCode(greeting), {ReplyOk});
        UpgradeToTls(thread);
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

std::vector<std::string> TMvPOP3Client::ReadCapabilities(TMvClientThread& thread) {
    thread.SendLine("CAPA");
    if (GetReplyCode(ReadReply(thread)) != ReplyOk)
        return {}; // a server from before CAPA offers no STLS
    std::vector<std::string> capabilities;
    size_t bytes = 0;
    for (std::string line = thread.ReadLine(); line != "."; line = thread.ReadLine()) {
        bytes += line.size();
        if (thread.LastLineCut() || capabilities.size() >= MaxReplyLines || bytes > MaxReplyBytes)
            throw EMvPeerTooLong("Слишком длинный ответ сервера");
        if (thread.StopRequested())
            throw EMvException("Прием прерван");
        capabilities.push_back(UpperAscii(FetchToken(line, true, " ", true)));
    }
    return capabilities;
}

void TMvPOP3Client::UpgradeToTls(TMvClientThread& thread) {
    const TMvClientTlsMode mode = thread.Settings->TlsMode;
    if (mode != ctmWhenOffered && mode != ctmRequired)
        return;
    const std::vector<std::string> capabilities = ReadCapabilities(thread);
    if (std::find(capabilities.begin(), capabilities.end(), "STLS") == capabilities.end()) {
        if (mode == ctmWhenOffered)
            return; // plain, as the settings allow when the server offers no TLS
        SayGoodbye(thread);
        throw EMvTlsFailed(FormatText("Сервер %s не предлагает STLS", {thread.Settings->Host}));
    }
    thread.SendLine("STLS");
    const std::string reply = ReadReply(thread);
    // Offered but refused: going on in the clear would let anyone in between strip TLS.
    if (GetReplyCode(reply) != ReplyOk) {
        SayGoodbye(thread);
        throw EMvTlsFailed(FormatText("Сервер %s отказал в STLS (%s)", {thread.Settings->Host, reply}));
    }
    thread.StartTls();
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
        if (settings.UseAPOP) {
            // Without a challenge there is nothing to prove the password with; a digest of the
            // password alone would hand the server a plain hash of it.
            std::string timestamp = APOPTimestamp(greeting);
            if (timestamp.empty())
                return false;
            Command(thread, "APOP " + settings.UserName + " " + APOPDigest(timestamp, settings.Password),
                    {ReplyOk});
        } else {
            Command(thread, "USER " + settings.UserName, {ReplyOk});
            Command(thread, "PASS " + settings.Password, {ReplyOk});
        }
        return true;
    } catch (const EMvPeerTooLong&) {
        throw; // not a refusal: the job ends with its error line
    } catch (const EMvException&) {
        return false;
    }
}

void TMvPOP3Client::RunSession(TMvClientThread& thread) {
    Command(thread, "STAT", {ReplyOk});
    std::string reply = ReplyLines.front();
    FetchToken(reply, true, " ", true); // "+OK"
    const int32_t count = CountOf(FetchToken(reply, true, " ", true));
    // An error in here ends the job without QUIT, so the server keeps the messages it was told to
    // delete in this session; they are fetched again next time.
    for (int32_t number = 1; number <= count && !thread.StopRequested(); ++number) {
        Command(thread, "RETR " + std::to_string(number), {ReplyOk});
        thread.ReceiveMessage(thread.SettingsAs<TMvPOP3ClientSettings>().DeliveryTarget);
        Command(thread, "DELE " + std::to_string(number), {ReplyOk});
    }
    if (thread.StopRequested())
        return; // the connection is shut down already
    Command(thread, "QUIT", {});
}

// ---- the collector's account ----

TMvPOP3CollectorItem::TMvPOP3CollectorItem() : FClient(std::make_unique<TMvPOP3Client>()) {}

void TMvPOP3CollectorItem::Describe(TMvFiler& filer) {
    FClient->Describe(filer);
}

// ---- the collector ----

TMvPOP3Collector::~TMvPOP3Collector() {
    Stop();
    WaitIdle();
}

void TMvPOP3Collector::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &ExternalAccounts);
}

void TMvPOP3Collector::LoadFromStream(TMvStream& stream) {
    std::lock_guard lock(FAccountsLock);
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
    TMvComponent::SaveToStream(stream);
}

std::vector<std::shared_ptr<TMvPOP3CollectorItem>> TMvPOP3Collector::Accounts() const {
    std::lock_guard lock(FAccountsLock);
    return ExternalAccounts.All();
}

std::vector<std::shared_ptr<TMvPOP3CollectorItem>> TMvPOP3Collector::AccountsAndRetired() const {
    std::lock_guard lock(FAccountsLock);
    auto accounts = ExternalAccounts.All();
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
    return std::any_of(FRunningClients.begin(), FRunningClients.end(),
                       [&](TMvPOP3Client* client) { return client->DisconnectSession(sessionId); });
}

bool TMvPOP3Collector::HasAccounts() const {
    const auto accounts = Accounts();
    bool any = std::any_of(accounts.begin(), accounts.end(),
                           [](const auto& account) { return account->Client().Enabled; });
    if (!any)
        Log->Add(llDetail, lsPOP3Client, ' ', "Список внешних почтовых ящиков пуст", NoPrefix);
    return any;
}

void TMvPOP3Collector::Start() {
    if (IsRunning() || !HasAccounts())
        return;
    std::lock_guard lock(FAccountsLock);
    for (const auto& account : ExternalAccounts.All()) {
        TMvPOP3Client& client = account->Client();
        client.UseDialUp = UseDialUp;
        // A running job reads Collector; it is the same collector anyway.
        if (!client.IsBusy())
            client.Collector = this;
        if (client.Enabled)
            client.Start();
    }
}

void TMvPOP3Collector::Stop() {
    for (const auto& account : AccountsAndRetired())
        account->Client().Stop();
}

void TMvPOP3Collector::WaitIdle() {
    for (const auto& account : AccountsAndRetired())
        account->Client().WaitIdle();
}

void TMvPOP3Collector::AddRunning(TMvPOP3Client* client) {
    std::lock_guard lock(FRunningLock);
    FRunningClients.push_back(client);
}

void TMvPOP3Collector::RemoveRunning(TMvPOP3Client* client) {
    std::lock_guard lock(FRunningLock);
    std::erase(FRunningClients, client);
}

} // namespace mv
