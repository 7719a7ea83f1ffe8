// One external POP3 account of the collector; TLS on "Дополнительно". "Проверить" tries the values in the
// form (not the saved ones) on a worker thread: connect, log in, quit; the window stays responsive and the
// result comes back as a message.
#pragma once

#include "gui/MvPropertyForm.h"
#include "gui/MvTlsFields.h"

#include <atomic>
#include <memory>
#include <thread>

namespace Ui {
class TfrmPOP3ClientItem;
}

class QComboBox;

namespace mv {

class TMvVPOP3ClientItem;
struct TMvLoginCheckResult;

// The mailbox names of the live account list, in its order.
QStringList MailboxNames();

class TfrmPOP3ClientItem final : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmPOP3ClientItem(QWidget* parent = nullptr);
    ~TfrmPOP3ClientItem() override; // ends a running check

    void ItemToForm(const TMvVPOP3ClientItem& account);
    void FormToItem(TMvVPOP3ClientItem& account);
    // Closing the form ends a running check; its result is then not shown.
    void done(int result) override;

protected:
    bool Checks() override;

private:
    TMvFieldControls FieldControls() const;
    void btnTestClick();
    void ShowTestResult(int generation, const TMvLoginCheckResult& result);
    void StopTest();

    std::unique_ptr<Ui::TfrmPOP3ClientItem> ui;
    TMvClientTlsControls FTls;
    int32_t FTimeout = 0; // the account's; the form has no field for it
    std::atomic<bool> FTestCancel{false};
    bool FTestRunning = false;
    int FTestGeneration = 0; // a result of an earlier check is not shown
    std::thread FTestThread; // last member: joined before the rest goes
};

} // namespace mv
