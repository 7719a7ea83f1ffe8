// The router's sorting rules and its own settings.
#pragma once

#include "gui/MvListForms.h"

namespace Ui {
class TfrmRouter;
}

namespace mv {

class TMvVRouter;
class TMvVRouterItem;

// List handling comes from TMvListEditor, which calls the overridden ItemToListItem and
// DeleteQuestion for each rule.
class TfrmRouter final : public TMvListEditor {
    Q_OBJECT
public:
    explicit TfrmRouter(QWidget* parent = nullptr);
    ~TfrmRouter() override;

    // Non-const: the list editor is given the router's Rules.
    void ObjectToForm(TMvVRouter& wrapper);
    void FormToObject(TMvVRouter& wrapper);
    void UpdateControls() override;
    // Static, so a rule can be drawn into any row without a form instance.
    static void RenderRule(const TMvVRouterItem& rule, QTreeWidgetItem& row);

protected:
    bool Checks() override;
    void ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) override;
    std::string DeleteQuestion(TMvVCollectionItem& item) override;

private:
    std::unique_ptr<Ui::TfrmRouter> ui;
};

} // namespace mv
