/*
 * Implements the scheduler form: a tree list with one row per task in the TMvVScheduler given to
 * ObjectToForm. Row i always shows task i, because rows are appended in task order and added or
 * deleted together with their tasks. Add, Edit and Delete change that scheduler's task list
 * directly, each editing through the shared task form. FormToObject writes back only the enabled
 * switch.
 */
#include "gui/fScheduler.h"

#include "gui/MvVComponents.h"
#include "gui/fSchedule.h"
#include "ui_fScheduler.h"

#include <QApplication>
#include <QHeaderView>
#include <QPalette>
#include <QStyle>

namespace mv {

namespace {

QIcon TaskIcon() {
    return QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView);
}

// A task with neither flag reads as receive-only, as in the task form.
std::string TaskText(const TMvVSchedule& task) {
    if (task.Send && task.Receive)
        return "Отпр./прием";
    return task.Send ? "Отправка" : "Прием";
}

// Uses the same rule as the task form: a one-time task has equal start and end.
bool Periodic(const TMvVSchedule& task) {
    return task.TimeTo != task.TimeFrom;
}

// Example: 08:00 to 18:00 gives "08:00-18:00", 0 to EndOfDay gives the all-day text, and a
// one-time task shows only its start.
std::string TimeSpanText(const TMvVSchedule& task) {
    const std::string from = FromQ(TimeText(task.TimeFrom));
    if (!Periodic(task))
        return from;
    if (task.TimeFrom == 0 && task.TimeTo == EndOfDay)
        return "24 ч.";
    return from + "-" + FromQ(TimeText(task.TimeTo));
}

// Blank for one-time tasks and for a zero period.
std::string PeriodText(const TMvVSchedule& task) {
    return Periodic(task) && task.Period > 0 ? FromQ(TimeText(task.Period)) : std::string();
}

// Example: Monday and Friday give DayNames[0] + ", " + DayNames[4].
std::string DaysText(const TMvVSchedule& task) {
    std::string text;
    for (size_t day = 0; day < task.Days.size(); ++day)
        if (task.Days[day])
            text += (text.empty() ? "" : ", ") + std::string(DayNames[day]);
    return text;
}

std::string ConditionsText(const TMvVSchedule& task) {
    const bool any = task.MsgCount > 0 || task.MsgSize > 0 || task.MsgWait > 0 || !task.FlagFile.empty();
    return any ? "Да" : "Нет";
}

std::string ConnectionText(const TMvVSchedule& task) {
    if (!task.OwnConnectSettings)
        return "<стандартное>";
    if (!task.UseRAS)
        return "Локальная сеть";
    if (task.RASConnection.empty())
        return "Установленное соединение";
    return task.RASConnection + (task.UseAnyRASConnection ? " или установленное" : "");
}

} // namespace

void ItemToListItem(const TMvVSchedule& task, QTreeWidgetItem& row) {
    // The texts are in TMvScheduleColumn order, so texts[column] lands in its column.
    const std::array<std::string, ScheduleColumnCount> texts{
        task.Name,      TaskText(task),       TimeSpanText(task),  PeriodText(task),
        DaysText(task), ConditionsText(task), ConnectionText(task)};
    // An empty QVariant clears the grey again when an edited task has been re-enabled.
    const QVariant foreground =
        task.Enabled ? QVariant()
                     : QVariant(QApplication::palette().brush(QPalette::Disabled, QPalette::Text));
    for (int column = 0; column < ScheduleColumnCount; ++column) {
        row.setText(column, ToQ(texts[static_cast<size_t>(column)]));
        row.setData(column, Qt::ForegroundRole, foreground);
    }
    row.setIcon(colName, TaskIcon());
}

