/*
 * Edits one dial-up entry: its phone numbers, dialling mode, retry settings, own credentials and
 * prefix. The first phone has a field of its own, and the rest sit in a list whose add, edit,
 * delete and move buttons act on the selected line. UpdateControls enables those buttons and shows
 * the credentials tab only while own credentials are checked. ItemToForm and FormToItem convert
 * between the form and a TMvVDialUpEntry. Checks validates a copy made by FormToItem against the
 * entry settings' rules.
 */
#include "gui/fDialUpEntry.h"

#include "gui/MvListForms.h"
#include "gui/MvVComponents.h"
#include "ui_fDialUpEntry.h"

#include <QListWidget>
#include <QTabWidget>

namespace mv {

namespace {
constexpr const char* PhoneCaption = "Соединение";
constexpr const char* PhonePrompt = "Введите номер телефона:";
} // namespace

TfrmDialUpEntry::TfrmDialUpEntry(QWidget* parent)
    : TMvVPropertyForm(parent, "s_dialup.htm"), ui(new Ui::TfrmDialUpEntry) {
    ui->setupUi(this);
    InitPropertyForm(ListImage(6));
    MakeNumberField(ui->edtTryCount, 3);
    MakeNumberField(ui->edtPause, 3);
    connect(ui->libItems, &QListWidget::itemSelectionChanged, this, [this] { UpdateControls(); });
    connect(ui->libItems, &QListWidget::itemDoubleClicked, this, &TfrmDialUpEntry::btnEditClick);
    connect(ui->btnAdd, &QPushButton::clicked, this, &TfrmDialUpEntry::btnAddClick);
    connect(ui->btnEdit, &QPushButton::clicked, this, &TfrmDialUpEntry::btnEditClick);
    connect(ui->btnDelete, &QPushButton::clicked, this, &TfrmDialUpEntry::btnDeleteClick);
    connect(ui->btnUp, &QPushButton::clicked, this, [this] { MovePhone(-1); });
    connect(ui->btnDown, &QPushButton::clicked, this, [this] { MovePhone(1); });
    // Toggling own credentials re-runs UpdateControls, which shows or hides the credentials tab.
    UpdateControlsOn({ui->chbUseOwnAuth});
    SetFirstControl(ui->libItems);
}

TfrmDialUpEntry::~TfrmDialUpEntry() = default;

void TfrmDialUpEntry::ItemToForm(const TMvVDialUpEntry& entry) {
    // Phones {"111","222","333"} put 111 in the main field and 222 and 333 in the list.
    ui->edtPhone->setText(entry.Phones.empty() ? QString() : ToQ(entry.Phones.front()));
    ui->libItems->clear();
    for (size_t index = 1; index < entry.Phones.size(); ++index)
        ui->libItems->addItem(ToQ(entry.Phones[index]));
    if (ui->libItems->count() > 0)
        ui->libItems->setCurrentRow(0);
    ui->rbtTone->setChecked(entry.ToneDialing);
    // Pulse has no stored value of its own; it is simply "not tone".
    ui->rbtPulse->setChecked(!entry.ToneDialing);
    ui->edtTryCount->setText(DecimalText(entry.TryCount));
    ui->edtPause->setText(DecimalText(entry.PauseSeconds));
    ui->chbUseOwnAuth->setChecked(entry.UseOwnAuth);
    ui->edtUserName->setText(ToQ(entry.UserName));
    // Without own credentials the entry keeps none: confirming stores them empty.
    ui->edtPassword->setText(entry.UseOwnAuth ? ToQ(entry.Password) : QString());
    ui->edtDomain->setText(entry.UseOwnAuth ? ToQ(entry.AuthDomain) : QString());
    ui->edtPrefix->setText(ToQ(entry.Prefix));
    Open(entry.Name);
}

void TfrmDialUpEntry::FormToItem(TMvVDialUpEntry& entry) {
    entry.Phones.clear();
    // No main number: the additional ones move up rather than behind an empty one.
    if (!ui->edtPhone->text().isEmpty())
        entry.Phones.push_back(FromQ(ui->edtPhone->text()));
    // The list order is the dialling order stored after the main number.
    for (int line = 0; line < ui->libItems->count(); ++line)
        entry.Phones.push_back(FromQ(ui->libItems->item(line)->text()));
    entry.ToneDialing = ui->rbtTone->isChecked();
    entry.TryCount = DecimalOf(ui->edtTryCount->text());
    entry.PauseSeconds = DecimalOf(ui->edtPause->text());
    entry.UseOwnAuth = ui->chbUseOwnAuth->isChecked();
    entry.UserName = FromQ(ui->edtUserName->text());
    entry.Password = FromQ(ui->edtPassword->text());
    entry.AuthDomain = FromQ(ui->edtDomain->text());
    entry.Prefix = FromQ(ui->edtPrefix->text());
}

void TfrmDialUpEntry::UpdateControls() {
    const int count = ui->libItems->count();
    // A current row counts only while it is selected; an unselected current item gives -1, which
    // keeps every list button off.
    const int line = ui->libItems->selectedItems().isEmpty() ? -1 : ui->libItems->currentRow();
    EnableControl(ui->btnEdit, line >= 0);
    EnableControl(ui->btnDelete, line >= 0);
    EnableControl(ui->btnUp, line > 0 && count > 1);
    EnableControl(ui->btnDown, line >= 0 && count >= 2 && line < count - 1);
    // The credentials tab is hidden, not disabled, while own credentials are off.
    ui->pgcProperties->setTabVisible(ui->pgcProperties->indexOf(ui->tabAuth), ui->chbUseOwnAuth->isChecked());
}

bool TfrmDialUpEntry::Checks() {
    TMvVDialUpEntry typed;
    FormToItem(typed);
    // Each field name is paired with its control, so that a reported problem can be tied to the
    // control that holds the field.
    return SettingsChecksFail<TMvDialUpEntrySettings>(typed, {{"Phones", ui->edtPhone},
                                                              {"ToneDialing", ui->rbtTone},
                                                              {"TryCount", ui->edtTryCount},
                                                              {"PauseSeconds", ui->edtPause},
                                                              {"UseOwnAuth", ui->chbUseOwnAuth},
                                                              {"UserName", ui->edtUserName},
                                                              {"Password", ui->edtPassword},
                                                              {"AuthDomain", ui->edtDomain},
                                                              {"Prefix", ui->edtPrefix}});
}

void TfrmDialUpEntry::btnAddClick() {
    std::string phone;
    // Cancelling the prompt or entering nothing adds nothing. A new number goes to the end of the
    // list and is selected.
    if (InputQuery(this, PhoneCaption, PhonePrompt, phone) && !phone.empty()) {
        ui->libItems->addItem(ToQ(phone));
        ui->libItems->setCurrentRow(ui->libItems->count() - 1);
    }
    UpdateControls();
}

void TfrmDialUpEntry::btnEditClick() {
    QListWidgetItem* line = ui->libItems->currentItem();
    // Buttons and double-clicks act only on a selected line; a current but unselected item is
    // ignored.
    if (line == nullptr || !line->isSelected())
        return;
    std::string phone = FromQ(line->text());
    // Clearing a number in the prompt leaves it unchanged; only the delete button removes it.
    if (InputQuery(this, PhoneCaption, PhonePrompt, phone) && !phone.empty())
        line->setText(ToQ(phone));
    UpdateControls();
}

void TfrmDialUpEntry::btnDeleteClick() {
    QListWidgetItem* line = ui->libItems->currentItem();
    if (line == nullptr || !line->isSelected())
        return;
    if (AskYesNo("Подтверждение", "Удалить номер " + FromQ(line->text()) + "?", TMvBoxIcon::Question)) {
        // Deleting a QListWidgetItem removes it from its list. The first line is then selected, so
        // the buttons keep a target.
        delete line;
        if (ui->libItems->count() > 0)
            ui->libItems->setCurrentRow(0);
    }
    UpdateControls();
}

void TfrmDialUpEntry::MovePhone(int step) {
    const int line = ui->libItems->currentRow();
    const int target = line + step;
    // Moves that would leave the list are ignored: moving the top line up gives target -1.
    if (line < 0 || target < 0 || target >= ui->libItems->count())
        return;
    QListWidgetItem* moved = ui->libItems->takeItem(line);
    ui->libItems->insertItem(target, moved);
    ui->libItems->setCurrentRow(target);
    UpdateControls();
}

void TMvVDialUpEntry::ItemToForm() {
    if (auto* form = dynamic_cast<TfrmDialUpEntry*>(Form); form != nullptr)
        form->ItemToForm(*this);
}

void TMvVDialUpEntry::FormToItem() {
    if (auto* form = dynamic_cast<TfrmDialUpEntry*>(Form); form != nullptr)
        form->FormToItem(*this);
}

} // namespace mv
