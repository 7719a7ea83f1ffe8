/*
 * Lists the account manager's accounts and edits them through the shared list editor. ObjectToForm
 * gives the account form the collection to check uniqueness against, fills the rows and shows the
 * count. Every change to the list writes the wrapper's component and refreshes the statistics
 * view. Confirming an account stamps its creation or modification time, and deleting an account
 * first deletes its mailbox folder.
 */
#include "gui/fAccounts.h"

#include "base/MvFolders.h"
#include "gui/MvVComponents.h"
#include "gui/fAccount.h"
#include "platform/MvTime.h"
#include "ui_fAccounts.h"

#include <QPushButton>
#include <QStyle>

namespace mv {

namespace {
constexpr int FontPixels = 13;
}

TfrmAccounts::TfrmAccounts(QWidget* parent)
    : TMvListEditor(parent, "s_accounts.htm"), ui(new Ui::TfrmAccounts) {
    ui->setupUi(this);
    // Child widgets inherit this 13-pixel font, the list included.
    QFont small = font();
    small.setPixelSize(FontPixels);
    setFont(small);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    InitPropertyForm(ListImage(1), TMvButtons::CloseOnly);
    // CloseOnly leaves a single button, the cancel one, which is renamed here to "Закрыть".
    CancelButton()->setText(QStringLiteral("&Закрыть"));
    CancelButton()->setAccessibleName(QStringLiteral("Закрыть"));
    InitListEditor(ui->livItems, ui->btnAdd, ui->btnEdit, ui->btnDelete, nullptr, nullptr);
    SortedByCaption = true;
    SetFirstControl(ui->livItems);
}

TfrmAccounts::~TfrmAccounts() = default;

void TfrmAccounts::reject() {
    accept();
}

void TfrmAccounts::ObjectToForm(TMvVAccountManager& wrapper) {
    FWrapper = &wrapper;
    // When the item form is not an account form, no collection is handed over, and its uniqueness
    // check then sees no other accounts.
    if (auto* accountForm = dynamic_cast<TfrmAccount*>(ItemForm); accountForm != nullptr)
        accountForm->Accounts = &wrapper.Accounts;
    FillList(std::make_unique<TMvItemListOf<TMvVAccount>>(wrapper.Accounts));
    Open(wrapper.Title, "Редактор учетных записей");
    ShowCount();
}

void TfrmAccounts::RenderAccount(const TMvVAccount& account, QTreeWidgetItem& row) {
    ClearRow(row);
    row.setText(0, ToQ(account.MailboxName));
    row.setText(1, ToQ(account.FullName));
    row.setText(2, ToQ(account.Folder));
    row.setData(0, RowImageRole, 0);
    // A row not yet inside a tree has no style to take the icon from, so it gets an empty icon.
    row.setIcon(0, row.treeWidget() != nullptr
                       ? row.treeWidget()->style()->standardIcon(QStyle::SP_DirHomeIcon)
                       : QIcon());
    // Accounts with POP3 access switched off are shown greyed.
    SetRowGreyed(row, !account.POP3Allowed);
}

void TfrmAccounts::ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) {
    RenderAccount(static_cast<TMvVAccount&>(item), row);
}

std::string TfrmAccounts::DeleteQuestion(TMvVCollectionItem& item) {
    return "Удалить учетную запись '" + static_cast<TMvVAccount&>(item).MailboxName +
           "'?\r\nЕе почтовая папка будет удалена!";
}

void TfrmAccounts::ItemConfirmed(TMvVCollectionItem& item, bool isNew) {
    auto& account = static_cast<TMvVAccount&>(item);
    (isNew ? account.Created : account.Modified) = NowDateTime();
}

void TfrmAccounts::ItemDeleting(TMvVCollectionItem& item) {
    // What cannot be deleted stays on disk; the account goes all the same.
    const std::string& folder = static_cast<TMvVAccount&>(item).Folder;
    // An account with no folder deletes nothing on disk.
    if (!folder.empty())
        DeleteFolder(folder);
}

void TfrmAccounts::ListChanged() {
    ShowCount();
    if (FWrapper != nullptr)
        FWrapper->WriteComponent();
}

void TfrmAccounts::ShowCount() {
    // The count shows 0 until a wrapper is set.
    ui->lblCount->setText(QString::number(FWrapper != nullptr ? FWrapper->Accounts.Count() : 0));
    if (VStatistics != nullptr)
        VStatistics->Refresh();
}

void TMvVAccountManager::ObjectToForm() {
    if (auto* form = dynamic_cast<TfrmAccounts*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

} // namespace mv
