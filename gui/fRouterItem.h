// One sorting rule of the router.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

namespace Ui {
class TfrmRouterItem;
}

namespace mv {

class TMvVRouterItem;

// The constructor wires the Add and Delete buttons to the private handlers.
class TfrmRouterItem final : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmRouterItem(QWidget* parent = nullptr);
    ~TfrmRouterItem() override;

    // Also refills the recipient drop-down from MailboxNames.
    void ItemToForm(const TMvVRouterItem& rule);
    void FormToItem(TMvVRouterItem& rule);
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    void btnAddClick();
    void btnDeleteClick();

    std::unique_ptr<Ui::TfrmRouterItem> ui;
};

} // namespace mv
