// The scheduler's form: the list of tasks, each row the task in words, with commands to add, edit
// and delete tasks, and the switch that runs or holds them all.
#pragma once

#include "gui/MvPropertyForm.h"

#include <memory>

class QTreeWidgetItem;

namespace Ui {
class TfrmScheduler;
}

namespace mv {

class TfrmSchedule;
class TMvVSchedule;
class TMvVScheduler;

// Columns of a task's row.
enum TMvScheduleColumn {
    colName,
    colTask,
    colTime,
    colPeriod,
    colDays,
    colConditions,
    colConnection,
    ScheduleColumnCount
};

// Clears the row and fills it from the task; a disabled task's row is greyed.
void ItemToListItem(const TMvVSchedule& task, QTreeWidgetItem& row);

class TfrmScheduler : public TMvVPropertyForm {
    Q_OBJECT
public:
    // taskForm edits one task; not owned.
    explicit TfrmScheduler(TfrmSchedule* taskForm, QWidget* parent = nullptr);
    ~TfrmScheduler() override;

    TfrmSchedule* TaskForm() const { return FTaskForm; }
    void ObjectToForm(TMvVScheduler& scheduler);
    void FormToObject(TMvVScheduler& scheduler) const;
    void UpdateControls() override;

    // The commands; each works on the scheduler given to ObjectToForm.
    void AddTask();
    void EditTask();
    void DeleteTask();

private:
    // Index of the selected row's task, or -1.
    int SelectedIndex() const;
    QTreeWidgetItem* AppendRow(const TMvVSchedule& task);

    std::unique_ptr<Ui::TfrmScheduler> FUi;
    TfrmSchedule* FTaskForm;
    TMvVScheduler* FScheduler = nullptr; // the wrapper being edited
};

} // namespace mv
