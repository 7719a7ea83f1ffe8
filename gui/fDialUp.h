// The dial-up entries of the system's phone book; entries are made there, so there is no add or
// delete here.
#pragma once

#include "gui/MvListForms.h"

namespace Ui {
class TfrmDialUp;
}

namespace mv {

class TMvVDialUp;
class TMvVDialUpEntry;

class TfrmDialUp final : public TMvListEditor {
    Q_OBJECT
public:
    explicit TfrmDialUp(QWidget* parent = nullptr);
    ~TfrmDialUp() override;

    void ObjectToForm(TMvVDialUp& wrapper);
    static void RenderEntry(const TMvVDialUpEntry& entry, QTreeWidgetItem& row);

protected:
    void ItemToListItem(TMvVCollectionItem& item, QTreeWidgetItem& row) override;
    std::string DeleteQuestion(TMvVCollectionItem&) override { return {}; }

private:
    std::unique_ptr<Ui::TfrmDialUp> ui;
};

} // namespace mv
