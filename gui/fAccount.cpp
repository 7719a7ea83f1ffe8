/*
 * Edits one mail account in a property form. ItemToForm fills the controls from a TMvVAccount and
 * FormToItem copies them back; the TMvVAccount methods at the end forward both calls to the form
 * when their Form is a TfrmAccount. Checks validates a copy of the typed values in three stages:
 * field rules, uniqueness against the other accounts, then folder creation. It stops at the first
 * stage that fails. FFilling keeps the user-name handler from rewriting the folder while
 * ItemToForm sets the fields.
 */
#include "gui/fAccount.h"

#include "gui/MvListForms.h"
#include "gui/MvVComponents.h"
#include "model/MvDomain.h"
#include "ui_fAccount.h"

#include <QDateTime>
#include <QPlainTextEdit>

#include <cmath>

namespace mv {

namespace {

constexpr int MaxDescriptionLength = 1024;

std::string DomainName() {
    return Domain != nullptr ? Domain->Name : std::string();
}

std::string DomainMailboxFolder() {
    return Domain != nullptr ? Domain->MailboxFolder : std::string();
}

} // namespace

QString AccountTimeText(double stored) {
    if (stored == 0)
        return QStringLiteral("<нет>");
    const double days = std::floor(stored);
    // Rounding to whole milliseconds keeps floating-point error from showing a minute too few: a
    // noon stored as 0.4999999999 would otherwise print 11:59.
    const auto milliseconds = static_cast<qint64>(std::llround((stored - days) * 86400000.0));
    const QDateTime moment(QDate(1899, 12, 30).addDays(static_cast<qint64>(days)), QTime(0, 0));
    return moment.addMSecs(milliseconds).toString(QStringLiteral("dd/MM/yyyy hh:mm"));
}

TfrmAccount::TfrmAccount(QWidget* parent)
    : TMvVPropertyForm(parent, "s_accounts.htm"), ui(new Ui::TfrmAccount) {
    ui->setupUi(this);
    InitPropertyForm(ListImage(1));
    ConnectBrowseButton(ui->btnBrowse, ui->edtFolder);
    connect(ui->edtRealName, &QLineEdit::textChanged, this, &TfrmAccount::edtRealNameChange);
    connect(ui->edtAlias, &QLineEdit::textChanged, this, &TfrmAccount::edtRealNameChange);
    connect(ui->edtUserName, &QLineEdit::textChanged, this, &TfrmAccount::edtUserNameChange);
    // Text longer than 1024 characters is cut to its first 1024. setPlainText raises textChanged
    // once more, and that second call finds the length in range.
    connect(ui->memDescription, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = ui->memDescription->toPlainText();
        if (text.size() > MaxDescriptionLength)
            ui->memDescription->setPlainText(text.left(MaxDescriptionLength));
    });
    SetFirstControl(ui->edtRealName);
}

TfrmAccount::~TfrmAccount() = default;

void TfrmAccount::ItemToForm(const TMvVAccount& account) {
    FAccount = &account;
    FExisting = account.Existing;
    // Each setText below raises textChanged. FFilling makes edtUserNameChange ignore these calls,
    // so the folder is set exactly once, further down.
    FFilling = true;
    ui->edtRealName->setText(ToQ(account.FullName));
    ui->edtUserName->setText(ToQ(account.MailboxName));
    ui->lblDomain->setText(ToQ(DomainName()));
    ui->edtPassword->setText(ToQ(account.Password));
    ui->memDescription->setPlainText(ToQ(account.Description));
    ui->chbEnabled->setChecked(account.POP3Allowed);
    ui->lblCreated->setText(AccountTimeText(account.Created));
    ui->lblLastModified->setText(AccountTimeText(account.Modified));
    ui->lblLastAccessed->setText(AccountTimeText(account.LastAccess));
    ui->edtFolder->setText(
        ToQ(FExisting ? account.Folder
                      : TMvAccountSettings::NewMailboxFolder(DomainMailboxFolder(), account.MailboxName)));
    ui->edtAlias->setText(ToQ(account.ExternalAddress));
    FFilling = false;
    Open(account.FullName);
}

void TfrmAccount::FormToItem(TMvVAccount& account) {
    account.FullName = FromQ(ui->edtRealName->text());
    account.MailboxName = FromQ(ui->edtUserName->text());
    account.Password = FromQ(ui->edtPassword->text());
    account.Description = FromQ(ui->memDescription->toPlainText());
    account.POP3Allowed = ui->chbEnabled->isChecked();
    account.Folder = FolderOfField(ui->edtFolder);
    account.ExternalAddress = FromQ(ui->edtAlias->text());
}

void TfrmAccount::edtRealNameChange() {
    const std::string title = FromQ(ui->edtRealName->text());
    setWindowTitle(ToQ("Свойства: " + title));
    // When there is no title label, only the window title changes.
    if (TitleLabel() != nullptr)
        TitleLabel()->setText(ToQ(title));
}

// A new account's folder follows its name; an existing account keeps the folder it has.
void TfrmAccount::edtUserNameChange() {
    if (FFilling || FExisting)
        return;
    ui->edtFolder->setText(
        ToQ(TMvAccountSettings::NewMailboxFolder(DomainMailboxFolder(), FromQ(ui->edtUserName->text()))));
}

TMvFieldControls TfrmAccount::FieldControls() const {
    return {{"FullName", ui->edtRealName},    {"MailboxName", ui->edtUserName},
            {"Password", ui->edtPassword},    {"Description", ui->memDescription},
            {"POP3Allowed", ui->chbEnabled},  {"Folder", ui->edtFolder},
            {"ExternalAddress", ui->edtAlias}};
}

// Returns true when any stage reports a problem.
bool TfrmAccount::Checks() {
    TMvVAccount typed;
    FormToItem(typed);
    // As typed, so that a message names the folder as the user wrote it; the checks compare
    // folders as stored.
    typed.Folder = FromQ(ui->edtFolder->text());
    if (SettingsChecksFail<TMvAccountSettings>(typed, FieldControls()))
        return true;
    std::vector<TMvAccountSettings> others;
    // With no list set, uniqueness is checked against no accounts. IsOtherAccount compares
    // addresses, so the account being edited never clashes with itself.
    if (Accounts != nullptr)
        for (const auto& other : Accounts->All())
            if (IsOtherAccount(*other))
                others.push_back(static_cast<const TMvAccountSettings&>(*other));
    TMvSettingsCheck unique;
    // Runs only after the field rules pass, so duplicates are compared on values that are already
    // well-formed.
    CheckAccountUnique(typed, others, unique);
    if (SettingsChecksFail(unique.Problems, FieldControls()))
        return true;
    // Made only for an account that can be stored.
    TMvSettingsCheck made;
    MakeAccountFolder(typed, made);
    return SettingsChecksFail(made.Problems, FieldControls());
}

void TMvVAccount::ItemToForm() {
    // When Form is null or a different form type, nothing is copied.
    if (auto* form = dynamic_cast<TfrmAccount*>(Form); form != nullptr)
        form->ItemToForm(*this);
}

void TMvVAccount::FormToItem() {
    if (auto* form = dynamic_cast<TfrmAccount*>(Form); form != nullptr)
        form->FormToItem(*this);
}

} // namespace mv
