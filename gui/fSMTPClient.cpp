#include "gui/fSMTPClient.h"

#include "base/MvAddress.h"
#include "gui/MvVComponents.h"
#include "model/MvDomain.h"
#include "net/client/MvSMTPLoginCheck.h"
#include "ui_fSMTPClient.h"

#include <QMetaObject>
#include <QPushButton>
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
    FTls = {FUi->cobTlsMode, FUi->edtTlsCAFile, FUi->edtTlsFingerprint};
    InitTlsControls(FTls);
    SetFirstControl(FUi->edtHost);
    UpdateControlsOn({FUi->chbEHLOName, FUi->chbUseAuth});
    connect(FUi->btnTest, &QPushButton::clicked, this, &TfrmSMTPClient::btnTestClick);
}

TfrmSMTPClient::~TfrmSMTPClient() {
    StopTest();
}

void TfrmSMTPClient::done(int result) {
    StopTest();
    TMvVPropertyForm::done(result);
}

void TfrmSMTPClient::btnTestClick() {
    StopTest();
    TMvSMTPClientSettings settings;
    settings.Host = FromQ(FUi->edtHost->text());
    settings.Port = DecimalOf(FUi->edtPort->text());
    settings.Timeout = MillisecondsOf(FUi->edtTimeout->text());
    settings.UseAuth = FUi->chbUseAuth->isChecked();
    settings.UserName = FromQ(FUi->edtUserName->text());
    settings.Password = FromQ(FUi->edtPassword->text());
    const TMvTlsValues tls = TlsValuesOf(FTls);
    settings.TlsMode = ClientTlsModeOf(tls.Mode);
    settings.TlsCAFile = tls.CAFile;
    settings.TlsFingerprint = tls.Fingerprint;
    const std::string ehloName =
        FUi->chbEHLOName->isChecked() ? FromQ(FUi->edtEHLOName->text()) : Domain->GetName();
    FTestCancel.store(false);
    FTestRunning = true;
    const int generation = ++FTestGeneration;
    FUi->btnTest->setEnabled(false);
    FTestThread = std::thread([this, generation, settings, ehloName] {
        const TMvLoginCheckResult result = CheckSMTPLogin(settings, ehloName, FTestCancel);
        // Runs on the window's thread; dropped with the form.
        QMetaObject::invokeMethod(
            this, [this, generation, result] { ShowTestResult(generation, result); }, Qt::QueuedConnection);
    });
}

void TfrmSMTPClient::ShowTestResult(int generation, const TMvLoginCheckResult& result) {
    if (!FTestRunning || generation != FTestGeneration)
        return; // the form was closed or another check started meanwhile
    StopTest();
    const bool fine =
        result.Status == TMvLoginCheckStatus::LoggedIn || result.Status == TMvLoginCheckStatus::Greeted;
    ShowMessageBox(fine ? TMvBoxIcon::Information : TMvBoxIcon::Warning, QMessageBox::Ok,
                   FromQ(windowTitle()), result.Text);
}

void TfrmSMTPClient::StopTest() {
    FTestCancel.store(true);
    if (FTestThread.joinable())
        FTestThread.join();
    FTestRunning = false;
    FUi->btnTest->setEnabled(true);
}

void TfrmSMTPClient::ObjectToForm(const TMvVSMTPClient& client) {
    FUi->edtHost->setText(ToQ(client.Host));
    FUi->edtPort->setText(DecimalText(client.Port));
    FUi->edtTimeout->setText(MinutesText(client.Timeout));
    FUi->chbEHLOName->setChecked(client.UseEHLOName);
    FUi->edtEHLOName->setText(ToQ(client.EHLOName));
    FUi->chbUseAuth->setChecked(client.UseAuth);
    FUi->edtUserName->setText(ToQ(client.UserName));
    FUi->edtPassword->setText(ToQ(client.Password));
    TlsValuesToControls({client.TlsMode, client.TlsCAFile, client.TlsFingerprint}, FTls);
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
    TMvTlsValues tls = TlsValuesOf(FTls);
    client.TlsMode = tls.Mode;
    client.TlsCAFile = std::move(tls.CAFile);
    client.TlsFingerprint = std::move(tls.Fingerprint);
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
                      NoUserNameMessage, false) ||
           TlsChecksFail(FTls);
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
