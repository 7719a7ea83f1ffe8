// The relay client's property form: the relay server, its time-out, the EHLO name and the login.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

namespace Ui {
class TfrmSMTPClient;
}

namespace mv {

class TMvVSMTPClient;

class TfrmSMTPClient : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmSMTPClient(QWidget* parent = nullptr);
    ~TfrmSMTPClient() override;

    void ObjectToForm(const TMvVSMTPClient& client);
    void FormToObject(TMvVSMTPClient& client) const;
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    std::unique_ptr<Ui::TfrmSMTPClient> FUi;
};

} // namespace mv
