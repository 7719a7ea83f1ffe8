// The task form: one scheduled task on three pages (when it runs, on which conditions, over which
// connection), with the task's own enabling rules and checks.
#pragma once

#include "gui/MvPropertyForm.h"
#include "scheduler/MvSchedulerSettings.h"

#include <QString>

#include <array>
#include <cstdint>
#include <memory>

class QCheckBox;

namespace Ui {
class TfrmSchedule;
}

namespace mv {

class TMvVSchedule;

// A time of day in a time field: milliseconds since midnight shown as "hh:mm" (seconds are kept
// in the task but not shown), read back with its seconds; -1 for a text that is no time.
QString TimeText(int32_t milliseconds);
int32_t TimeOf(const QString& text);

// The end of a task that runs around the clock.
inline constexpr int32_t EndOfDay = schedule_fields::EndOfDay;

class TfrmSchedule : public TMvVPropertyForm {
    Q_OBJECT
public:
    explicit TfrmSchedule(QWidget* parent = nullptr);
    ~TfrmSchedule() override;

    void ItemToForm(const TMvVSchedule& task);
    void FormToItem(TMvVSchedule& task) const;
    void UpdateControls() override;

protected:
    bool Checks() override;

private:
    bool TimeChecks();
    bool ConditionChecks();
    TMvFieldControls FieldControls() const;
    QWidget* ConnectionPage() const;

    std::unique_ptr<Ui::TfrmSchedule> FUi;
    std::array<QCheckBox*, 7> FDays{}; // Monday first
};

} // namespace mv
