/*
 * Shows a TMvVDialUp's entries in a list that has only an edit button, since null is passed for
 * the add and delete buttons. Each row shows the entry name, its phones joined by CommaText, and
 * the dial-up image. TMvVDialUp::ObjectToForm forwards to this form when it is its Form.
 */
#include "gui/fDialUp.h"

#include "gui/MvVComponents.h"
#include "ui_fDialUp.h"

namespace mv {

namespace {
constexpr int DialUpEntryImage = 6;
}

TfrmDialUp::TfrmDialUp(QWidget* parent) : TMvListEditor(parent, "s_dialup.htm"), ui(new Ui::TfrmDialUp) {
    ui->setupUi(this);
    InitPropertyForm(ListImage(DialUpEntryImage));
    InitListEditor(ui->livItems, nullptr, ui->btnEdit, nullptr, nullptr, nullptr);
    SetFirstControl(ui->livItems);
}

TfrmDialUp::~TfrmDialUp() = default;

void TfrmDialUp::ObjectToForm(TMvVDialUp& wrapper) {
    FillList(std::make_unique<TMvItemListOf<TMvVDialUpEntry>>(wrapper.Entries));
    Open(wrapper.Title);
}

void TfrmDialUp::RenderEntry(const TMvVDialUpEntry& entry, QTreeWidgetItem& row) {
    ClearRow(row);
    row.setText(0, ToQ(entry.Name));
    row.setText(1, ToQ(CommaText(entry.Phones)));
    // The image index is stored in the row's data as well as shown as its icon.
    row.setData(0, RowImageRole, DialUpEntryImage);
    row.setIcon(0, ListImage(DialUpEntryImage));
}

void TfrmDialUp::ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) {
    RenderEntry(static_cast<TMvVDialUpEntry&>(item), row);
}

void TMvVDialUp::ObjectToForm() {
    // When Form is null or another form type, nothing is filled.
    if (auto* form = dynamic_cast<TfrmDialUp*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

} // namespace mv
