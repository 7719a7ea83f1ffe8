/*
 * Edits one external POP3 account in a property dialog: ItemToForm fills the controls, FormToItem
 * reads them back, and Checks validates a scratch account built from the controls against the
 * named field controls. The test button runs a login check on a worker thread, using a copy of the
 * settings taken from the unsaved controls, and posts the result back to the window's thread.
 * StopTest cancels and joins that worker; it runs before each new test, when the dialog closes and
 * in the destructor, and a generation counter drops the results of superseded checks. The timeout
 * has no control and is carried through FTimeout.
 */
#include "gui/fPOP3ClientItem.h"

#include "gui/MvListForms.h"
#include "gui/MvVComponents.h"
#include "model/MvAccounts.h"
#include "net/client/MvPOP3LoginCheck.h"
#include "ui_fPOP3ClientItem.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

namespace mv {

namespace {
constexpr int MaxRecipientLength = 320;
constexpr int DaysDigits = 5;
constexpr int SizeLimitDigits = 7;
} // namespace

// Empty when no account manager exists.
QStringList MailboxNames() {
    QStringList names;
    if (AccountManager != nullptr)
        for (const auto& account : AccountManager->Accounts.All())
            names << ToQ(account->MailboxName);
    return names;
}

TfrmPOP3ClientItem::TfrmPOP3ClientItem(QWidget* parent)
    : TMvVPropertyForm(parent, "s_pop3clnt.htm"), ui(new Ui::TfrmPOP3ClientItem) {
    ui->setupUi(this);
    InitPropertyForm(QIcon());
    FTls = {ui->cobTlsMode, ui->edtTlsCAFile, ui->edtTlsFingerprint};
    InitTlsControls(FTls);
    MakeNumberField(ui->edtPort, 5);
    MakeNumberField(ui->edtDeleteAfterDays, DaysDigits);
    MakeNumberField(ui->edtSizeLimitKB, SizeLimitDigits);
    // Days count only for messages that are left on the server.
    connect(ui->chbLeaveOnServer, &QCheckBox::toggled, ui->edtDeleteAfterDays, &QWidget::setEnabled);
    connect(ui->chbLeaveOnServer, &QCheckBox::toggled, ui->lblDeleteAfterDays, &QWidget::setEnabled);
    ui->cobRecipient->lineEdit()->setMaxLength(MaxRecipientLength);
    // Typed text is not added to the list; FormToItem still reads it through currentText.
    ui->cobRecipient->setInsertPolicy(QComboBox::NoInsert);
    SetFirstControl(ui->edtHost);
    connect(ui->btnTest, &QPushButton::clicked, this, &TfrmPOP3ClientItem::btnTestClick);
}

// Joining here keeps the worker, which captures this, from outliving the form.
TfrmPOP3ClientItem::~TfrmPOP3ClientItem() {
    StopTest();
}

void TfrmPOP3ClientItem::done(int result) {
    // Stops a running check before the dialog closes, whatever the result.
    StopTest();
    TMvVPropertyForm::done(result);
}

void TfrmPOP3ClientItem::btnTestClick() {
    // Ends any earlier check first, so only one worker runs at a time.
    StopTest();
    TMvVPOP3ClientItem typed;
    FormToItem(typed);
    const TMvPOP3ClientSettings settings(typed);
    FTestCancel.store(false);
    FTestRunning = true;
    // Each click gets a new number: if check 1 has posted its result and a second click starts
    // check 2, the late result carries 1 and ShowTestResult ignores it.
    const int generation = ++FTestGeneration;
    ui->btnTest->setEnabled(false);
    // The settings are captured by value, so the worker never touches the controls.
    FTestThread = std::thread([this, generation, settings] {
        const TMvLoginCheckResult result = CheckPOP3Login(settings, FTestCancel);
        // Runs on the window's thread; dropped with the form.
        QMetaObject::invokeMethod(
            this, [this, generation, result] { ShowTestResult(generation, result); }, Qt::QueuedConnection);
    });
}

void TfrmPOP3ClientItem::ShowTestResult(int generation, const TMvLoginCheckResult& result) {
    if (!FTestRunning || generation != FTestGeneration)
        return; // the form was closed or another check started meanwhile
    // The worker has already posted its result, so the join returns soon; this also clears the
    // running state and enables the button.
    StopTest();
    ShowMessageBox(result.Status == TMvLoginCheckStatus::LoggedIn ? TMvBoxIcon::Information
                                                                  : TMvBoxIcon::Warning,
                   QMessageBox::Ok, FromQ(windowTitle()), result.Text);
}

void TfrmPOP3ClientItem::StopTest() {
    // The flag is set before joining so that a running check is asked to return early; the button
    // is enabled again even when no check ran.
    FTestCancel.store(true);
    if (FTestThread.joinable())
        FTestThread.join();
    FTestRunning = false;
    ui->btnTest->setEnabled(true);
}

void TfrmPOP3ClientItem::ItemToForm(const TMvVPOP3ClientItem& account) {
    ui->edtHost->setText(ToQ(account.Host));
    ui->edtPort->setText(DecimalText(account.Port));
    ui->chbEnabled->setChecked(account.Enabled);
    ui->edtUserName->setText(ToQ(account.UserName));
    ui->edtPassword->setText(ToQ(account.Password));
    // No control shows the timeout; keeping it here lets FormToItem write it back unchanged.
    FTimeout = account.Timeout;
    QStringList targets = MailboxNames();
    // Mailbox names and the two special targets, sorted; the account's own target is set as edit
    // text even when it is not among them.
    targets << QStringLiteral("<Сортировщик>") << QStringLiteral("<Домен>");
    targets.sort();
    ui->cobRecipient->clear();
    ui->cobRecipient->addItems(targets);
    ui->cobRecipient->setEditText(ToQ(account.DeliveryTarget));
    ui->chbUseAPOP->setChecked(account.UseAPOP);
    ui->chbLeaveOnServer->setChecked(account.LeaveOnServer);
    // Set directly as well, because setChecked emits toggled only when the state changes.
    ui->edtDeleteAfterDays->setEnabled(account.LeaveOnServer);
    ui->lblDeleteAfterDays->setEnabled(account.LeaveOnServer);
    ui->edtDeleteAfterDays->setText(DecimalText(account.DeleteAfterDays));
    ui->edtSizeLimitKB->setText(DecimalText(account.SizeLimitKB));
    TlsSettingsToControls(account, FTls);
    // Each opening starts on the first page.
    ui->pgcAccount->setCurrentIndex(0);
    Open({}, "Внешняя учетная запись");
}

void TfrmPOP3ClientItem::FormToItem(TMvVPOP3ClientItem& account) {
    account.Host = FromQ(ui->edtHost->text());
    account.Port = DecimalOf(ui->edtPort->text());
    account.Enabled = ui->chbEnabled->isChecked();
    account.UserName = FromQ(ui->edtUserName->text());
    account.Password = FromQ(ui->edtPassword->text());
    account.DeliveryTarget = FromQ(ui->cobRecipient->currentText());
    account.UseAPOP = ui->chbUseAPOP->isChecked();
    account.LeaveOnServer = ui->chbLeaveOnServer->isChecked();
    account.DeleteAfterDays = DecimalOf(ui->edtDeleteAfterDays->text());
    account.SizeLimitKB = DecimalOf(ui->edtSizeLimitKB->text());
    account.Timeout = FTimeout;
    ControlsToTlsSettings(FTls, account);
}

TMvFieldControls TfrmPOP3ClientItem::FieldControls() const {
    TMvFieldControls controls{{"Host", ui->edtHost},
                              {"Port", ui->edtPort},
                              {"Enabled", ui->chbEnabled},
                              {"UserName", ui->edtUserName},
                              {"Password", ui->edtPassword},
                              {"DeliveryTarget", ui->cobRecipient},
                              {"UseAPOP", ui->chbUseAPOP},
                              {"LeaveOnServer", ui->chbLeaveOnServer},
                              {"DeleteAfterDays", ui->edtDeleteAfterDays},
                              {"SizeLimitKB", ui->edtSizeLimitKB}};
    AddTlsControls(FTls, controls);
    return controls;
}

bool TfrmPOP3ClientItem::Checks() {
    TMvVPOP3ClientItem typed;
    FormToItem(typed);
    // A scratch account is used so the wrapper stays untouched while checking.
    return SettingsChecksFail<TMvExternalAccountSettings>(typed, FieldControls());
}

void TMvVPOP3ClientItem::ItemToForm() {
    // Forwards only when the form is a TfrmPOP3ClientItem.
    if (auto* form = dynamic_cast<TfrmPOP3ClientItem*>(Form); form != nullptr)
        form->ItemToForm(*this);
}

void TMvVPOP3ClientItem::FormToItem() {
    if (auto* form = dynamic_cast<TfrmPOP3ClientItem*>(Form); form != nullptr)
        form->FormToItem(*this);
}

} // namespace mv
