// The IP filter's list of rules.
#pragma once

#include "gui/MvListForms.h"

namespace Ui {
class TfrmIPFilter;
}

namespace mv {

class TMvVIPFilter;
class TMvVIPFilterItem;

// List editor for the IP filter's rules; ObjectToForm and FormToObject are called from the
// TMvVIPFilter wrapper's methods of the same names.
class TfrmIPFilter final : public TMvListEditor {
    Q_OBJECT
public:
    explicit TfrmIPFilter(QWidget* parent = nullptr);
    ~TfrmIPFilter() override;

    void ObjectToForm(TMvVIPFilter& wrapper);
    void FormToObject(TMvVIPFilter& wrapper);
    // Static, so a row can be drawn from a rule without a form instance.
    static void RenderRule(const TMvVIPFilterItem& rule, QTreeWidgetItem& row);

protected:
    void ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) override;
    std::string DeleteQuestion(TMvVCollectionItem& item) override;
    bool ListEnabled() const override;

private:
    std::unique_ptr<Ui::TfrmIPFilter> ui;
};

} // namespace mv
