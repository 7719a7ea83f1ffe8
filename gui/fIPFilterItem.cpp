/*
 * Edits one IP filter rule: a first address, an optional last address, accept or reject, and the
 * SMTP and POP3 flags. The TMvVIPFilterItem wrapper calls ItemToForm, which fills the controls and
 * opens the form, and later calls FormToItem to read them back. Checks first validates the address
 * texts. It then builds a temporary rule with FormToItem and runs the settings description's
 * checks on it, mapping each field name to its control.
 */
#include "gui/fIPFilterItem.h"

#include "base/MvAddress.h"
#include "gui/MvListForms.h"
#include "gui/MvVComponents.h"
#include "ui_fIPFilterItem.h"

namespace mv {

namespace {

constexpr const char* BadAddressMessage = "Некорректный IP адрес.";

// True when StrToIPAddr accepts the text; the parsed value is thrown away.
bool IsAddressText(const QLineEdit* field) {
    uint32_t address = 0;
    return StrToIPAddr(FromQ(field->text()), address);
}

// The success flag is ignored here; within Checks, this runs only after IsAddressText has passed
// for the fields in use.
uint32_t AddressOf(const QLineEdit* field) {
    uint32_t address = 0;
    StrToIPAddr(FromQ(field->text()), address);
    return address;
}

} // namespace

TfrmIPFilterItem::TfrmIPFilterItem(QWidget* parent)
    : TMvVPropertyForm(parent, "s_ipfilter.htm"), ui(new Ui::TfrmIPFilterItem) {
    ui->setupUi(this);
    InitPropertyForm(QIcon());
    SetFirstControl(ui->edtFromIP);
    UpdateControlsOn({ui->chbToIP, ui->chbSMTP, ui->chbPOP3});
}

TfrmIPFilterItem::~TfrmIPFilterItem() = default;

void TfrmIPFilterItem::ItemToForm(const TMvVIPFilterItem& rule) {
    ui->edtFromIP->setText(ToQ(IPAddrToStr(rule.FromAddr)));
    // A rule counts as a range only when its ends differ; otherwise the To field shows the From
    // address, so checking the box starts from an address that parses.
    const bool range = rule.ToAddr != rule.FromAddr;
    ui->chbToIP->setChecked(range);
    ui->edtToIP->setText(ToQ(IPAddrToStr(range ? rule.ToAddr : rule.FromAddr)));
    ui->rbtAccept->setChecked(rule.Accept);
    ui->rbtReject->setChecked(!rule.Accept);
    ui->chbSMTP->setChecked(rule.SMTP);
    ui->chbPOP3->setChecked(rule.POP3);
    Open({}, "Правило IP фильтра");
}

void TfrmIPFilterItem::FormToItem(TMvVIPFilterItem& rule) {
    rule.FromAddr = AddressOf(ui->edtFromIP);
    // With the box cleared, the rule collapses to one address: To equals From.
    rule.ToAddr = ui->chbToIP->isChecked() ? AddressOf(ui->edtToIP) : rule.FromAddr;
    rule.Accept = ui->rbtAccept->isChecked();
    rule.SMTP = ui->chbSMTP->isChecked();
    rule.POP3 = ui->chbPOP3->isChecked();
}

// A rule always covers at least one protocol: the last box checked cannot be cleared. A rule
// read without any (an older file) can still get one.
void TfrmIPFilterItem::UpdateControls() {
    EnableControl(ui->edtToIP, ui->chbToIP->isChecked());
    // With SMTP checked and POP3 clear, SMTP is disabled (false or false) and POP3 stays enabled
    // (true); with neither checked, both are enabled.
    EnableControl(ui->chbSMTP, !ui->chbSMTP->isChecked() || ui->chbPOP3->isChecked());
    EnableControl(ui->chbPOP3, !ui->chbPOP3->isChecked() || ui->chbSMTP->isChecked());
}

bool TfrmIPFilterItem::Checks() {
    // Checks returns true when a check fails. The first argument tells CheckField whether to check
    // at all, so the To address is tested only while its box is checked.
    if (CheckField(true, IsAddressText(ui->edtFromIP), ui->edtFromIP, BadAddressMessage, false) ||
        CheckField(ui->chbToIP->isChecked(), IsAddressText(ui->edtToIP), ui->edtToIP, BadAddressMessage,
                   false))
        return true;
    // Both address texts parse at this point, so the rule built here carries real addresses for
    // the description's checks.
    TMvVIPFilterItem typed;
    FormToItem(typed);
    return SettingsChecksFail<TMvIPFilterRuleSettings>(typed, {{"From", ui->edtFromIP},
                                                               {"To", ui->edtToIP},
                                                               {"Accept", ui->rbtAccept},
                                                               {"SMTP", ui->chbSMTP},
                                                               {"POP3", ui->chbPOP3}});
}

void TMvVIPFilterItem::ItemToForm() {
    if (auto* form = dynamic_cast<TfrmIPFilterItem*>(Form); form != nullptr)
        form->ItemToForm(*this);
}

void TMvVIPFilterItem::FormToItem() {
    if (auto* form = dynamic_cast<TfrmIPFilterItem*>(Form); form != nullptr)
        form->FormToItem(*this);
}

} // namespace mv
