#include "gui/MvSchedulerForms.h"

#include "gui/MvVComponents.h"
#include "gui/fSchedule.h"
#include "gui/fScheduler.h"

namespace mv {

void CreateSchedulerForms(QWidget* parent) {
    auto* taskForm = new TfrmSchedule(parent);
    auto* listForm = new TfrmScheduler(taskForm, parent);
    if (VScheduler == nullptr)
        return;
    VScheduler->Form = listForm;
    // Tasks read later are new wrappers: the list form gives each its form before editing it.
    for (const auto& task : VScheduler->Tasks.All())
        task->Form = taskForm;
}

} // namespace mv
