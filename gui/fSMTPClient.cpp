/*
 * Edits the relay client's settings and can test them live. Test stops any earlier test, copies
 * the form into a scratch client and builds the settings and EHLO name on the window's thread. It
 * then starts a worker that runs CheckSMTPLogin with the shared cancel flag and posts the result
 * back as a queued call. A generation counter and the running flag let ShowTestResult drop results
 * of replaced or cancelled tests. StopTest, called from Test, done and the destructor, sets the
 * cancel flag and joins the worker first.
 */
#include "gui/fSMTPClient.h"

#include "gui/MvVComponents.h"
#include "net/client/MvSMTPClient.h"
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
    // The TLS widgets are gathered before InitTlsControls works on them.
    FTls = {FUi->cobTlsMode, FUi->edtTlsCAFile, FUi->edtTlsFingerprint};
    InitTlsControls(FTls);
    SetFirstControl(FUi->edtHost);
    UpdateControlsOn({FUi->chbEHLOName, FUi->chbUseAuth});
    connect(FUi->btnTest, &QPushButton::clicked, this, &TfrmSMTPClient::btnTestClick);
}

// The worker captures this, so it is joined before any member is destroyed.
TfrmSMTPClient::~TfrmSMTPClient() {
    StopTest();
}

// Stopping first clears FTestRunning, so a result posted during closing is dropped.
void TfrmSMTPClient::done(int result) {
    StopTest();
    TMvVPropertyForm::done(result);
}

void TfrmSMTPClient::btnTestClick() {
    // At most one worker runs: the previous one is joined before FTestThread is assigned, since
    // assigning to a joinable std::thread calls std::terminate.
    StopTest();
    TMvVSMTPClient typed(nullptr, nullptr);
    FormToObject(typed);
    // The worker gets settings and ehloName by value and never reads widgets from its own thread.
    const TMvSMTPClientSettings settings(typed);
    const std::string ehloName = TMvSMTPClient::EffectiveEHLOName(settings);
    // StopTest has just set the flag; it is reset for the new check.
    FTestCancel.store(false);
    FTestRunning = true;
    // Example: the first test gets 1; pressing Test again cancels it and starts 2, so a late
    // result carrying 1 fails the comparison and is dropped.
    const int generation = ++FTestGeneration;
    FUi->btnTest->setEnabled(false);
    FTestThread = std::thread([this, generation, settings, ehloName] {
        // The worker gets FTestCancel, the flag StopTest sets.
        const TMvLoginCheckResult result = CheckSMTPLogin(settings, ehloName, FTestCancel);
        // Runs on the window's thread; dropped with the form.
        QMetaObject::invokeMethod(
            this, [this, generation, result] { ShowTestResult(generation, result); }, Qt::QueuedConnection);
    });
}

void TfrmSMTPClient::ShowTestResult(int generation, const TMvLoginCheckResult& result) {
    if (!FTestRunning || generation != FTestGeneration)
        return; // the form was closed or another check started meanwhile
    // Joins the finished worker and re-enables the button before the message box is shown.
    StopTest();
    // LoggedIn or Greeted shows an information icon, any other status a warning; the message text
    // is the result's own in both cases.
    const bool fine =
        result.Status == TMvLoginCheckStatus::LoggedIn || result.Status == TMvLoginCheckStatus::Greeted;
    ShowMessageBox(fine ? TMvBoxIcon::Information : TMvBoxIcon::Warning, QMessageBox::Ok,
                   FromQ(windowTitle()), result.Text);
}

// Works when no test runs, since an unstarted or already joined thread is not joinable; join waits
// on the window's thread until CheckSMTPLogin returns.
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
    // The stored time-out is shown through MinutesText and read back through MillisecondsOf.
    FUi->edtTimeout->setText(MinutesText(client.Timeout));
    FUi->chbEHLOName->setChecked(client.UseEHLOName);
    FUi->edtEHLOName->setText(ToQ(client.EHLOName));
    FUi->chbUseAuth->setChecked(client.UseAuth);
    FUi->edtUserName->setText(ToQ(client.UserName));
    FUi->edtPassword->setText(ToQ(client.Password));
    TlsSettingsToControls(client, FTls);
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
    ControlsToTlsSettings(FTls, client);
}

void TfrmSMTPClient::UpdateControls() {
    EnableControl(FUi->edtEHLOName, FUi->chbEHLOName->isChecked());
    EnableControl(FUi->edtUserName, FUi->chbUseAuth->isChecked());
    EnableControl(FUi->edtPassword, FUi->chbUseAuth->isChecked());
}

TMvFieldControls TfrmSMTPClient::FieldControls() const {
    TMvFieldControls controls{{"Host", FUi->edtHost},         {"Port", FUi->edtPort},
                              {"Timeout", FUi->edtTimeout},   {"UseEHLOName", FUi->chbEHLOName},
                              {"EHLOName", FUi->edtEHLOName}, {"UseAuth", FUi->chbUseAuth},
                              {"UserName", FUi->edtUserName}, {"Password", FUi->edtPassword}};
    AddTlsControls(FTls, controls);
    return controls;
}

bool TfrmSMTPClient::Checks() {
    TMvVSMTPClient typed(nullptr, nullptr);
    // True on failure; || stops at the first failing check, so only one error is reported.
    FormToObject(typed);
    // An empty time-out reads as 0 minutes, which the settings allow; that one was typed at all is
    // the form's own check, after the server's address has been asked about.
    return SettingsChecksFail<TMvRelaySettings>(typed, FieldControls()) ||
           TimeOutCheckFails(true, FUi->edtTimeout);
}

// Does nothing while Form is null or another form type.
void TMvVSMTPClient::ObjectToForm() {
    if (auto* form = dynamic_cast<TfrmSMTPClient*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVSMTPClient::FormToObject() {
    if (auto* form = dynamic_cast<TfrmSMTPClient*>(Form); form != nullptr)
        form->FormToObject(*this);
}

} // namespace mv
