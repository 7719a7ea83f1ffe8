// The POP3 server's property form: port, idle time-out, the login methods and, on
// "Дополнительно", the session and login limits and TLS.
#pragma once

#include "gui/MvPropertyForm.h"
#include "gui/fSMTPServer.h"

#include <memory>

namespace Ui {
class TfrmPOP3Server;
}

namespace mv {

class TMvVPOP3Server;

class TfrmPOP3Server : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmPOP3Server(QWidget* parent = nullptr);
    ~TfrmPOP3Server() override;

    void ObjectToForm(const TMvVPOP3Server& server);
    void FormToObject(TMvVPOP3Server& server) const;
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    TMvFieldControls FieldControls() const;

    std::unique_ptr<Ui::TfrmPOP3Server> FUi;
    TMvServerTlsControls FTls{};
};

} // namespace mv
