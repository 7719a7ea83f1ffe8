// The SMTP server's property form: port, idle time-out, authentication and, on "Дополнительно",
// the limits that keep a misbehaving client in check.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

namespace Ui {
class TfrmSMTPServer;
}

namespace mv {

class TMvVSMTPServer;

class TfrmSMTPServer : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmSMTPServer(QWidget* parent = nullptr);
    ~TfrmSMTPServer() override;

    void ObjectToForm(const TMvVSMTPServer& server);
    void FormToObject(TMvVSMTPServer& server) const;
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    std::unique_ptr<Ui::TfrmSMTPServer> FUi;
    int32_t FShownMaxMessageSize = 0; // bytes, kept exact while its field shows it unchanged
};

// The checks of the address ban, shared by both servers: with a ban (failures > 0) its counting
// period and its duration must be more than 0.
bool BanChecksFail(QLineEdit* failures, QLineEdit* windowMinutes, QLineEdit* banMinutes);

} // namespace mv
