// The accounts editor. Unlike the other lists it writes the component after every single change
// (an account's mailbox folder is created or deleted at once, so the list must follow at once),
// and it has one closing button.
#pragma once

#include "gui/MvListForms.h"

namespace Ui {
class TfrmAccounts;
}

namespace mv {

class TMvVAccount;
class TMvVAccountManager;

class TfrmAccounts final : public TMvListEditor {
    Q_OBJECT
public:
    explicit TfrmAccounts(QWidget* parent = nullptr);
    ~TfrmAccounts() override;

    void ObjectToForm(TMvVAccountManager& wrapper);
    static void RenderAccount(const TMvVAccount& account, QTreeWidgetItem& row);
    // Every way of closing is "Закрыть": the component already holds every change, and a
    // cancelled edit would put the wrapper back behind it.
    void reject() override;

protected:
    void ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) override;
    std::string DeleteQuestion(TMvVCollectionItem& item) override;
    void ItemConfirmed(TMvVCollectionItem& item, bool isNew) override;
    void ItemDeleting(TMvVCollectionItem& item) override;
    void ListChanged() override;

private:
    void ShowCount();

    std::unique_ptr<Ui::TfrmAccounts> ui;
    TMvVAccountManager* FWrapper = nullptr;
};

} // namespace mv
