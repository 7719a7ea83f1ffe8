// The log's property form: where the log goes, how large a file may grow, how much it says.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

class QButtonGroup;

namespace Ui {
class TfrmLog;
}

namespace mv {

class TMvVLog;

class TfrmLog : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmLog(QWidget* parent = nullptr);
    ~TfrmLog() override;

    void ObjectToForm(const TMvVLog& log);
    void FormToObject(TMvVLog& log) const;
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    // The control of each field of the description that has one of its own.
    TMvFieldControls FieldControls() const;

    std::unique_ptr<Ui::TfrmLog> FUi;
    QButtonGroup* FMode;  // ids: the modes 0..3
    QButtonGroup* FLevel; // ids: the levels 0..2
};

} // namespace mv
