/*
 * Implements the task form and the task wrapper's link to it. ItemToForm spreads a TMvVSchedule
 * over the controls and FormToItem builds one back from them. The encoding is shared: a one-time
 * task has TimeFrom equal to TimeTo, and a condition is off when its value is zero or empty.
 * UpdateControls enables only the controls the current choices use. Checks runs the name, time and
 * condition checks in that order, and only then runs the settings' own rules on a task built from
 * the form. FieldControls tells those rules which control to point at.
 */
#include "gui/fSchedule.h"

#include "base/MvTimeOfDay.h"
#include "gui/MvVComponents.h"
#include "scheduler/MvDialUp.h"
#include "ui_fSchedule.h"

#include <QStyle>

#include <algorithm>

namespace mv {

namespace {

// Five characters fit "hh:mm"; the width set below is measured on one more digit plus a margin.
constexpr int TimeFieldLength = 5;
constexpr int CountFieldDigits = 6;

// The values are cobTask's item indices, so the combo's item order must stay Send-and-receive,
// Send, Receive for ItemToForm and FormToItem to agree.
enum TTaskKind { SendAndReceive = 0, SendOnly = 1, ReceiveOnly = 2 };

// Quotes the field's own text so the user sees what was rejected.
std::string BadTimeMessage(const QLineEdit* field) {
    return "Некорректное значение времени: " + FromQ(field->text()) + ".";
}

bool IsTimeText(const QLineEdit* field) {
    return IsValidTime(FromQ(field->text()));
}

// The DialUp object may be absent; then dial-up counts as unavailable rather than being called.
bool DialUpAvailable() {
    return DialUp != nullptr && DialUp->Available();
}

} // namespace

QString TimeText(int32_t milliseconds) {
    return ToQ(MsToTimeStr(milliseconds, false));
}

int32_t TimeOf(const QString& text) {
    return TimeStrToMs(FromQ(text));
}

// The wrapper moves its values through the form it was given.
void TMvVSchedule::ItemToForm() {
    // Does nothing when Form is null or is some other kind of form.
    if (auto* form = dynamic_cast<TfrmSchedule*>(Form); form != nullptr)
        form->ItemToForm(*this);
}

void TMvVSchedule::FormToItem() {
    if (auto* form = dynamic_cast<TfrmSchedule*>(Form); form != nullptr)
        form->FormToItem(*this);
}

TfrmSchedule::TfrmSchedule(QWidget* parent)
    : TMvVPropertyForm(parent, "s_scheduler.htm"), FUi(std::make_unique<Ui::TfrmSchedule>()) {
    FUi->setupUi(this);
    Ui::TfrmSchedule& ui = *FUi;
    // Monday first, matching DayNames and the task's Days array, so one index addresses the label,
    // the checkbox and the stored day.
    FDays = {ui.chbMonday, ui.chbTuesday,  ui.chbWednesday, ui.chbThursday,
             ui.chbFriday, ui.chbSaturday, ui.chbSunday};
    for (size_t day = 0; day < FDays.size(); ++day)
        FDays[day]->setText(QString::fromUtf8(DayNames[day]));
    for (QLineEdit* field : {ui.edtAt, ui.edtFrom, ui.edtTo, ui.edtPeriod, ui.edtMsgWait}) {
        InstallTimeFieldKeyPress(field);
        field->setMaxLength(TimeFieldLength);
        field->setFixedWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("00:000")) + 12);
    }
    MakeNumberField(ui.edtMsgCount, CountFieldDigits);
    MakeNumberField(ui.edtMsgSize, CountFieldDigits);
    for (QLineEdit* field : {ui.edtMsgCount, ui.edtMsgSize})
        field->setFixedWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 12);
    InitPropertyForm(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    SetFirstControl(ui.edtName);
    // Toggling any of these controls reruns UpdateControls, so the dependent fields enable and
    // disable as the user clicks.
    UpdateControlsOn({ui.rbtOnce, ui.rbtPeriodic, ui.chbAllDay, ui.chbMsgCount, ui.chbMsgSize, ui.chbMsgWait,
                      ui.chbFlagFile, ui.chbOwnConnectSettings, ui.rbtUseLocalNet, ui.rbtUseRAS,
                      ui.chbRASConnection, ui.chbUseAnyRASConnection});
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        button->setAccessibleName(button->text().remove(QLatin1Char('&')));
    // A field labelled by a QLabel takes the label's text, without the mnemonic '&' and the
    // trailing ':', as its accessible name.
    for (QLabel* label : findChildren<QLabel*>())
        if (label->buddy() != nullptr)
            label->buddy()->setAccessibleName(
                label->text().remove(QLatin1Char('&')).remove(QLatin1Char(':')));
    // These names are set after the buddy loop so that they replace whatever it assigned.
    ui.edtAt->setAccessibleName(QStringLiteral("в"));
    ui.edtFrom->setAccessibleName(QStringLiteral("с"));
    ui.edtTo->setAccessibleName(QStringLiteral("до"));
    // Each field switched by a checkbox borrows that checkbox's name, which the button loop above
    // has already stripped of '&'. These lines must therefore stay after that loop.
    ui.edtMsgCount->setAccessibleName(ui.chbMsgCount->accessibleName());
    ui.edtMsgSize->setAccessibleName(ui.chbMsgSize->accessibleName());
    ui.edtMsgWait->setAccessibleName(ui.chbMsgWait->accessibleName());
    ui.edtFlagFile->setAccessibleName(ui.chbFlagFile->accessibleName());
    ui.cobRASConnection->setAccessibleName(ui.chbRASConnection->accessibleName());
    PublishObjectNames(this);
}

