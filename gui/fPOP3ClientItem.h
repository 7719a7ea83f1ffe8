// One external POP3 account of the collector.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

namespace Ui {
class TfrmPOP3ClientItem;
}

class QComboBox;

namespace mv {

class TMvVPOP3ClientItem;

// The mailbox names of the live account list, in its order.
QStringList MailboxNames();

class TfrmPOP3ClientItem final : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmPOP3ClientItem(QWidget* parent = nullptr);
    ~TfrmPOP3ClientItem() override;

    void ItemToForm(const TMvVPOP3ClientItem& account);
    void FormToItem(TMvVPOP3ClientItem& account);

protected:
    bool Checks() override;

private:
    std::unique_ptr<Ui::TfrmPOP3ClientItem> ui;
};

} // namespace mv
