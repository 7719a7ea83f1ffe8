/*
 * Shows the IP filter's rules as a list, together with the choice between accepting every address
 * and applying the list. The TMvVIPFilter wrapper calls ObjectToForm, which sets the two radio
 * buttons and hands the rule collection to the inherited list editor through FillList before
 * opening the form. The editor draws each row through ItemToListItem, which forwards to the static
 * RenderRule. FormToObject writes back only the UseRules switch.
 */
#include "gui/fIPFilter.h"

#include "base/MvAddress.h"
#include "gui/MvVComponents.h"
#include "ui_fIPFilter.h"

#include <QStyle>

namespace mv {

TfrmIPFilter::TfrmIPFilter(QWidget* parent)
    : TMvListEditor(parent, "s_ipfilter.htm"), ui(new Ui::TfrmIPFilter) {
    ui->setupUi(this);
    InitPropertyForm(ListImage(2));
    InitListEditor(ui->livItems, ui->btnAdd, ui->btnEdit, ui->btnDelete, ui->btnUp, ui->btnDown);
    RestoreFocus = true;
    UpdateControlsOn({ui->rbtAcceptAll, ui->rbtUseList});
}

TfrmIPFilter::~TfrmIPFilter() = default;

void TfrmIPFilter::ObjectToForm(TMvVIPFilter& wrapper) {
    ui->rbtUseList->setChecked(wrapper.UseRules);
    ui->rbtAcceptAll->setChecked(!wrapper.UseRules);
    SetFirstControl(wrapper.UseRules ? ui->rbtUseList : ui->rbtAcceptAll);
    // The editor receives a new collection over wrapper.Rules and owns it through the unique_ptr.
    FillList(std::make_unique<TMvItemListOf<TMvVIPFilterItem>>(wrapper.Rules));
    Open(wrapper.Title);
}

void TfrmIPFilter::FormToObject(TMvVIPFilter& wrapper) {
    // Derived from the accept-all button, not the list button, so UseRules becomes true when
    // neither button is checked.
    wrapper.UseRules = !ui->rbtAcceptAll->isChecked();
}

void TfrmIPFilter::RenderRule(const TMvVIPFilterItem& rule, QTreeWidgetItem& row) {
    ClearRow(row);
    std::string range = IPAddrToStr(rule.FromAddr);
    if (rule.ToAddr != rule.FromAddr)
        range += "-" + IPAddrToStr(rule.ToAddr);
    // Both flags give the all-protocols label, one flag gives its name, and neither gives an empty
    // cell.
    const char* protocols = rule.SMTP && rule.POP3 ? "<все>" : rule.SMTP ? "SMTP" : rule.POP3 ? "POP3" : "";
    const int image = rule.Accept ? 0 : 1;
    row.setText(0, ToQ(range));
    row.setText(1, ToQ(protocols));
    // Index 0 marks an accepting rule and 1 a rejecting one, kept beside the standard icon set
    // below.
    row.setData(0, RowImageRole, image);
    const QStyle::StandardPixmap picture =
        rule.Accept ? QStyle::SP_DialogYesButton : QStyle::SP_DialogNoButton;
    // A row not yet placed in a tree has no style to ask, so it gets an empty icon.
    row.setIcon(0, row.treeWidget() != nullptr ? row.treeWidget()->style()->standardIcon(picture) : QIcon());
}

void TfrmIPFilter::ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) {
    RenderRule(static_cast<TMvVIPFilterItem&>(item), row);
}

std::string TfrmIPFilter::DeleteQuestion(TMvVCollectionItem&) {
    return "Удалить правило?";
}

bool TfrmIPFilter::ListEnabled() const {
    // The rule list can be edited only while the use-list button is checked.
    return ui->rbtUseList->isChecked();
}

// ---- the wrapper's side

void TMvVIPFilter::ObjectToForm() {
    // Form may be null or a different form type; the cast then yields null and nothing is copied.
    if (auto* form = dynamic_cast<TfrmIPFilter*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVIPFilter::FormToObject() {
    if (auto* form = dynamic_cast<TfrmIPFilter*>(Form); form != nullptr)
        form->FormToObject(*this);
}

} // namespace mv