TfrmSchedule::~TfrmSchedule() = default;

QWidget* TfrmSchedule::ConnectionPage() const {
    return FUi->tshConnection;
}

void TfrmSchedule::ItemToForm(const TMvVSchedule& task) {
    Ui::TfrmSchedule& ui = *FUi;
    ui.edtName->setText(ToQ(task.Name));
    // A task with neither Send nor Receive set is shown as receive-only. FormToItem then stores
    // Receive as true.
    ui.cobTask->setCurrentIndex(task.Send && task.Receive ? SendAndReceive
                                : task.Send               ? SendOnly
                                                          : ReceiveOnly);

    // Both the "at" field and the "from" field get TimeFrom, so switching between one-time and
    // periodic keeps a sensible start.
    const bool once = task.TimeFrom == task.TimeTo;
    ui.rbtOnce->setChecked(once);
    ui.rbtPeriodic->setChecked(!once);
    // Only the exact span 0..EndOfDay counts as all day.
    ui.chbAllDay->setChecked(task.TimeFrom == 0 && task.TimeTo == EndOfDay);
    ui.edtAt->setText(TimeText(task.TimeFrom));
    ui.edtFrom->setText(TimeText(task.TimeFrom));
    ui.edtTo->setText(TimeText(task.TimeTo));
    ui.edtPeriod->setText(TimeText(task.Period));
    for (size_t day = 0; day < FDays.size(); ++day)
        FDays[day]->setChecked(task.Days[day]);
    ui.chbOwnConnectSettings->setChecked(task.OwnConnectSettings);
    ui.chbEnabled->setChecked(task.Enabled);

    // The checkbox is on only for a positive value; the field shows the value even when it is
    // zero.
    ui.chbMsgCount->setChecked(task.MsgCount > 0);
    ui.edtMsgCount->setText(DecimalText(task.MsgCount));
    ui.chbMsgSize->setChecked(task.MsgSize > 0);
    ui.edtMsgSize->setText(DecimalText(task.MsgSize));
    ui.chbMsgWait->setChecked(task.MsgWait > 0);
    ui.edtMsgWait->setText(TimeText(task.MsgWait));
    ui.chbFlagFile->setChecked(!task.FlagFile.empty());
    ui.edtFlagFile->setText(ToQ(task.FlagFile));
    ui.chbDeleteFlagFile->setChecked(task.DeleteFlagFile);

    ui.rbtUseRAS->setChecked(task.UseRAS);
    ui.rbtUseLocalNet->setChecked(!task.UseRAS);
    // The choice between local network and dial-up can only be changed when dial-up is available.
    EnableControl(ui.rbtUseRAS, DialUpAvailable());
    EnableControl(ui.rbtUseLocalNet, DialUpAvailable());
    ui.chbRASConnection->setChecked(task.UseRASConnection);
    // The list is rebuilt from the current dial-up entries on each load, so entries added
    // elsewhere show up here.
    ui.cobRASConnection->clear();
    if (VDialUp != nullptr)
        for (const auto& entry : VDialUp->Entries.All())
            ui.cobRASConnection->addItem(ToQ(entry->Name));
    // findText returns -1 when the stored name is not in the list, which leaves no entry selected.
    ui.cobRASConnection->setCurrentIndex(
        ui.cobRASConnection->findText(ToQ(task.RASConnection), Qt::MatchFixedString)); // case ignored
    // As in the domain editor: with dial-up chosen one of the two boxes stays checked, or both
    // would be disabled with no way to check either.
    ui.chbUseAnyRASConnection->setChecked(task.UseAnyRASConnection || !task.UseRASConnection);

    Open(task.Name);
}

