#include "gui/fAccount.h"

#include "base/MvAddress.h"
#include "base/MvFolders.h"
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

std::string Format(const char* pattern, const std::string& value) {
    std::string text(pattern);
    text.replace(text.find("%s"), 2, value);
    return text;
}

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
    ui->edtFolder->setText(ToQ(FExisting ? account.Folder : DomainMailboxFolder()));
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
    if (TitleLabel() != nullptr)
        TitleLabel()->setText(ToQ(title));
}

// A new account's folder follows its name; an existing account keeps the folder it has.
void TfrmAccount::edtUserNameChange() {
    if (FFilling || FExisting)
        return;
    ui->edtFolder->setText(ToQ(DomainMailboxFolder() + FromQ(ui->edtUserName->text()) + "/"));
}

bool TfrmAccount::Checks() {
    const std::string name = FromQ(ui->edtUserName->text());
    const std::string folder = FromQ(ui->edtFolder->text());
    const std::string alias = FromQ(ui->edtAlias->text());
    bool nameTaken = false;
    bool folderTaken = false;
    if (Accounts != nullptr)
        for (const auto& other : Accounts->All()) {
            if (!IsOtherAccount(*other))
                continue;
            nameTaken = nameTaken || other->MailboxName == name;
            // Compared as stored, so "box" and "box/" are one folder.
            folderTaken =
                folderTaken || WithTrailingSeparator(other->Folder) == WithTrailingSeparator(folder);
        }
    return CheckField(true, !ui->edtRealName->text().isEmpty(), ui->edtRealName, "Не указано реальное имя.",
                      false) ||
           CheckField(true, !name.empty(), ui->edtUserName, "Не указано имя почтового ящика.", false) ||
           CheckField(true, IsValidLocalPart(name), ui->edtUserName, "Некорректное имя почтового ящика.",
                      false) ||
           CheckField(true, !nameTaken, ui->edtUserName, Format("Почтовый ящик %s уже существует.", name),
                      false) ||
           CheckField(true, !ui->edtPassword->text().isEmpty(), ui->edtPassword, "Не указан пароль.",
                      false) ||
           CheckField(true, !folder.empty(), ui->edtFolder, "Не указана папка.", false) ||
           CheckField(true, !folderTaken, ui->edtFolder,
                      Format("Папка %s используется другим почтовым ящиком.", folder), false) ||
           CheckField(true, ForceFolder(folder), ui->edtFolder, "Некорректное имя папки.", false) ||
           CheckField(!alias.empty(), IsValidMailPath("<" + alias + ">"), ui->edtAlias,
                      "Некорректный адрес e-mail.", false);
}

void TMvVAccount::ItemToForm() {
    if (auto* form = dynamic_cast<TfrmAccount*>(Form); form != nullptr)
        form->ItemToForm(*this);
}

void TMvVAccount::FormToItem() {
    if (auto* form = dynamic_cast<TfrmAccount*>(Form); form != nullptr)
        form->FormToItem(*this);
}

} // namespace mv
