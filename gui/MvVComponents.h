// The wrappers of the ten configuration components and of the items of their lists. Each holds
// its own copy of every persisted field of its component, under the component's record ids and
// filer operations, so that a copy made through a record stream loses nothing: a record that a
// wrapper did not list would leave the component's value as it was. A field starts with the
// default of the component's constructor, so a wrapper read from a stream that lacks a record
// holds what the component would hold.
//
// Forms fill their controls from these public fields and read them back; the fields carry the
// names of the components' own fields (the domain's name is LocalDomain here). What a component
// does to a value on loading (clearing the dial-up choice where there is no dial-up, a log mode
// no version writes) is left to the component: the wrapper holds what the user chose.
#pragma once

#include "gui/MvVisual.h"
#include "net/client/MvClientSettings.h"
#include "net/server/MvServerSettings.h"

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

class TMvVDomain : public TMvVObject {
public:
    TMvVDomain(TMvDomain* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Defined beside the form (gui/f*.cpp); nothing without one.
    void ObjectToForm() override;
    void FormToObject() override;

    std::string LocalDomain = "office.local"; // record 1
    std::string Administrator = "postmaster";
    bool AutoDisconnect = false;
    std::string MailboxFolder = "Mail/Mailbox/";
    std::string InboundFolder = "Mail/Inbound/";
    std::string OutboundFolder = "Mail/Outbound/";
    std::string LogFolder = "Log/";
    bool UseDialUp = false;
    bool DialNamed = false;
    std::string ConnectionName;
    bool UseAnyConnection = true;
};

class TMvVLog : public TMvVObject {
public:
    TMvVLog(TMvLog* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Defined beside the form (gui/f*.cpp); nothing without one.
    void ObjectToForm() override;
    void FormToObject() override;

    uint8_t Mode = 3; // 0 no files, 1 a file per date, 2 a file per weekday, 3 one file of FileName
    std::string FileName = "MervaneMS.log";
    bool LimitSize = false;
    int32_t MaxSizeKB = 200;
    uint8_t Level = 2; // 0 errors, 1 events, 2 protocol detail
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

// The mailbox folder travels as a nested record set (record 1 of the mailbox).
class TMvVAccount : public TMvVCollectionItem {
public:
    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;

    std::string FullName;
    std::string MailboxName;
    std::string Password;
    std::string Description;
    bool POP3Allowed = true;
    double Created = 0;
    double Modified = 0;
    double LastAccess = 0;
    std::string Folder; // of the account's mailbox
    std::string ExternalAddress;
};

// Addresses are host-order numbers, stored as their 32 bits.
class TMvVIPFilterItem : public TMvVCollectionItem {
public:
    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;
    // What a rule the user adds starts with: accepting, for both protocols.
    void SetNewDefaults();

    uint32_t FromAddr = 0;
    uint32_t ToAddr = 0;
    bool Accept = false;
    bool SMTP = false;
    bool POP3 = false;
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

class TMvVRouterItem : public TMvVCollectionItem {
public:
    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;

    std::string Header;
    std::string Text;
    std::vector<std::string> Recipients;
    bool StopProcessing = false;
};

// Name (record 1) is the inherited field: the entry's name in the phone book.
class TMvVDialUpEntry : public TMvVCollectionItem {
public:
    void Describe(TMvFiler& filer) override;
    // Filled and read back by its item form.
    void ItemToForm() override;
    void FormToItem() override;

    std::vector<std::string> Phones;
    bool ToneDialing = true;
    int32_t TryCount = 10;
    int32_t PauseSeconds = 5;
    bool UseOwnAuth = false;
    std::string UserName;
    std::string Password;
    std::string AuthDomain;
    std::string Prefix;
};

// Enabled (record 1) and Name (record 2) are the inherited fields. Times are milliseconds since
// midnight; Days start on Monday.
class TMvVSchedule : public TMvVCollectionItem {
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

    bool Send = true;
    bool Receive = true;
    int32_t TimeFrom = 0;
    int32_t TimeTo = 86399000;
    int32_t Period = 60000;
    int32_t MsgCount = 0;
    int32_t MsgSize = 0;
    int32_t MsgWait = 0;
    std::string FlagFile;
    std::array<bool, 7> Days{true, true, true, true, true, true, true};
    bool OwnConnectSettings = false;
    bool UseRAS = false;
    bool UseRASConnection = false;
    std::string RASConnection;
    bool UseAnyRASConnection = true;
    bool DeleteFlagFile = true;
};

// ---- List objects

class TMvVAccountManager : public TMvVObject {
public:
    TMvVAccountManager(TMvAccountManager* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;

    TMvCollection<TMvVAccount> Accounts;
};

class TMvVIPFilter : public TMvVObject {
public:
    TMvVIPFilter(TMvIPFilter* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;
    void FormToObject() override;

    TMvCollection<TMvVIPFilterItem> Rules;
    bool UseRules = false;
};

class TMvVPOP3Client : public TMvVObject {
public:
    TMvVPOP3Client(TMvPOP3Collector* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;

    TMvCollection<TMvVPOP3ClientItem> ExternalAccounts;
};

class TMvVScheduler : public TMvVObject {
public:
    TMvVScheduler(TMvScheduler* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    // Through the task list form (gui/fScheduler.cpp).
    void ObjectToForm() override;
    void FormToObject() override;

    TMvCollection<TMvVSchedule> Tasks;
    bool Enabled = true;
};

class TMvVDialUp : public TMvVObject {
public:
    TMvVDialUp(TMvDialUp* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;

    TMvCollection<TMvVDialUpEntry> Entries;
};

class TMvVRouter : public TMvVObject {
public:
    TMvVRouter(TMvRouter* component, TMvVForm* form);
    void Describe(TMvFiler& filer) override;
    void ObjectToForm() override;
    void FormToObject() override;

    TMvCollection<TMvVRouterItem> Rules;
    std::string UnsortedRecipients;
    bool BossCopy = false;
    std::string BossEmails;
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
