#include "gui/fSMTPClient.h"

#include "app/MvAddress.h"
#include "gui/MvVComponents.h"
#include "ui_fSMTPClient.h"

#include <QStyle>

namespace mv {

TfrmSMTPClient::TfrmSMTPClient(QWidget* parent)
    : TMvVPropertyForm(parent, "s_smtpclnt.htm"), FUi(std::make_unique<Ui::TfrmSMTPClient>()) {
    FUi->setupUi(this);
    FUi->edtHost->setMaxLength(255);
    MakeNumberField(FUi->edtPort, 5);
    MakeNumberField(FUi->edtTimeout, 3);
    FUi->edtEHLOName->setMaxLength(255);
    FUi->edtEHLOName->setAccessibleName(QStringLiteral("Имя в EHLO"));
    FUi->edtUserName->setMaxLength(64);
    FUi->edtPassword->setMaxLength(64);
    FUi->edtPassword->setEchoMode(QLineEdit::Password);
    InitPropertyForm(style()->standardIcon(QStyle::SP_ArrowRight));
    SetFirstControl(FUi->edtHost);
    UpdateControlsOn({FUi->chbEHLOName, FUi->chbUseAuth});
}

TfrmSMTPClient::~TfrmSMTPClient() = default;

void TfrmSMTPClient::ObjectToForm(const TMvVSMTPClient& client) {
    FUi->edtHost->setText(ToQ(client.Host));
    FUi->edtPort->setText(DecimalText(client.Port));
    FUi->edtTimeout->setText(MinutesText(client.Timeout));
    FUi->chbEHLOName->setChecked(client.UseEHLOName);
    FUi->edtEHLOName->setText(ToQ(client.EHLOName));
    FUi->chbUseAuth->setChecked(client.UseAuth);
    FUi->edtUserName->setText(ToQ(client.UserName));
    FUi->edtPassword->setText(ToQ(client.Password));
    Open(client.Title);
}

void TfrmSMTPClient::FormToObject(TMvVSMTPClient& client) const {
    client.Host = FromQ(FUi->edtHost->text());
    client.Port = DecimalOf(FUi->edtPort->text());
    client.Timeout = MillisecondsOf(FUi->edtTimeout->text());
    client.UseEHLOName = FUi->chbEHLOName->isChecked();
    client.EHLOName = FromQ(FUi->edtEHLOName->text());
    client.UseAuth = FUi->chbUseAuth->isChecked();
    client.UserName = FromQ(FUi->edtUserName->text());
    client.Password = FromQ(FUi->edtPassword->text());
}

void TfrmSMTPClient::UpdateControls() {
    EnableControl(FUi->edtEHLOName, FUi->chbEHLOName->isChecked());
    EnableControl(FUi->edtUserName, FUi->chbUseAuth->isChecked());
    EnableControl(FUi->edtPassword, FUi->chbUseAuth->isChecked());
}

bool TfrmSMTPClient::Checks() {
    return CheckField(true, IsValidDomain(FromQ(FUi->edtHost->text())), FUi->edtHost, BadServerMessage,
                      true) ||
           PortCheckFails(FUi->edtPort) || TimeOutCheckFails(true, FUi->edtTimeout) ||
           CheckField(FUi->chbEHLOName->isChecked(), IsValidDomain(FromQ(FUi->edtEHLOName->text())),
                      FUi->edtEHLOName, BadDomainMessage, true) ||
           CheckField(FUi->chbUseAuth->isChecked(), !FUi->edtUserName->text().isEmpty(), FUi->edtUserName,
                      NoUserNameMessage, false);
}

void TMvVSMTPClient::ObjectToForm() {
    if (auto* form = dynamic_cast<TfrmSMTPClient*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVSMTPClient::FormToObject() {
    if (auto* form = dynamic_cast<TfrmSMTPClient*>(Form); form != nullptr)
        form->FormToObject(*this);
}

} // namespace mv
