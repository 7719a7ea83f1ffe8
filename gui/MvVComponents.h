// The wrappers of the ten configuration components and of the items of their lists. Each is built
// of its component's settings struct, whose one description gives the records, their defaults
// and their checks (base/MvSettings.h); a wrapper adds only what the window needs: its title, its
// form and the copy it edits. A copy made through a record stream therefore loses nothing, and a
// wrapper read from a stream that lacks a record holds what the component would hold.
//
// Forms fill their controls from these fields and read them back. What a component does to a
// value on loading (clearing the dial-up choice where there is no dial-up, a log mode no version
// writes) is left to the component: the wrapper holds what the user chose.
#pragma once

#include "gui/MvVisual.h"
#include "log/MvLogSettings.h"
#include "model/MvAccountSettings.h"
#include "model/MvDomainSettings.h"
#include "net/client/MvClientSettings.h"
#include "net/server/MvIPFilterSettings.h"
#include "net/server/MvServerSettings.h"
#include "router/MvRouterSettings.h"
#include "scheduler/MvSchedulerSettings.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mv {

class TMvAccountManager;
class TMvDialUp;
class TMvDomain;
class TMvIPFilter;
class TMvLog;
class TMvPOP3Collector;
class TMvPOP3Server;
class TMvRouter;
class TMvScheduler;
class TMvSMTPClient;
class TMvSMTPServer;

// ---- Settings objects

class TMvVDomain : public TMvVObject, public TMvDomainSettings {
public:
    TMvVDomain(TMvDomain* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Defined beside the form (gui/f*.cpp); nothing without one.
    void ObjectToForm() override;
    void FormToObject() override;
};

class TMvVLog : public TMvVObject, public TMvLogSettings {
public:
    TMvVLog(TMvLog* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Defined beside the form (gui/f*.cpp); nothing without one.
    void ObjectToForm() override;
    void FormToObject() override;
};

class TMvVSMTPServer : public TMvVObject, public TMvSMTPServerSettings {
public:
    TMvVSMTPServer(TMvSMTPServer* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Defined beside the form (gui/f*.cpp); nothing without one.
    void ObjectToForm() override;
    void FormToObject() override;
};

class TMvVPOP3Server : public TMvVObject, public TMvPOP3ServerSettings {
public:
    TMvVPOP3Server(TMvPOP3Server* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Defined beside the form (gui/f*.cpp); nothing without one.
    void ObjectToForm() override;
    void FormToObject() override;
};

class TMvVSMTPClient : public TMvVObject, public TMvRelaySettings {
public:
    TMvVSMTPClient(TMvSMTPClient* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Defined beside the form (gui/f*.cpp); nothing without one.
    void ObjectToForm() override;
    void FormToObject() override;
};

// ---- Items of the lists. Name and Enabled are the inherited fields where an item has them.

class TMvVAccount : public TMvVCollectionItem, public TMvAccountSettings {
public:
    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;
};

class TMvVIPFilterItem : public TMvVCollectionItem, public TMvIPFilterRuleSettings {
public:
    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;
    void SetNewDefaults() { ApplyNewItemDefaults(); }
};

// One external mailbox; Enabled (record 4) is the settings' own, not the list item's.
class TMvVPOP3ClientItem : public TMvVCollectionItem, public TMvExternalAccountSettings {
public:
    using TMvExternalAccountSettings::Enabled;

    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;
    // What an account the user adds starts with (see TMvExternalAccountSettings).
    void SetNewDefaults();
};

class TMvVRouterItem : public TMvVCollectionItem, public TMvRouterRuleSettings {
public:
    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;
};

// Name (record 1) is the inherited field: the entry's name in the phone book.
class TMvVDialUpEntry : public TMvVCollectionItem, public TMvDialUpEntrySettings {
public:
    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;
};

// Enabled (record 1) and Name (record 2) are the inherited fields.
class TMvVSchedule : public TMvVCollectionItem, public TMvScheduleSettings {
public:
    // As a task of the scheduler: enabled, with the live domain's connection choice.
    TMvVSchedule();
    void Describe(TMvFiler& filer) override;
    // On a new wrapper, what a task the user adds starts with: "Задание N" after the last and the
    // connection choice of the domain wrapper's copy (of the live domain while there is none).
    void SetNewDefaults();
    // Through the task form (gui/fSchedule.cpp).
    void ItemToForm() override;
    void FormToItem() override;
};

// ---- List objects

class TMvVAccountManager : public TMvVObject {
public:
    TMvVAccountManager(TMvAccountManager* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;

    TMvCollection<TMvVAccount> Accounts;
};

class TMvVIPFilter : public TMvVObject, public TMvIPFilterSettings {
public:
    TMvVIPFilter(TMvIPFilter* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;
    void FormToObject() override;

    TMvCollection<TMvVIPFilterItem> Rules;
};

class TMvVPOP3Client : public TMvVObject {
public:
    TMvVPOP3Client(TMvPOP3Collector* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;

    TMvCollection<TMvVPOP3ClientItem> ExternalAccounts;
};

class TMvVScheduler : public TMvVObject, public TMvSchedulerSettings {
public:
    TMvVScheduler(TMvScheduler* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Through the task list form (gui/fScheduler.cpp).
    void ObjectToForm() override;
    void FormToObject() override;

    TMvCollection<TMvVSchedule> Tasks;
};

class TMvVDialUp : public TMvVObject, public TMvDialUpSettings {
public:
    TMvVDialUp(TMvDialUp* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;

    TMvCollection<TMvVDialUpEntry> Entries;
};

class TMvVRouter : public TMvVObject, public TMvRouterSettings {
public:
    TMvVRouter(TMvRouter* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;
    void FormToObject() override;

    TMvCollection<TMvVRouterItem> Rules;
};

// The window's wrappers; set by the main window while it lives, null otherwise.
extern TMvVDomain* VDomain;
extern TMvVLog* VLog;
extern TMvVAccountManager* VAccountManager;
extern TMvVIPFilter* VIPFilter;
extern TMvVSMTPServer* VSMTPServer;
extern TMvVPOP3Server* VPOP3Server;
extern TMvVSMTPClient* VSMTPClient;
extern TMvVPOP3Client* VPOP3Client;
extern TMvVScheduler* VScheduler;
extern TMvVDialUp* VDialUp;
extern TMvVRouter* VRouter;

} // namespace mv