void TfrmSchedule::FormToItem(TMvVSchedule& task) const {
    const Ui::TfrmSchedule& ui = *FUi;
    task.Enabled = ui.chbEnabled->isChecked();
    task.Name = FromQ(ui.edtName->text());
    task.OwnConnectSettings = ui.chbOwnConnectSettings->isChecked();
    // Example: index 1 (SendOnly) gives Send true and Receive false.
    const int kind = ui.cobTask->currentIndex();
    task.Send = kind == SendAndReceive || kind == SendOnly;
    task.Receive = kind == SendAndReceive || kind == ReceiveOnly;

    // A one-time task stores TimeTo equal to TimeFrom and a zero period; ItemToForm relies on this
    // equality to recognise it.
    if (ui.rbtOnce->isChecked()) {
        task.TimeFrom = TimeOf(ui.edtAt->text());
        task.TimeTo = task.TimeFrom;
        task.Period = 0;
    } else {
        if (ui.chbAllDay->isChecked()) {
            task.TimeFrom = 0;
            task.TimeTo = EndOfDay;
        } else {
            task.TimeFrom = TimeOf(ui.edtFrom->text());
            task.TimeTo = TimeOf(ui.edtTo->text());
        }
        task.Period = TimeOf(ui.edtPeriod->text());
    }

    // An unchecked condition is stored as 0 or an empty string, whatever its field holds. Example:
    // the count box is checked with "25" and gives 25; unchecked, it gives 0.
    task.MsgCount = ui.chbMsgCount->isChecked() ? DecimalOf(ui.edtMsgCount->text()) : 0;
    task.MsgSize = ui.chbMsgSize->isChecked() ? DecimalOf(ui.edtMsgSize->text()) : 0;
    task.MsgWait = ui.chbMsgWait->isChecked() ? TimeOf(ui.edtMsgWait->text()) : 0;
    task.FlagFile = ui.chbFlagFile->isChecked() ? FromQ(ui.edtFlagFile->text()) : std::string();
    task.DeleteFlagFile = ui.chbDeleteFlagFile->isChecked();
    for (size_t day = 0; day < FDays.size(); ++day)
        task.Days[day] = FDays[day]->isChecked();

    task.UseRAS = ui.rbtUseRAS->isChecked();
    task.UseRASConnection = ui.chbRASConnection->isChecked();
    // The name is taken from the combo even when a specific connection is not chosen, so the
    // previous choice survives.
    task.RASConnection = FromQ(ui.cobRASConnection->currentText());
    task.UseAnyRASConnection = ui.chbUseAnyRASConnection->isChecked();
}

void TfrmSchedule::UpdateControls() {
    Ui::TfrmSchedule& ui = *FUi;
    const bool periodic = ui.rbtPeriodic->isChecked();
    // The from/to window applies only to a periodic task that is not all day.
    const bool window = periodic && !ui.chbAllDay->isChecked();
    EnableControl(ui.edtAt, ui.rbtOnce->isChecked());
    for (QWidget* control : {static_cast<QWidget*>(ui.lblFrom), static_cast<QWidget*>(ui.lblTo),
                             static_cast<QWidget*>(ui.edtFrom), static_cast<QWidget*>(ui.edtTo)})
        EnableControl(control, window);
    for (QWidget* control : {static_cast<QWidget*>(ui.chbAllDay), static_cast<QWidget*>(ui.lblPeriod),
                             static_cast<QWidget*>(ui.edtPeriod)})
        EnableControl(control, periodic);

    EnableControl(ui.edtMsgCount, ui.chbMsgCount->isChecked());
    EnableControl(ui.edtMsgSize, ui.chbMsgSize->isChecked());
    EnableControl(ui.edtMsgWait, ui.chbMsgWait->isChecked());
    EnableControl(ui.edtFlagFile, ui.chbFlagFile->isChecked());
    EnableControl(ui.chbDeleteFlagFile, ui.chbFlagFile->isChecked());

    const bool ras = ui.rbtUseRAS->isChecked();
    // Each of the two boxes is enabled only while the other is checked. Example: with dial-up on,
    // the connection box checked and "any" unchecked, the connection box is disabled, so the only
    // checked box cannot be cleared.
    EnableControl(ui.chbRASConnection, ras && ui.chbUseAnyRASConnection->isChecked());
    EnableControl(ui.cobRASConnection, ras && ui.chbRASConnection->isChecked());
    EnableControl(ui.chbUseAnyRASConnection, ras && ui.chbRASConnection->isChecked());

    // The connection page is shown only when the task has its own connection settings.
    Pages()->setTabVisible(Pages()->indexOf(ConnectionPage()), ui.chbOwnConnectSettings->isChecked());
}

