#include "gui/MvVComponents.h"

#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "net/client/MvPOP3Client.h"
#include "net/client/MvSMTPClient.h"
#include "net/server/MvIPFilter.h"
#include "net/server/MvPOP3Server.h"
#include "net/server/MvSMTPServer.h"
#include "router/MvRouter.h"
#include "scheduler/MvDialUp.h"
#include "scheduler/MvScheduler.h"

namespace mv {

TMvVDomain* VDomain = nullptr;
TMvVLog* VLog = nullptr;
TMvVAccountManager* VAccountManager = nullptr;
TMvVIPFilter* VIPFilter = nullptr;
TMvVSMTPServer* VSMTPServer = nullptr;
TMvVPOP3Server* VPOP3Server = nullptr;
TMvVSMTPClient* VSMTPClient = nullptr;
TMvVPOP3Client* VPOP3Client = nullptr;
TMvVScheduler* VScheduler = nullptr;
TMvVDialUp* VDialUp = nullptr;
TMvVRouter* VRouter = nullptr;

namespace {

// The account's mailbox is a nested component of one record; this stands in for it.
class TMailboxRecords : public TMvComponent {
public:
    explicit TMailboxRecords(std::string& folder) : FFolder(folder) {}
    void Describe(TMvFiler& filer) override { filer.PropString(1, FFolder); }

private:
    std::string& FFolder;
};

} // namespace

// ---- settings objects

TMvVDomain::TMvVDomain(TMvDomain* component, TMvVForm* form) : TMvVObject("Домен", component, form) {}

void TMvVDomain::Describe(TMvFiler& filer) {
    filer.PropString(1, LocalDomain);
    filer.PropString(2, Administrator);
    filer.PropBoolean(3, AutoDisconnect);
    filer.PropString(4, MailboxFolder);
    filer.PropString(5, InboundFolder);
    filer.PropString(6, OutboundFolder);
    filer.PropString(7, LogFolder);
    filer.PropBoolean(8, UseDialUp);
    filer.PropBoolean(9, DialNamed);
    filer.PropString(10, ConnectionName);
    filer.PropBoolean(11, UseAnyConnection);
}

TMvVLog::TMvVLog(TMvLog* component, TMvVForm* form) : TMvVObject("Журнал", component, form) {}

void TMvVLog::Describe(TMvFiler& filer) {
    filer.PropByte(1, Mode);
    filer.PropString(2, FileName);
    filer.PropBoolean(3, LimitSize);
    filer.PropInteger(4, MaxSizeKB);
    filer.PropByte(5, Level);
}

TMvVSMTPServer::TMvVSMTPServer(TMvSMTPServer* component, TMvVForm* form)
    : TMvVObject("SMTP сервер", component, form) {}

void TMvVSMTPServer::Describe(TMvFiler& filer) {
    DescribeSettings<TMvSMTPServerSettings>(filer, *this);
}

TMvVPOP3Server::TMvVPOP3Server(TMvPOP3Server* component, TMvVForm* form)
    : TMvVObject("POP3 сервер", component, form) {}

void TMvVPOP3Server::Describe(TMvFiler& filer) {
    DescribeSettings<TMvPOP3ServerSettings>(filer, *this);
}

TMvVSMTPClient::TMvVSMTPClient(TMvSMTPClient* component, TMvVForm* form)
    : TMvVObject("SMTP клиент", component, form) {}

void TMvVSMTPClient::Describe(TMvFiler& filer) {
    DescribeSettings<TMvRelaySettings>(filer, *this);
}

// ---- items

void TMvVAccount::Describe(TMvFiler& filer) {
    TMailboxRecords mailbox(Folder);
    filer.PropString(1, FullName);
    filer.PropString(2, MailboxName);
    filer.PropEncodedString(3, Password);
    filer.PropString(4, Description);
    filer.PropBoolean(5, POP3Allowed);
    filer.PropDateTime(6, Created);
    filer.PropDateTime(7, Modified);
    filer.PropDateTime(8, LastAccess);
    filer.PropComponent(9, &mailbox);
    filer.PropString(10, ExternalAddress);
}

void TMvVIPFilterItem::Describe(TMvFiler& filer) {
    int32_t from = static_cast<int32_t>(FromAddr);
    int32_t to = static_cast<int32_t>(ToAddr);
    filer.PropInteger(1, from);
    filer.PropInteger(2, to);
    filer.PropBoolean(3, Accept);
    filer.PropBoolean(4, SMTP);
    filer.PropBoolean(5, POP3);
    FromAddr = static_cast<uint32_t>(from);
    ToAddr = static_cast<uint32_t>(to);
}

void TMvVIPFilterItem::SetNewDefaults() {
    Accept = true;
    SMTP = true;
    POP3 = true;
}

void TMvVPOP3ClientItem::Describe(TMvFiler& filer) {
    DescribeSettings<TMvExternalAccountSettings>(filer, *this);
}

void TMvVPOP3ClientItem::SetNewDefaults() {
    ApplyNewItemDefaults(*this);
}

void TMvVRouterItem::Describe(TMvFiler& filer) {
    filer.PropString(1, Header);
    filer.PropString(2, Text);
    filer.PropStrings(3, &Recipients);
    filer.PropBoolean(4, StopProcessing);
}

void TMvVDialUpEntry::Describe(TMvFiler& filer) {
    filer.PropString(1, Name);
    filer.PropStrings(2, &Phones);
    filer.PropBoolean(3, ToneDialing);
    filer.PropInteger(4, TryCount);
    filer.PropInteger(5, PauseSeconds);
    filer.PropBoolean(6, UseOwnAuth);
    filer.PropString(7, UserName);
    filer.PropEncodedString(8, Password);
    filer.PropString(9, AuthDomain);
    filer.PropString(10, Prefix);
}

TMvVSchedule::TMvVSchedule() {
    Enabled = true;
    if (Domain != nullptr) {
        TMvDomain::TConnection domain = Domain->GetConnection();
        UseRAS = domain.UseDialUp;
        UseRASConnection = domain.DialNamed;
        RASConnection = domain.ConnectionName;
        UseAnyRASConnection = domain.UseAnyConnection;
    }
}

void TMvVSchedule::Describe(TMvFiler& filer) {
    filer.PropBoolean(1, Enabled);
    filer.PropString(2, Name);
    filer.PropBoolean(3, Send);
    filer.PropBoolean(4, Receive);
    filer.PropInteger(5, TimeFrom);
    filer.PropInteger(6, TimeTo);
    filer.PropInteger(7, Period);
    filer.PropInteger(8, MsgCount);
    filer.PropInteger(9, MsgSize);
    filer.PropInteger(10, MsgWait);
    filer.PropString(11, FlagFile);
    for (size_t day = 0; day < Days.size(); ++day)
        filer.PropBoolean(static_cast<uint8_t>(12 + day), Days[day]);
    filer.PropBoolean(19, OwnConnectSettings);
    filer.PropBoolean(20, UseRAS);
    filer.PropBoolean(21, UseRASConnection);
    filer.PropString(22, RASConnection);
    filer.PropBoolean(23, UseAnyRASConnection);
    filer.PropBoolean(24, DeleteFlagFile);
}

void TMvVSchedule::SetNewDefaults() {
    Name = "Задание " + std::to_string((VScheduler != nullptr ? VScheduler->Tasks.Count() : 0) + 1);
    if (VDomain != nullptr) {
        UseRAS = VDomain->UseDialUp;
        UseRASConnection = VDomain->DialNamed;
        RASConnection = VDomain->ConnectionName;
        UseAnyRASConnection = VDomain->UseAnyConnection;
    }
}

// ---- lists

TMvVAccountManager::TMvVAccountManager(TMvAccountManager* component, TMvVForm* form)
    : TMvVObject("Учетные записи", component, form) {}

void TMvVAccountManager::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &Accounts);
}

