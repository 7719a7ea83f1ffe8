/*
 * Edits the SMTP server's settings and defines the helpers of TMvServerTlsControls, the TLS widget
 * group this form shares with the POP3 server form. Most numeric limits go through a
 * member-pointer table; the maximum message size is kept apart because it is stored in bytes but
 * edited in KB. The form remembers the exact byte count it showed, so an unchanged KB value writes
 * back that count instead of a rounded one. Checks tests port, time-out and size on the raw text,
 * then validates a scratch copy through the shared settings checks.
 */
#include "gui/fSMTPServer.h"

#include "gui/MvVComponents.h"
#include "ui_fSMTPServer.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QStyle>

#include <limits>

namespace mv {

namespace {

// Width passed to MakeNumberField for the size and every limit field.
constexpr int LimitDigits = 7;
// The largest message size in KB whose bytes still fit the stored 32-bit number.
constexpr int32_t MaxMessageSizeKB = std::numeric_limits<int32_t>::max() / 1024;

// One row links a line edit to the int32_t it edits and to the setting name the validation reports
// against, both as pointers-to-member.
struct TLimitField {
    QLineEdit* Ui::TfrmSMTPServer::*Field;
    int32_t TMvVSMTPServer::*Value;
    const char* Name; // of the setting
};

// The limits shown as they are stored (the message size is in KB and handled apart).
constexpr TLimitField LimitFields[] = {
    {&Ui::TfrmSMTPServer::edtMaxRecipients, &TMvVSMTPServer::MaxRecipients, "MaxRecipients"},
    {&Ui::TfrmSMTPServer::edtMinFreeSpaceMB, &TMvVSMTPServer::MinFreeSpaceMB, "MinFreeSpaceMB"},
    {&Ui::TfrmSMTPServer::edtMaxSessions, &TMvVSMTPServer::MaxSessions, "MaxSessions"},
    {&Ui::TfrmSMTPServer::edtMaxSessionsPerAddress, &TMvVSMTPServer::MaxSessionsPerAddress,
     "MaxSessionsPerAddress"},
    {&Ui::TfrmSMTPServer::edtMaxLoginFailures, &TMvVSMTPServer::MaxLoginFailures, "MaxLoginFailures"},
    {&Ui::TfrmSMTPServer::edtBanFailures, &TMvVSMTPServer::BanFailures, "BanFailures"},
    {&Ui::TfrmSMTPServer::edtBanWindowMinutes, &TMvVSMTPServer::BanWindowMinutes, "BanWindowMinutes"},
    {&Ui::TfrmSMTPServer::edtBanMinutes, &TMvVSMTPServer::BanMinutes, "BanMinutes"},
};

} // namespace

// Expects the widget pointers to be set; the accessible names give screen readers a label for each
// field.
void TMvServerTlsControls::Init() const {
    MakeNumberField(Port, 5);
    CertificateFile->setAccessibleName(QStringLiteral("Файл сертификата TLS"));
    KeyFile->setAccessibleName(QStringLiteral("Файл ключа TLS"));
    Port->setAccessibleName(QStringLiteral("Порт с TLS сразу, 0 — нет"));
}

// Every TLS field but the Enabled box follows that box.
void TMvServerTlsControls::Update() const {
    const bool on = Enabled->isChecked();
    for (QWidget* control : {static_cast<QWidget*>(CertificateFile), static_cast<QWidget*>(KeyFile),
                             static_cast<QWidget*>(Port), static_cast<QWidget*>(PlainLoginsOnlyOverTls)})
        EnableControl(control, on);
}

// Lets TLS validation errors point at the right widget; an earlier entry under the same name is
// overwritten.
void TMvServerTlsControls::AddControls(TMvFieldControls& controls) const {
    controls["TlsEnabled"] = Enabled;
    controls["TlsCertificateFile"] = CertificateFile;
    controls["TlsKeyFile"] = KeyFile;
    controls["TlsPort"] = Port;
    controls["PlainLoginsOnlyOverTls"] = PlainLoginsOnlyOverTls;
}

// These static adapters let the shared Show and Take code read and write Qt widgets.
void TMvServerTlsControls::SetChecked(QCheckBox* box, bool checked) {
    box->setChecked(checked);
}

bool TMvServerTlsControls::IsChecked(const QCheckBox* box) {
    return box->isChecked();
}

void TMvServerTlsControls::SetText(QLineEdit* field, const std::string& text) {
    field->setText(QString::fromStdString(text));
}

// Surrounding blanks are trimmed, so " cert.pem " is stored as "cert.pem"; SetText shows text as
// stored.
std::string TMvServerTlsControls::TextOf(const QLineEdit* field) {
    return field->text().trimmed().toStdString();
}

// The port goes through DecimalOf, like the other number fields.
int32_t TMvServerTlsControls::PortOf(const QLineEdit* field) {
    return DecimalOf(field->text());
}

TfrmSMTPServer::TfrmSMTPServer(QWidget* parent)
    : TMvVPropertyForm(parent, "s_smtppop3.htm"), FUi(std::make_unique<Ui::TfrmSMTPServer>()) {
    FUi->setupUi(this);
    FTls = {FUi->chbTlsEnabled, FUi->edtTlsCertificateFile, FUi->edtTlsKeyFile, FUi->edtTlsPort,
            FUi->chbPlainLoginsOnlyOverTls};
    FTls.Init();
    MakeNumberField(FUi->edtPort, 5);
    MakeNumberField(FUi->edtTimeOut, 3);
    FUi->edtTimeOut->setAccessibleName(QStringLiteral("Тайм-аут бездействия, мин"));
    MakeNumberField(FUi->edtMaxMessageSize, LimitDigits);
    for (const TLimitField& limit : LimitFields)
        MakeNumberField((*FUi).*limit.Field, LimitDigits);
    InitPropertyForm(style()->standardIcon(QStyle::SP_ArrowUp));
    SetFirstControl(FUi->edtPort);
    // Toggling any of these boxes re-runs UpdateControls.
    UpdateControlsOn({FUi->chbIdleClose, FUi->chbAuthRequired, FUi->chbAuthPlainLogin, FUi->chbAuthCRAM_MD5,
                      FUi->chbTlsEnabled});
}

TfrmSMTPServer::~TfrmSMTPServer() = default;

void TfrmSMTPServer::ObjectToForm(const TMvVSMTPServer& server) {
    FUi->edtPort->setText(DecimalText(server.Port));
    ShowIdleTimeOut(FUi->chbIdleClose, FUi->edtTimeOut, server.TimeOut);
    FUi->chbAuthRequired->setChecked(server.AuthRequired);
    FUi->chbAuthPlainLogin->setChecked(server.AuthPlainLogin);
    FUi->chbAuthCRAM_MD5->setChecked(server.AuthCramMD5);
    // Kept so FormToObject can tell whether the KB field was changed.
    FShownMaxMessageSize = server.MaxMessageSize;
    // Integer division: 1,500,000 bytes shows as 1464 KB.
    FUi->edtMaxMessageSize->setText(DecimalText(server.MaxMessageSize / 1024));
    for (const TLimitField& limit : LimitFields)
        ((*FUi).*limit.Field)->setText(DecimalText(server.*limit.Value));
    FTls.Show(server);
    Open(server.Title);
}

void TfrmSMTPServer::FormToObject(TMvVSMTPServer& server) const {
    server.Port = DecimalOf(FUi->edtPort->text());
    server.TimeOut = IdleTimeOutOf(FUi->chbIdleClose, FUi->edtTimeOut);
    server.AuthRequired = FUi->chbAuthRequired->isChecked();
    server.AuthPlainLogin = FUi->chbAuthPlainLogin->isChecked();
    server.AuthCramMD5 = FUi->chbAuthCRAM_MD5->isChecked();
    const int32_t sizeKB = DecimalOf(FUi->edtMaxMessageSize->text());
    // Example: stored 1,500,000 shows as 1464; an unchanged 1464 keeps 1,500,000, while typing
    // 2000 stores 2,048,000. Checks tests the KB value against MaxMessageSizeKB before it calls
    // this.
    server.MaxMessageSize = sizeKB == FShownMaxMessageSize / 1024 ? FShownMaxMessageSize : sizeKB * 1024;
    for (const TLimitField& limit : LimitFields)
        server.*limit.Value = DecimalOf(((*FUi).*limit.Field)->text());
    FTls.Take(server);
}

void TfrmSMTPServer::UpdateControls() {
    // With login not required both mechanism boxes are locked; otherwise each is enabled only
    // while the other is checked, so both cannot be cleared.
    const bool required = FUi->chbAuthRequired->isChecked();
    EnableControl(FUi->edtTimeOut, FUi->chbIdleClose->isChecked());
    EnableControl(FUi->chbAuthPlainLogin, FUi->chbAuthCRAM_MD5->isChecked() && required);
    EnableControl(FUi->chbAuthCRAM_MD5, FUi->chbAuthPlainLogin->isChecked() && required);
    FTls.Update();
}

// Setting name to control; the size setting maps to the KB field.
TMvFieldControls TfrmSMTPServer::FieldControls() const {
    TMvFieldControls controls{{"Port", FUi->edtPort},
                              {"TimeOut", FUi->edtTimeOut},
                              {"AuthRequired", FUi->chbAuthRequired},
                              {"AuthPlainLogin", FUi->chbAuthPlainLogin},
                              {"AuthCramMD5", FUi->chbAuthCRAM_MD5},
                              {"MaxMessageSize", FUi->edtMaxMessageSize}};
    for (const TLimitField& limit : LimitFields)
        controls[limit.Name] = (*FUi).*limit.Field;
    FTls.AddControls(controls);
    return controls;
}

// Example: MaxMessageSizeKB is 2147483647 / 1024 = 2097151, and 2097151 × 1024 = 2147482624 still
// fits, so typing 2097152 fails here with a message naming 2097151.
bool TfrmSMTPServer::Checks() {
    if (PortCheckFails(FUi->edtPort) || TimeOutCheckFails(FUi->chbIdleClose->isChecked(), FUi->edtTimeOut) ||
        CheckField(true, DecimalOf(FUi->edtMaxMessageSize->text()) <= MaxMessageSizeKB,
                   FUi->edtMaxMessageSize,
                   "Размер письма должен быть не больше " + std::to_string(MaxMessageSizeKB) + " Кб.", false))
        return true;
    // The settings check runs only after the raw-text checks passed, on a scratch server built
    // with two null arguments.
    TMvVSMTPServer typed(nullptr, nullptr);
    FormToObject(typed);
    return SettingsChecksFail<TMvSMTPServerSettings>(typed, FieldControls());
}

// Does nothing while Form is null or another form type.
void TMvVSMTPServer::ObjectToForm() {
    if (auto* form = dynamic_cast<TfrmSMTPServer*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVSMTPServer::FormToObject() {
    if (auto* form = dynamic_cast<TfrmSMTPServer*>(Form); form != nullptr)
        form->FormToObject(*this);
}

} // namespace mv
