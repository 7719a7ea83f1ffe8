/*
 * Defines the window's wrapper globals and, for each wrapper, its title and its record
 * description. The settings wrappers and the list items hand Describe to the description of the
 * settings struct they are built of, so records, defaults and checks live in one place. The
 * account manager and POP3 client wrappers describe only their list, as record 1. New-item
 * defaults go through ApplyNewItemDefaults, and a scheduler task also gets the domain's connection
 * choice and the current task count.
 */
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

// All start null; the code here that reads another wrapper (VDomain, VScheduler) checks it for
// null first.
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

// ---- settings objects

TMvVDomain::TMvVDomain(TMvDomain* component, TMvVForm* form) : TMvVObject("Домен", component, form) {}

void TMvVDomain::Describe(TMvFiler& filer) {
    DescribeSettings<TMvDomainSettings>(filer, *this);
}

TMvVLog::TMvVLog(TMvLog* component, TMvVForm* form) : TMvVObject("Журнал", component, form) {}

// Like the other settings wrappers, the log wrapper's records are those of the struct it derives
// from, read and written on this wrapper's own fields.
void TMvVLog::Describe(TMvFiler& filer) {
    DescribeSettings<TMvLogSettings>(filer, *this);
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
    DescribeSettings<TMvAccountSettings>(filer, *this);
}

void TMvVIPFilterItem::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvIPFilterRuleSettings>(filer, *this);
}

void TMvVPOP3ClientItem::Describe(TMvFiler& filer) {
    DescribeSettings<TMvExternalAccountSettings>(filer, *this);
}

void TMvVPOP3ClientItem::SetNewDefaults() {
    ApplyNewItemDefaults(*this);
}

void TMvVRouterItem::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvRouterRuleSettings>(filer, *this);
}

void TMvVDialUpEntry::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvDialUpEntrySettings>(filer, *this);
}

TMvVSchedule::TMvVSchedule() {
    // A task starts enabled. With a domain set, UseConnectionOf copies that domain's current
    // connection choice, which SetNewDefaults may later replace.
    Enabled = true;
    if (Domain != nullptr)
        UseConnectionOf(Domain->GetConnection());
}

void TMvVSchedule::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvScheduleSettings>(filer, *this);
}

void TMvVSchedule::SetNewDefaults() {
    // The domain wrapper's copy holds the user's latest choice; without one the constructor's
    // (the live domain's) stays.
    TMvDomain::TConnection domain{UseRAS, UseRASConnection, RASConnection, UseAnyRASConnection};
    // Both lists are positional, so their order must match TMvDomain::TConnection: use dial-up,
    // dial a named connection, its name, any connection.
    if (VDomain != nullptr)
        domain = {VDomain->UseDialUp, VDomain->DialNamed, VDomain->ConnectionName, VDomain->UseAnyConnection};
    // The current task count is passed, or 0 without a scheduler wrapper; with three tasks listed,
    // ApplyNewItemDefaults receives 3.
    ApplyNewItemDefaults(*this, VScheduler != nullptr ? VScheduler->Tasks.Count() : 0, domain);
}

// ---- lists

TMvVAccountManager::TMvVAccountManager(TMvAccountManager* component, TMvVForm* form)
    : TMvVObject("Учетные записи", component, form) {}

void TMvVAccountManager::Describe(TMvFiler& filer) {
    // Only the accounts list is described, as record 1, because the manager wrapper carries no
    // settings struct of its own.
    filer.PropCollection(1, &Accounts);
}

TMvVIPFilter::TMvVIPFilter(TMvIPFilter* component, TMvVForm* form)
    : TMvVObject("IP фильтр", component, form) {}

void TMvVIPFilter::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvIPFilterSettings>(filer, *this);
}

TMvVPOP3Client::TMvVPOP3Client(TMvPOP3Collector* component, TMvVForm* form)
    : TMvVObject("POP3 клиент", component, form) {}

void TMvVPOP3Client::Describe(TMvFiler& filer) {
    // Likewise, only the external accounts list is described, as record 1.
    filer.PropCollection(1, &ExternalAccounts);
}

TMvVScheduler::TMvVScheduler(TMvScheduler* component, TMvVForm* form)
    : TMvVObject("Планировщик", component, form) {}

void TMvVScheduler::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvSchedulerSettings>(filer, *this);
}

TMvVDialUp::TMvVDialUp(TMvDialUp* component, TMvVForm* form)
    : TMvVObject("Удаленный доступ", component, form) {}

void TMvVDialUp::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvDialUpSettings>(filer, *this);
}

TMvVRouter::TMvVRouter(TMvRouter* component, TMvVForm* form) : TMvVObject("Сортировщик", component, form) {}

void TMvVRouter::Describe(TMvFiler& filer) {
    DescribeSettingsAs<TMvRouterSettings>(filer, *this);
}

} // namespace mv
