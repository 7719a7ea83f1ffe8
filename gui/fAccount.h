// One account: its user, mailbox, password and folder.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

namespace Ui {
class TfrmAccount;
}

namespace mv {

class TMvVAccount;
template <class T>
class TMvCollection;

// "dd/mm/yyyy hh:mm" of a stored time, "<нет>" for none.
QString AccountTimeText(double stored);

class TfrmAccount final : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmAccount(QWidget* parent = nullptr);
    ~TfrmAccount() override;

    void ItemToForm(const TMvVAccount& account);
    void FormToItem(TMvVAccount& account);

    // The list whose other accounts the name and folder must not repeat; set by the editor.
    const TMvCollection<TMvVAccount>* Accounts = nullptr;

protected:
    bool Checks() override;

private:
    void edtRealNameChange();
    void edtUserNameChange();
    bool IsOtherAccount(const TMvVAccount& account) const { return &account != FAccount; }
    // The control of each field of the description that has one.
    TMvFieldControls FieldControls() const;

    std::unique_ptr<Ui::TfrmAccount> ui;
    const TMvVAccount* FAccount = nullptr; // the one being edited
    bool FExisting = false;
    bool FFilling = false;
};

} // namespace mv
