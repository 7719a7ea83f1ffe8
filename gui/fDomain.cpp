/*
 * Edits the domain settings: its name, administrator mailbox, folders and how the connection is
 * made. ObjectToForm fills the form and lists the account mailboxes and the dial-up entry names in
 * the two drop-down lists; FormToObject copies the values back. The TMvVDomain methods at the end
 * forward to this form. UpdateControls ties the dial-up controls to the connection choice. Checks
 * validates in order: field rules, then the administrator against the account manager, then folder
 * creation.
 */
#include "gui/fDomain.h"

#include "gui/MvVComponents.h"
#include "model/MvAccounts.h"
#include "scheduler/MvDialUp.h"
#include "ui_fDomain.h"

#include <QStyle>

#include <algorithm>

namespace mv {

namespace {

// Sorted, letter case ignored, as the list shows them.
QStringList MailboxNames() {
    QStringList names;
    if (AccountManager != nullptr)
        for (const auto& account : AccountManager->Accounts.All())
            names << ToQ(account->MailboxName);
    // The comparison ignores letter case and breaks ties by plain comparison, so the order is
    // fixed: "Admin" comes before "admin" because capital letters have the lower codes.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    return names;
}

QStringList DialUpEntryNames() {
    QStringList names;
    if (VDialUp != nullptr)
        for (const auto& entry : VDialUp->Entries.All())
            names << ToQ(entry->Name);
    return names;
}

// Fills a drop-down list and selects the item equal to value (letter case ignored), none when absent.
void FillList(QComboBox* list, const QStringList& items, const std::string& value) {
    list->clear();
    list->addItems(items);
    // MatchFixedString compares without regard to case. findText gives -1 for a missing value,
    // which leaves no item selected.
    list->setCurrentIndex(list->findText(ToQ(value), Qt::MatchFixedString));
}

} // namespace

TfrmDomain::TfrmDomain(QWidget* parent)
    : TMvVPropertyForm(parent, "s_domain.htm"), FUi(std::make_unique<Ui::TfrmDomain>()) {
    FUi->setupUi(this);
    InitPropertyForm(style()->standardIcon(QStyle::SP_DriveNetIcon));
    SetFirstControl(FUi->edtLocalDomain);
    UpdateControlsOn(
        {FUi->rbtUseLocalNet, FUi->rbtUseRAS, FUi->chbRASConnection, FUi->chbUseAnyRASConnection});
    ConnectBrowseButton(FUi->btnBrowseFolderMailbox, FUi->edtFolderMailbox);
    ConnectBrowseButton(FUi->btnBrowseFolderInbound, FUi->edtFolderInbound);
    ConnectBrowseButton(FUi->btnBrowseFolderOutbound, FUi->edtFolderOutbound);
    ConnectBrowseButton(FUi->btnBrowseFolderLog, FUi->edtFolderLog);
}

TfrmDomain::~TfrmDomain() = default;

void TfrmDomain::ObjectToForm(const TMvVDomain& domain) {
    // Worked out anew on each fill, before UpdateControls reads it.
    DialUpAvailable = DialUp != nullptr && DialUp->Available();
    FUi->edtLocalDomain->setText(ToQ(domain.Name));
    FillList(FUi->cobAdmin, MailboxNames(), domain.Administrator);
    FUi->chbAutoDisconnect->setChecked(domain.AutoDisconnect);
    FUi->edtFolderMailbox->setText(ToQ(domain.MailboxFolder));
    FUi->edtFolderInbound->setText(ToQ(domain.InboundFolder));
    FUi->edtFolderOutbound->setText(ToQ(domain.OutboundFolder));
    FUi->edtFolderLog->setText(ToQ(domain.LogFolder));
    FUi->rbtUseRAS->setChecked(domain.UseDialUp);
    FUi->rbtUseLocalNet->setChecked(!domain.UseDialUp);
    FUi->chbRASConnection->setChecked(domain.DialNamed);
    FillList(FUi->cobRASConnection, DialUpEntryNames(), domain.ConnectionName);
    // When no named connection is dialled, "any connection" shows checked whatever was stored.
    FUi->chbUseAnyRASConnection->setChecked(domain.UseAnyConnection || !domain.DialNamed);
    Open(domain.Title);
}

void TfrmDomain::FormToObject(TMvVDomain& domain) const {
    domain.Name = FromQ(FUi->edtLocalDomain->text());
    domain.Administrator = FromQ(FUi->cobAdmin->currentText());
    domain.AutoDisconnect = FUi->chbAutoDisconnect->isChecked();
    domain.MailboxFolder = FolderOfField(FUi->edtFolderMailbox);
    domain.InboundFolder = FolderOfField(FUi->edtFolderInbound);
    domain.OutboundFolder = FolderOfField(FUi->edtFolderOutbound);
    domain.LogFolder = FolderOfField(FUi->edtFolderLog);
    domain.UseDialUp = FUi->rbtUseRAS->isChecked();
    domain.DialNamed = FUi->chbRASConnection->isChecked();
    domain.ConnectionName = FromQ(FUi->cobRASConnection->currentText());
    domain.UseAnyConnection = FUi->chbUseAnyRASConnection->isChecked();
}

void TfrmDomain::UpdateControls() {
    const bool dialUp = FUi->rbtUseRAS->isChecked();
    // Without dial-up available, neither connection choice can be changed.
    EnableControl(FUi->rbtUseRAS, DialUpAvailable);
    EnableControl(FUi->rbtUseLocalNet, DialUpAvailable);
    // The named-connection box is enabled only while dial-up is chosen and "any connection" is
    // checked. The list and the "any" box are enabled only while dial-up is chosen and the named
    // box is checked.
    EnableControl(FUi->chbRASConnection, dialUp && FUi->chbUseAnyRASConnection->isChecked());
    EnableControl(FUi->cobRASConnection, dialUp && FUi->chbRASConnection->isChecked());
    EnableControl(FUi->chbUseAnyRASConnection, dialUp && FUi->chbRASConnection->isChecked());
}

TMvFieldControls TfrmDomain::FieldControls() const {
    return {{"Name", FUi->edtLocalDomain},
            {"Administrator", FUi->cobAdmin},
            {"MailboxFolder", FUi->edtFolderMailbox},
            {"InboundFolder", FUi->edtFolderInbound},
            {"OutboundFolder", FUi->edtFolderOutbound},
            {"LogFolder", FUi->edtFolderLog},
            {"ConnectionName", FUi->cobRASConnection}};
}

bool TfrmDomain::Checks() {
    // The checks fill a separate, unattached domain object, so the domain being edited does not
    // change while they run.
    TMvVDomain typed(nullptr, nullptr);
    FormToObject(typed);
    if (SettingsChecksFail<TMvDomainSettings>(typed, FieldControls()))
        return true;
    TMvSettingsCheck administrator;
    // Without an account manager, no administrator problem is reported.
    if (AccountManager != nullptr)
        CheckAdministrator(typed, *AccountManager, administrator);
    if (SettingsChecksFail(administrator.Problems, FieldControls()))
        return true;
    // Each folder is made, also when another one cannot be.
    TMvSettingsCheck folders;
    // Folders are made only after the field and administrator checks have passed.
    MakeDomainFolders(typed, folders);
    return SettingsChecksFail(folders.Problems, FieldControls());
}

void TMvVDomain::ObjectToForm() {
    // When Form is null or another form type, nothing is filled.
    if (auto* form = dynamic_cast<TfrmDomain*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVDomain::FormToObject() {
    if (auto* form = dynamic_cast<TfrmDomain*>(Form); form != nullptr)
        form->FormToObject(*this);
}

} // namespace mv
