// The POP3 collector's external accounts.
#pragma once

#include "gui/MvListForms.h"

namespace Ui {
class TfrmPOP3Client;
}

namespace mv {

class TMvVPOP3Client;
class TMvVPOP3ClientItem;

class TfrmPOP3Client final : public TMvListEditor {
    Q_OBJECT
public:
    explicit TfrmPOP3Client(QWidget* parent = nullptr);
    ~TfrmPOP3Client() override;

    void ObjectToForm(TMvVPOP3Client& wrapper);
    // Draws one account into a row: host, user name, delivery target, image, and a greyed state
    // when disabled; static, so it needs no form.
    static void RenderAccount(const TMvVPOP3ClientItem& account, QTreeWidgetItem& row);

protected:
    void ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) override;
    // Names the account's host in the question asked before deleting it.
    std::string DeleteQuestion(TMvVCollectionItem& item) override;

private:
    std::unique_ptr<Ui::TfrmPOP3Client> ui;
};

} // namespace mv
