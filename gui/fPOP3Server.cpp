/*
 * Maps a TMvVPOP3Server to the POP3 server form's controls and back. The five numeric limits are
 * described once, in a table of member pointers, so set-up, loading, saving and error mapping all
 * walk the same list. Checks first runs the form's own port and time-out checks on the raw text.
 * It then copies the form into a scratch server and passes it to the shared settings validation,
 * which reports a failure against the control mapped to that setting's name. The wrapper's
 * ObjectToForm and FormToObject act only when the attached form is of this type.
 */
#include "gui/fPOP3Server.h"

#include "gui/MvVComponents.h"
#include "gui/fSMTPServer.h"
#include "ui_fPOP3Server.h"

#include <QStyle>

namespace mv {

namespace {

// Width passed to MakeNumberField for every limit field, as 5 is for the port and 3 for the
// time-out.
constexpr int LimitDigits = 7;

// One row links a line edit of the generated UI to the int32_t it edits and to the setting name
// the validation reports against; both links are pointers-to-member, applied to whichever UI and
// server object is at hand.
struct TLimitField {
    QLineEdit* Ui::TfrmPOP3Server::*Field;
    int32_t TMvVPOP3Server::*Value;
    const char* Name; // of the setting
};

// A row added here takes part in construction, ObjectToForm, FormToObject and FieldControls at
// once.
constexpr TLimitField LimitFields[] = {
    {&Ui::TfrmPOP3Server::edtMaxSessions, &TMvVPOP3Server::MaxSessions, "MaxSessions"},
    {&Ui::TfrmPOP3Server::edtMaxSessionsPerAddress, &TMvVPOP3Server::MaxSessionsPerAddress,
     "MaxSessionsPerAddress"},
    {&Ui::TfrmPOP3Server::edtBanFailures, &TMvVPOP3Server::BanFailures, "BanFailures"},
    {&Ui::TfrmPOP3Server::edtBanWindowMinutes, &TMvVPOP3Server::BanWindowMinutes, "BanWindowMinutes"},
    {&Ui::TfrmPOP3Server::edtBanMinutes, &TMvVPOP3Server::BanMinutes, "BanMinutes"},
};

} // namespace

TfrmPOP3Server::TfrmPOP3Server(QWidget* parent)
    : TMvVPropertyForm(parent, "s_smtppop3.htm"), FUi(std::make_unique<Ui::TfrmPOP3Server>()) {
    // setupUi comes first because every later step dereferences the generated widgets.
    FUi->setupUi(this);
    // FTls is filled before Init, Show, Take, Update and AddControls, which all work on these
    // widgets.
    FTls = {FUi->chbTlsEnabled, FUi->edtTlsCertificateFile, FUi->edtTlsKeyFile, FUi->edtTlsPort,
            FUi->chbPlainLoginsOnlyOverTls};
    FTls.Init();
    MakeNumberField(FUi->edtPort, 5);
    MakeNumberField(FUi->edtTimeOut, 3);
    FUi->edtTimeOut->setAccessibleName(QStringLiteral("Тайм-аут бездействия, мин"));
    // (*FUi).*limit.Field picks the table's line edit out of this form's UI object.
    for (const TLimitField& limit : LimitFields)
        MakeNumberField((*FUi).*limit.Field, LimitDigits);
    InitPropertyForm(style()->standardIcon(QStyle::SP_ArrowDown));
    SetFirstControl(FUi->edtPort);
    // Toggling any of these boxes re-runs UpdateControls, which enables the fields that depend on
    // them.
    UpdateControlsOn({FUi->chbIdleClose, FUi->chbBasicAuth, FUi->chbAPOPAuth, FUi->chbTlsEnabled});
}

TfrmPOP3Server::~TfrmPOP3Server() = default;

void TfrmPOP3Server::ObjectToForm(const TMvVPOP3Server& server) {
    FUi->edtPort->setText(DecimalText(server.Port));
    ShowIdleTimeOut(FUi->chbIdleClose, FUi->edtTimeOut, server.TimeOut);
    FUi->chbBasicAuth->setChecked(server.AllowUserPass);
    FUi->chbAPOPAuth->setChecked(server.AllowAPOP);
    // The limits are plain decimal text, while the time-out goes through ShowIdleTimeOut together
    // with its check box.
    for (const TLimitField& limit : LimitFields)
        ((*FUi).*limit.Field)->setText(DecimalText(server.*limit.Value));
    FTls.Show(server);
    Open(server.Title);
}

// Copies without validating; Checks is where the values are judged.
void TfrmPOP3Server::FormToObject(TMvVPOP3Server& server) const {
    server.Port = DecimalOf(FUi->edtPort->text());
    server.TimeOut = IdleTimeOutOf(FUi->chbIdleClose, FUi->edtTimeOut);
    server.AllowUserPass = FUi->chbBasicAuth->isChecked();
    server.AllowAPOP = FUi->chbAPOPAuth->isChecked();
    for (const TLimitField& limit : LimitFields)
        server.*limit.Value = DecimalOf(((*FUi).*limit.Field)->text());
    FTls.Take(server);
}

void TfrmPOP3Server::UpdateControls() {
    EnableControl(FUi->edtTimeOut, FUi->chbIdleClose->isChecked());
    // Each login box is enabled only while the other is checked, so both cannot be cleared: with
    // both checked, clearing APOP disables the still-checked USER/PASS box.
    EnableControl(FUi->chbBasicAuth, FUi->chbAPOPAuth->isChecked());
    EnableControl(FUi->chbAPOPAuth, FUi->chbBasicAuth->isChecked());
    FTls.Update();
}

// Setting name to control, so the validation can point at the control behind a failing setting;
// limit names come from the table and TLS names from FTls.
TMvFieldControls TfrmPOP3Server::FieldControls() const {
    TMvFieldControls controls{{"Port", FUi->edtPort},
                              {"TimeOut", FUi->edtTimeOut},
                              {"AllowUserPass", FUi->chbBasicAuth},
                              {"AllowAPOP", FUi->chbAPOPAuth}};
    for (const TLimitField& limit : LimitFields)
        controls[limit.Name] = (*FUi).*limit.Field;
    FTls.AddControls(controls);
    return controls;
}

// True means a check failed; the settings check only runs once port and time-out have passed, on a
// scratch server built with two null arguments.
bool TfrmPOP3Server::Checks() {
    if (PortCheckFails(FUi->edtPort) || TimeOutCheckFails(FUi->chbIdleClose->isChecked(), FUi->edtTimeOut))
        return true;
    TMvVPOP3Server typed(nullptr, nullptr);
    FormToObject(typed);
    return SettingsChecksFail<TMvPOP3ServerSettings>(typed, FieldControls());
}

// Does nothing while Form is null or another form type.
void TMvVPOP3Server::ObjectToForm() {
    if (auto* form = dynamic_cast<TfrmPOP3Server*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVPOP3Server::FormToObject() {
    if (auto* form = dynamic_cast<TfrmPOP3Server*>(Form); form != nullptr)
        form->FormToObject(*this);
}

} // namespace mv
