// One dial-up entry: its numbers, dialling and its own credentials.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

namespace Ui {
class TfrmDialUpEntry;
}

namespace mv {

class TMvVDialUpEntry;

class TfrmDialUpEntry final : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmDialUpEntry(QWidget* parent = nullptr);
    ~TfrmDialUpEntry() override;

    void ItemToForm(const TMvVDialUpEntry& entry);
    void FormToItem(TMvVDialUpEntry& entry);
    // Overrides the property form's UpdateControls. It runs when the own-credentials box changes
    // and after every edit to the phone list.
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    void btnAddClick();
    void btnEditClick();
    void btnDeleteClick();
    // step -1 moves the selected additional number one line up, 1 one line down.
    void MovePhone(int step);

    std::unique_ptr<Ui::TfrmDialUpEntry> ui;
};

} // namespace mv
