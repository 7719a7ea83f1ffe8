// The domain's property form: name, administrator, folders and the way to the Internet.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

namespace Ui {
class TfrmDomain;
}

namespace mv {

class TMvVDomain;

class TfrmDomain : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmDomain(QWidget* parent = nullptr);
    ~TfrmDomain() override;

    void ObjectToForm(const TMvVDomain& domain);
    void FormToObject(TMvVDomain& domain) const;
    void UpdateControls() override;

    // Whether the computer has dial-up; without it the connection type cannot be changed.
    // ObjectToForm takes it from the live dial-up manager.
    bool DialUpAvailable = false;

protected:
    bool Checks() override;

private:
    // The control of each field of the description that has one.
    TMvFieldControls FieldControls() const;

    std::unique_ptr<Ui::TfrmDomain> FUi;
};

} // namespace mv
