// The scheduler's two forms, made once at start-up and reused for every edit.
#pragma once

class QWidget;

namespace mv {

// Makes the task list form and the task form (owned by parent) and gives them to VScheduler and
// its task wrappers.
void CreateSchedulerForms(QWidget* parent);

} // namespace mv