// The wrapper moves its values through the form it was given.
void TMvVScheduler::ObjectToForm() {
    if (auto* form = dynamic_cast<TfrmScheduler*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVScheduler::FormToObject() {
    if (auto* form = dynamic_cast<TfrmScheduler*>(Form); form != nullptr)
        form->FormToObject(*this);
}

TfrmScheduler::TfrmScheduler(TfrmSchedule* taskForm, QWidget* parent)
    : TMvVPropertyForm(parent, "s_scheduler.htm"), FUi(std::make_unique<Ui::TfrmScheduler>()),
      FTaskForm(taskForm) {
    FUi->setupUi(this);
    Ui::TfrmScheduler& ui = *FUi;
    QHeaderView* header = ui.livItems->header();
    header->setSectionsClickable(false);
    // The summary columns take the width of their words; the name takes what it is given.
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(colName, QHeaderView::Interactive);
    header->setStretchLastSection(true);
    ui.livItems->setColumnWidth(colName, 110);
    InitPropertyForm(TaskIcon());
    SetFirstControl(ui.livItems);
    connect(ui.btnAdd, &QPushButton::clicked, this, &TfrmScheduler::AddTask);
    connect(ui.btnEdit, &QPushButton::clicked, this, &TfrmScheduler::EditTask);
    connect(ui.btnDelete, &QPushButton::clicked, this, &TfrmScheduler::DeleteTask);
    connect(ui.livItems, &QTreeWidget::itemDoubleClicked, this, [this] { EditTask(); });
    connect(ui.livItems, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateControls(); });
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        button->setAccessibleName(button->text().remove(QLatin1Char('&')));
    ui.livItems->setAccessibleName(QStringLiteral("Задания"));
    PublishObjectNames(this);
}

TfrmScheduler::~TfrmScheduler() = default;

// The scheduler is kept so that the commands can later change its task list. Updates are paused so
// the list repaints once, not once per row.
void TfrmScheduler::ObjectToForm(TMvVScheduler& scheduler) {
    FScheduler = &scheduler;
    Ui::TfrmScheduler& ui = *FUi;
    ui.livItems->setUpdatesEnabled(false);
    ui.livItems->clear();
    for (const auto& task : scheduler.Tasks.All())
        AppendRow(*task);
    ui.livItems->setUpdatesEnabled(true);
    ui.chbEnabled->setChecked(scheduler.Enabled);
    Open(scheduler.Title);
}

// Task changes need nothing here; the commands have already applied them to the scheduler.
void TfrmScheduler::FormToObject(TMvVScheduler& scheduler) const {
    scheduler.Enabled = FUi->chbEnabled->isChecked();
}

void TfrmScheduler::UpdateControls() {
    const bool selected = SelectedIndex() >= 0;
    EnableControl(FUi->btnEdit, selected);
    EnableControl(FUi->btnDelete, selected);
}

int TfrmScheduler::SelectedIndex() const {
    const QList<QTreeWidgetItem*> selection = FUi->livItems->selectedItems();
    // The index of the first selected top-level row, which is also its task's index.
    return selection.isEmpty() ? -1 : FUi->livItems->indexOfTopLevelItem(selection.front());
}

QTreeWidgetItem* TfrmScheduler::AppendRow(const TMvVSchedule& task) {
    auto* row = new QTreeWidgetItem(FUi->livItems); // owned by the list
    ItemToListItem(task, *row);
    return row;
}

void TfrmScheduler::AddTask() {
    if (FScheduler == nullptr)
        return;
    // Made outside the list and added only when confirmed.
    TMvVSchedule task;
    // The task is edited as a standalone copy; on cancel it is simply dropped.
    task.SetNewDefaults();
    task.Form = FTaskForm;
    if (task.Edit(false)) {
        TMvVSchedule& added = FScheduler->Tasks.Add();
        // The confirmed values are copied into the new list entry by saving to a stream and
        // loading back. Seek(0) rewinds the stream so the load reads from the start.
        TMvStream copy;
        task.SaveToStream(copy);
        copy.Seek(0);
        added.LoadFromStream(copy);
        added.Form = FTaskForm;
        QTreeWidgetItem* row = AppendRow(added);
        // The new row is selected, scrolled to and focused, so Edit and Delete apply to it at
        // once.
        FUi->livItems->setCurrentItem(row);
        row->setSelected(true);
        FUi->livItems->scrollToItem(row);
        FUi->livItems->setFocus(Qt::OtherFocusReason);
    }
    UpdateControls();
}

void TfrmScheduler::EditTask() {
    const int index = SelectedIndex();
    if (FScheduler == nullptr || index < 0)
        return;
    // The stored task is edited in place; on confirmation only its row at the same index is
    // refilled.
    TMvVSchedule& task = FScheduler->Tasks.Items(static_cast<size_t>(index));
    task.Form = FTaskForm;
    if (task.Edit(true)) {
        ItemToListItem(task, *FUi->livItems->topLevelItem(index));
        FUi->livItems->setFocus(Qt::OtherFocusReason);
    }
    UpdateControls();
}

void TfrmScheduler::DeleteTask() {
    const int index = SelectedIndex();
    if (FScheduler == nullptr || index < 0)
        return;
    // The name is read before the deletion, only for the prompt.
    const std::string& name = FScheduler->Tasks.Items(static_cast<size_t>(index)).Name;
    if (AskYesNo("Подтверждение", "Удалить задание '" + name + "'?", TMvBoxIcon::Question)) {
        FScheduler->Tasks.Delete(static_cast<size_t>(index));
        // The row at the same index is removed so rows and tasks stay aligned. Afterwards the
        // list's current row, if any, is selected so the buttons remain usable.
        delete FUi->livItems->takeTopLevelItem(index);
        if (QTreeWidgetItem* current = FUi->livItems->currentItem(); current != nullptr)
            current->setSelected(true);
    }
    UpdateControls();
}

} // namespace mv
