/*
 * Edits one sorting rule: a header name and text to match, a list of recipients and a stop flag.
 * Recipients are typed or picked in an editable combo box offering the live mailbox names, then
 * moved into a list widget by Add and out of it by Delete. UpdateControls enables each button only
 * when it has something to act on. FormToItem rebuilds the recipient vector from the list widget
 * in its shown order, and Checks validates a scratch copy, pointing recipient errors at the combo
 * box.
 */
#include "gui/fRouterItem.h"

#include "gui/MvListForms.h"
#include "gui/MvVComponents.h"
#include "gui/fPOP3ClientItem.h"
#include "ui_fRouterItem.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>

namespace mv {

namespace {
// Typing limits for the header combo and the recipient combo.
constexpr int MaxHeaderLength = 64;
constexpr int MaxRecipientLength = 255;
} // namespace

TfrmRouterItem::TfrmRouterItem(QWidget* parent)
    : TMvVPropertyForm(parent, "s_sorter.htm"), ui(new Ui::TfrmRouterItem) {
    ui->setupUi(this);
    InitPropertyForm(QIcon());
    ui->cobHeader->lineEdit()->setMaxLength(MaxHeaderLength);
    // NoInsert keeps Enter from adding typed text to the drop-down, so a recipient only reaches
    // the rule through Add.
    ui->cobHeader->setInsertPolicy(QComboBox::NoInsert);
    ui->cobRecipient->lineEdit()->setMaxLength(MaxRecipientLength);
    ui->cobRecipient->setInsertPolicy(QComboBox::NoInsert);
    // Typing enables or disables Add; selection changes do the same for Delete.
    connect(ui->cobRecipient, &QComboBox::editTextChanged, this, [this] { UpdateControls(); });
    connect(ui->libRecipients, &QListWidget::itemSelectionChanged, this, [this] { UpdateControls(); });
    connect(ui->btnAdd, &QPushButton::clicked, this, &TfrmRouterItem::btnAddClick);
    connect(ui->btnDelete, &QPushButton::clicked, this, &TfrmRouterItem::btnDeleteClick);
    SetFirstControl(ui->cobHeader);
}

TfrmRouterItem::~TfrmRouterItem() = default;

void TfrmRouterItem::ItemToForm(const TMvVRouterItem& rule) {
    // Set as edit text, so a header name not in the drop-down still shows.
    ui->cobHeader->setEditText(ToQ(rule.Header));
    ui->edtText->setText(ToQ(rule.Text));
    ui->libRecipients->clear();
    for (const std::string& recipient : rule.Recipients)
        ui->libRecipients->addItem(ToQ(recipient));
    // Refilled on each open so it follows the current account list; the edit text is then cleared
    // because adding items to an empty combo makes the first one current.
    ui->cobRecipient->clear();
    ui->cobRecipient->addItems(MailboxNames());
    ui->cobRecipient->setEditText({});
    ui->chbStop->setChecked(rule.StopProcessing);
    Open({}, "Правило сортировки");
}

void TfrmRouterItem::FormToItem(TMvVRouterItem& rule) {
    rule.Header = FromQ(ui->cobHeader->currentText());
    rule.Text = FromQ(ui->edtText->text());
    // Cleared first so the list replaces the old recipients instead of adding to them.
    rule.Recipients.clear();
    for (int line = 0; line < ui->libRecipients->count(); ++line)
        rule.Recipients.push_back(FromQ(ui->libRecipients->item(line)->text()));
    rule.StopProcessing = ui->chbStop->isChecked();
}

void TfrmRouterItem::UpdateControls() {
    EnableControl(ui->btnAdd, !ui->cobRecipient->currentText().isEmpty());
    EnableControl(ui->btnDelete, !ui->libRecipients->selectedItems().isEmpty());
}

// Recipient errors are mapped to the entry combo box; the list widget has no entry in the map.
bool TfrmRouterItem::Checks() {
    TMvVRouterItem typed;
    FormToItem(typed);
    return SettingsChecksFail<TMvRouterRuleSettings>(typed, {{"Header", ui->cobHeader},
                                                             {"Text", ui->edtText},
                                                             {"Recipients", ui->cobRecipient},
                                                             {"StopProcessing", ui->chbStop}});
}

// The text goes in as typed: a recipient may be a mailbox name or a whole address.
void TfrmRouterItem::btnAddClick() {
    const QString recipient = ui->cobRecipient->currentText();
    if (recipient.isEmpty())
        return;
    ui->libRecipients->addItem(recipient);
    // The new entry is selected and the combo emptied for the next one.
    ui->libRecipients->setCurrentRow(ui->libRecipients->count() - 1);
    ui->cobRecipient->setEditText({});
    UpdateControls();
}

// Only the first of the selected items is deleted; row 0 is then selected so Delete stays usable,
// and if the list is now empty, Delete is disabled.
void TfrmRouterItem::btnDeleteClick() {
    const QList<QListWidgetItem*> selected = ui->libRecipients->selectedItems();
    if (selected.isEmpty())
        return;
    // Deleting a QListWidgetItem also removes it from its list widget.
    delete selected.front();
    if (ui->libRecipients->count() > 0)
        ui->libRecipients->setCurrentRow(0);
    UpdateControls();
}

// Does nothing while Form is null or another form type.
void TMvVRouterItem::ItemToForm() {
    if (auto* form = dynamic_cast<TfrmRouterItem*>(Form); form != nullptr)
        form->ItemToForm(*this);
}

void TMvVRouterItem::FormToItem() {
    if (auto* form = dynamic_cast<TfrmRouterItem*>(Form); form != nullptr)
        form->FormToItem(*this);
}

} // namespace mv