TMvVIPFilter::TMvVIPFilter(TMvIPFilter* component, TMvVForm* form)
    : TMvVObject("IP фильтр", component, form) {}

void TMvVIPFilter::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &Rules);
    filer.PropBoolean(2, UseRules);
}

TMvVPOP3Client::TMvVPOP3Client(TMvPOP3Collector* component, TMvVForm* form)
    : TMvVObject("POP3 клиент", component, form) {}

void TMvVPOP3Client::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &ExternalAccounts);
}

TMvVScheduler::TMvVScheduler(TMvScheduler* component, TMvVForm* form)
    : TMvVObject("Планировщик", component, form) {}

void TMvVScheduler::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &Tasks);
    filer.PropBoolean(2, Enabled);
}

TMvVDialUp::TMvVDialUp(TMvDialUp* component, TMvVForm* form)
    : TMvVObject("Удаленный доступ", component, form) {}

void TMvVDialUp::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &Entries);
}

TMvVRouter::TMvVRouter(TMvRouter* component, TMvVForm* form) : TMvVObject("Сортировщик", component, form) {}

void TMvVRouter::Describe(TMvFiler& filer) {
    filer.PropCollection(1, &Rules);
    filer.PropString(2, UnsortedRecipients);
    filer.PropBoolean(3, BossCopy);
    filer.PropString(4, BossEmails);
}

} // namespace mv
