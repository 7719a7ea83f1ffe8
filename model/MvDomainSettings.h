// The persisted settings of the local domain, described once (see base/MvSettings.h), and the
// checks of them that need the rest of the program: the administrator's account and the folders,
// which are made when the settings are confirmed.
#pragma once

#include "base/MvSettings.h"

#include <string>
#include <string_view>

namespace mv {

class TMvAccountManager;

namespace domain_fields {

inline constexpr int64_t MaxNameLength = 255;
inline constexpr int64_t MaxFolderLength = 255;

inline constexpr TMvField FolderField(uint8_t id, const char* name) {
    return {.Id = id, .Name = name, .Form = TMvFieldForm::Folder, .Max = MaxFolderLength};
}

} // namespace domain_fields

struct TMvDomainSettings {
    std::string Name = "office.local";
    // The mailbox name of the account that gets the program's notices.
    std::string Administrator = "postmaster";
    bool AutoDisconnect = false;
    // How the Internet is reached: the local network, or dial-up through the named entry
    // (DialNamed) or any that is up (UseAnyConnection).
    bool UseDialUp = false;
    bool DialNamed = false;
    std::string ConnectionName;
    bool UseAnyConnection = true;
    // Stored with their trailing separator.
    std::string MailboxFolder = "Mail/Mailbox/";
    std::string InboundFolder = "Mail/Inbound/";
    std::string OutboundFolder = "Mail/Outbound/";
    std::string LogFolder = "Log/";

    template <class Self, class Visit>
    static void VisitFields(Self& s, Visit&& visit) {
        using namespace domain_fields;
        visit(TMvField{.Id = 1, .Name = "Name", .Max = MaxNameLength}, s.Name);
        visit(TMvField{.Id = 2, .Name = "Administrator", .Max = 64}, s.Administrator);
        visit(TMvField{.Id = 3, .Name = "AutoDisconnect"}, s.AutoDisconnect);
        visit(FolderField(4, "MailboxFolder"), s.MailboxFolder);
        visit(FolderField(5, "InboundFolder"), s.InboundFolder);
        visit(FolderField(6, "OutboundFolder"), s.OutboundFolder);
        visit(FolderField(7, "LogFolder"), s.LogFolder);
        visit(TMvField{.Id = 8, .Name = "UseDialUp"}, s.UseDialUp);
        visit(TMvField{.Id = 9, .Name = "DialNamed"}, s.DialNamed);
        visit(TMvField{.Id = 10, .Name = "ConnectionName", .Max = MaxNameLength}, s.ConnectionName);
        visit(TMvField{.Id = 11, .Name = "UseAnyConnection"}, s.UseAnyConnection);
    }
    static void CheckWhole(const TMvDomainSettings& settings, TMvSettingsCheck& check);
};

// The administrator names an existing account.
void CheckAdministrator(const TMvDomainSettings& settings, const TMvAccountManager& accounts,
                        TMvSettingsCheck& check);
// Makes the four folders, each also when another cannot be made; one that is empty or cannot be
// made is refused.
void MakeDomainFolders(const TMvDomainSettings& settings, TMvSettingsCheck& check);
// Makes one folder given for field; refused when it is empty or cannot be made.
void RequireFolderMade(TMvSettingsCheck& check, std::string_view field, const std::string& folder);

} // namespace mv
