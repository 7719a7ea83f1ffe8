/*
 * Edits the router: its sorting rules in a list run by the shared list editor, plus three settings
 * of its own. ObjectToForm gives the list editor an item list over the router's Rules and fills
 * the three controls. FormToObject writes back only those three settings and does not touch the
 * rule list. RenderRule draws one rule as a four-column row and is static, so it needs no form
 * instance.
 */
#include "gui/fRouter.h"

#include "gui/MvVComponents.h"
#include "ui_fRouter.h"

namespace mv {

TfrmRouter::TfrmRouter(QWidget* parent) : TMvListEditor(parent, "s_sorter.htm"), ui(new Ui::TfrmRouter) {
    ui->setupUi(this);
    InitPropertyForm(ListImage(8));
    InitListEditor(ui->livItems, ui->btnAdd, ui->btnEdit, ui->btnDelete, ui->btnUp, ui->btnDown);
    RestoreFocus = true;
    SetFirstControl(ui->livItems);
    UpdateControlsOn({ui->chbBossCopy});
}

TfrmRouter::~TfrmRouter() = default;

void TfrmRouter::ObjectToForm(TMvVRouter& wrapper) {
    // FillList takes ownership of the item list, which wraps the router's Rules collection.
    FillList(std::make_unique<TMvItemListOf<TMvVRouterItem>>(wrapper.Rules));
    ui->chbBossCopy->setChecked(wrapper.BossCopy);
    ui->edtBossEmails->setText(ToQ(wrapper.BossEmails));
    ui->edtUnsortedRecipients->setText(ToQ(wrapper.UnsortedRecipients));
    Open(wrapper.Title);
}

void TfrmRouter::FormToObject(TMvVRouter& wrapper) {
    wrapper.BossCopy = ui->chbBossCopy->isChecked();
    wrapper.BossEmails = FromQ(ui->edtBossEmails->text());
    wrapper.UnsortedRecipients = FromQ(ui->edtUnsortedRecipients->text());
}

void TfrmRouter::UpdateControls() {
    // The base class updates the list buttons first; the boss addresses are then editable only
    // while the boss copy is checked.
    TMvListEditor::UpdateControls();
    EnableControl(ui->edtBossEmails, ui->chbBossCopy->isChecked());
}

// True on failure; only the three settings are checked here, on a scratch router built with two
// null arguments.
bool TfrmRouter::Checks() {
    TMvVRouter typed(nullptr, nullptr);
    FormToObject(typed);
    return SettingsChecksFail<TMvRouterSettings>(typed, {{"UnsortedRecipients", ui->edtUnsortedRecipients},
                                                         {"BossCopy", ui->chbBossCopy},
                                                         {"BossEmails", ui->edtBossEmails}});
}

// The row is cleared before it is filled; columns are header, text, comma-joined recipients and
// "Да" or "Нет" for the stop flag.
void TfrmRouter::RenderRule(const TMvVRouterItem& rule, QTreeWidgetItem& row) {
    ClearRow(row);
    row.setText(0, ToQ(rule.Header));
    row.setText(1, ToQ(rule.Text));
    row.setText(2, ToQ(CommaText(rule.Recipients)));
    row.setText(3, rule.StopProcessing ? QStringLiteral("Да") : QStringLiteral("Нет"));
    row.setData(0, RowImageRole, -1);
}

// The cast relies on the list holding only TMvVRouterItem rows, as the list given to FillList
// does.
void TfrmRouter::ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) {
    RenderRule(static_cast<TMvVRouterItem&>(item), row);
}

// Every rule gets the same question; the item is not looked at.
std::string TfrmRouter::DeleteQuestion(TMvVCollectionItem&) {
    return "Удалить правило?";
}

// Does nothing while Form is null or another form type.
void TMvVRouter::ObjectToForm() {
    if (auto* form = dynamic_cast<TfrmRouter*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVRouter::FormToObject() {
    if (auto* form = dynamic_cast<TfrmRouter*>(Form); form != nullptr)
        form->FormToObject(*this);
}

} // namespace mv
