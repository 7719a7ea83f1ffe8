// The relay client's property form: the relay server, its time-out, the EHLO name and the login;
// TLS on "Дополнительно".
// "Проверить" tries the values in the form (not the saved ones) on a worker thread: connect, greet,
// log in, quit; the window stays responsive and the result comes back as a message.
#pragma once

#include "gui/MvPropertyForm.h"
#include "gui/MvTlsFields.h"

#include <atomic>
#include <memory>
#include <thread>

namespace Ui {
class TfrmSMTPClient;
}

namespace mv {

class TMvVSMTPClient;
struct TMvLoginCheckResult;

class TfrmSMTPClient : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmSMTPClient(QWidget* parent = nullptr);
    ~TfrmSMTPClient() override; // ends a running check

    void ObjectToForm(const TMvVSMTPClient& client);
    void FormToObject(TMvVSMTPClient& client) const;
    void UpdateControls() override;
    // Closing the form ends a running check; its result is then not shown.
    void done(int result) override;

protected:
    bool Checks() override;

private:
    TMvFieldControls FieldControls() const;
    void btnTestClick();
    void ShowTestResult(int generation, const TMvLoginCheckResult& result);
    void StopTest();

    std::unique_ptr<Ui::TfrmSMTPClient> FUi;
    TMvClientTlsControls FTls;
    std::atomic<bool> FTestCancel{false};
    bool FTestRunning = false;
    int FTestGeneration = 0; // a result of an earlier check is not shown
    std::thread FTestThread; // last member: joined before the rest goes
};

} // namespace mv
