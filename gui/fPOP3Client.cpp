/*
 * Shows a POP3 collector's external accounts in a list editor. ObjectToForm fills the list from
 * the wrapper's ExternalAccounts and opens the form under the wrapper's title. Each row is drawn
 * by RenderAccount, which the list editor reaches through ItemToListItem, and deleting asks a
 * question that names the account's host.
 */
#include "gui/fPOP3Client.h"

#include "gui/MvVComponents.h"
#include "ui_fPOP3Client.h"

namespace mv {

namespace {
constexpr int ExternalAccountImage = 4;
}

TfrmPOP3Client::TfrmPOP3Client(QWidget* parent)
    : TMvListEditor(parent, "s_pop3clnt.htm"), ui(new Ui::TfrmPOP3Client) {
    ui->setupUi(this);
    InitPropertyForm(ListImage(ExternalAccountImage));
    InitListEditor(ui->livItems, ui->btnAdd, ui->btnEdit, ui->btnDelete, nullptr, nullptr);
    SetFirstControl(ui->livItems);
}

TfrmPOP3Client::~TfrmPOP3Client() = default;

void TfrmPOP3Client::ObjectToForm(TMvVPOP3Client& wrapper) {
    FillList(std::make_unique<TMvItemListOf<TMvVPOP3ClientItem>>(wrapper.ExternalAccounts));
    Open(wrapper.Title);
}

void TfrmPOP3Client::RenderAccount(const TMvVPOP3ClientItem& account, QTreeWidgetItem& row) {
    // Cleared first so nothing from a previous rendering stays in the row.
    ClearRow(row);
    row.setText(0, ToQ(account.Host));
    row.setText(1, ToQ(account.UserName));
    row.setText(2, ToQ(account.DeliveryTarget));
    row.setData(0, RowImageRole, ExternalAccountImage);
    row.setIcon(0, ListImage(ExternalAccountImage));
    SetRowGreyed(row, !account.Enabled);
}

void TfrmPOP3Client::ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) {
    RenderAccount(static_cast<TMvVPOP3ClientItem&>(item), row);
}

std::string TfrmPOP3Client::DeleteQuestion(TMvVCollectionItem& item) {
    return "Удалить учетную запись '" + static_cast<TMvVPOP3ClientItem&>(item).Host + "'?";
}

void TMvVPOP3Client::ObjectToForm() {
    // Does nothing when the wrapper's form is missing or of another type.
    if (auto* form = dynamic_cast<TfrmPOP3Client*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

} // namespace mv
