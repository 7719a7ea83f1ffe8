// One rule of the IP filter.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

namespace Ui {
class TfrmIPFilterItem;
}

namespace mv {

class TMvVIPFilterItem;

// Property form for a single IP filter rule, filled and read by TMvVIPFilterItem; UpdateControls
// stops the last checked protocol box from being cleared.
class TfrmIPFilterItem final : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmIPFilterItem(QWidget* parent = nullptr);
    ~TfrmIPFilterItem() override;

    void ItemToForm(const TMvVIPFilterItem& rule);
    void FormToItem(TMvVIPFilterItem& rule);
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    std::unique_ptr<Ui::TfrmIPFilterItem> ui;
};

} // namespace mv