// Maps setting names to the control a failed rule should focus. TimeFrom points at whichever start
// field is in use; Send and Receive share the task combo, and Days points at Monday's box.
TMvFieldControls TfrmSchedule::FieldControls() const {
    const Ui::TfrmSchedule& ui = *FUi;
    return {{"Enabled", ui.chbEnabled},
            {"Name", ui.edtName},
            {"Send", ui.cobTask},
            {"Receive", ui.cobTask},
            {"TimeFrom", ui.rbtOnce->isChecked() ? ui.edtAt : ui.edtFrom},
            {"TimeTo", ui.edtTo},
            {"Period", ui.edtPeriod},
            {"MsgCount", ui.edtMsgCount},
            {"MsgSize", ui.edtMsgSize},
            {"MsgWait", ui.edtMsgWait},
            {"FlagFile", ui.edtFlagFile},
            {"DeleteFlagFile", ui.chbDeleteFlagFile},
            {"Days", ui.chbMonday},
            {"OwnConnectSettings", ui.chbOwnConnectSettings},
            {"UseRAS", ui.rbtUseRAS},
            {"UseRASConnection", ui.chbRASConnection},
            {"RASConnection", ui.cobRASConnection},
            {"UseAnyRASConnection", ui.chbUseAnyRASConnection}};
}

// What was typed first, in the form's order (a name is the first thing asked for); then the task's
// own rules on the task the form makes of it.
bool TfrmSchedule::Checks() {
    // Each check returns true on failure and stops the chain, so only the first problem is
    // reported.
    Ui::TfrmSchedule& ui = *FUi;
    if (CheckField(true, !ui.edtName->text().isEmpty(), ui.edtName, schedule_fields::NoNameMessage, false) ||
        TimeChecks() || ConditionChecks())
        return true;
    // The rules run on a fresh task filled from the form, so the task being edited is untouched
    // when a check fails.
    TMvVSchedule typed;
    FormToItem(typed);
    return SettingsChecksFail<TMvScheduleSettings>(typed, FieldControls());
}

// Each field's format is checked before TimeOf compares values, so the comparison never sees text
// that is not a time.
bool TfrmSchedule::TimeChecks() {
    Ui::TfrmSchedule& ui = *FUi;
    const bool once = ui.rbtOnce->isChecked();
    const bool periodic = ui.rbtPeriodic->isChecked();
    const bool window = periodic && !ui.chbAllDay->isChecked();
    if (CheckField(once, IsTimeText(ui.edtAt), ui.edtAt, BadTimeMessage(ui.edtAt), false) ||
        CheckField(window, IsTimeText(ui.edtFrom), ui.edtFrom, BadTimeMessage(ui.edtFrom), false) ||
        CheckField(window, IsTimeText(ui.edtTo), ui.edtTo, BadTimeMessage(ui.edtTo), false))
        return true;
    // A window that starts where it ends would be stored as a one-time task: the choice of a
    // periodic task is only seen here.
    return CheckField(window, TimeOf(ui.edtFrom->text()) < TimeOf(ui.edtTo->text()), ui.edtFrom,
                      schedule_fields::StartAfterEndMessage, false) ||
           CheckField(periodic, IsTimeText(ui.edtPeriod), ui.edtPeriod, BadTimeMessage(ui.edtPeriod), false);
}

// The count and size must be positive when their boxes are checked. The wait is checked first for
// format and last for being non-zero, so "00:00" passes the format and is rejected only after the
// flag file is checked.
bool TfrmSchedule::ConditionChecks() {
    Ui::TfrmSchedule& ui = *FUi;
    const bool wait = ui.chbMsgWait->isChecked();
    return CheckField(ui.chbMsgCount->isChecked(), DecimalOf(ui.edtMsgCount->text()) > 0, ui.edtMsgCount,
                      "Количество должно быть > 0.", false) ||
           CheckField(ui.chbMsgSize->isChecked(), DecimalOf(ui.edtMsgSize->text()) > 0, ui.edtMsgSize,
                      "Количество должно быть > 0.", false) ||
           CheckField(wait, IsTimeText(ui.edtMsgWait), ui.edtMsgWait, BadTimeMessage(ui.edtMsgWait), false) ||
           CheckField(ui.chbFlagFile->isChecked(), !ui.edtFlagFile->text().isEmpty(), ui.edtFlagFile,
                      "Не указано имя файла.", false) ||
           CheckField(wait, TimeOf(ui.edtMsgWait->text()) > 0, ui.edtMsgWait,
                      schedule_fields::ZeroPeriodMessage, false);
}

} // namespace mv
