/*
 * Property form for the log settings: save mode, file name, size limit and detail level. The radio
 * buttons are gathered into two button groups whose ids stand for the stored numbers, so
 * ObjectToForm and FormToObject move Mode and Level by id. UpdateControls ties the file name to
 * the single-file mode and the size controls to saving. Checks copies the form into a detached
 * TMvVLog and runs the description's checks on it.
 */
#include "gui/fLog.h"

#include "gui/MvVComponents.h"
#include "ui_fLog.h"

#include <QButtonGroup>
#include <QStyle>

namespace mv {

TfrmLog::TfrmLog(QWidget* parent)
    : TMvVPropertyForm(parent, "s_log.htm"), FUi(std::make_unique<Ui::TfrmLog>()) {
    FUi->setupUi(this);
    // The order of the buttons gives the mode ids 0..3 named in the header, so it must follow the
    // stored values.
    FMode = MakeRadioGroup(
        this, {FUi->rbtDontSave, FUi->rbtLogByDate, FUi->rbtLogByDayOfWeek, FUi->rbtLogToOneFile});
    FLevel = MakeRadioGroup(this, {FUi->rbtLevelLow, FUi->rbtLevelMedium, FUi->rbtLevelHigh});
    MakeNumberField(FUi->edtMaxLogSize, 6);
    FUi->edtMaxLogSize->setAccessibleName(QStringLiteral("Размер файла, Кб"));
    InitPropertyForm(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    UpdateControlsOn({FUi->rbtDontSave, FUi->rbtLogByDate, FUi->rbtLogByDayOfWeek, FUi->rbtLogToOneFile,
                      FUi->chbLimitLogSize});
}

TfrmLog::~TfrmLog() = default;

void TfrmLog::ObjectToForm(const TMvVLog& log) {
    CheckRadio(FMode, log.Mode);
    FUi->edtFileName->setText(ToQ(log.FileName));
    FUi->chbLimitLogSize->setChecked(log.LimitSize);
    FUi->edtMaxLogSize->setText(DecimalText(log.MaxSizeKB));
    CheckRadio(FLevel, log.Level);
    Open(log.Title);
}

void TfrmLog::FormToObject(TMvVLog& log) const {
    // checkedId is -1 when no button is checked; Mode then keeps its old value instead of taking a
    // negative number.
    if (FMode->checkedId() >= 0)
        log.Mode = static_cast<uint8_t>(FMode->checkedId());
    log.FileName = FromQ(FUi->edtFileName->text());
    log.LimitSize = FUi->chbLimitLogSize->isChecked();
    log.MaxSizeKB = DecimalOf(FUi->edtMaxLogSize->text());
    if (FLevel->checkedId() >= 0)
        log.Level = static_cast<uint8_t>(FLevel->checkedId());
}

void TfrmLog::UpdateControls() {
    const bool saving = !FUi->rbtDontSave->isChecked();
    EnableControl(FUi->edtFileName, FUi->rbtLogToOneFile->isChecked());
    EnableControl(FUi->chbLimitLogSize, saving);
    // Logging by date with the limit box checked enables the size field; choosing not to save
    // disables both the box and the size, whatever the box holds.
    EnableControl(FUi->edtMaxLogSize, saving && FUi->chbLimitLogSize->isChecked());
}

TMvFieldControls TfrmLog::FieldControls() const {
    return {{"FileName", FUi->edtFileName},
            {"LimitSize", FUi->chbLimitLogSize},
            {"MaxSizeKB", FUi->edtMaxLogSize}};
}

bool TfrmLog::Checks() {
    // Built with no component and no form, it serves only as input to the checks.
    TMvVLog typed(nullptr, nullptr);
    FormToObject(typed);
    return SettingsChecksFail<TMvLogSettings>(typed, FieldControls());
}

void TMvVLog::ObjectToForm() {
    if (auto* form = dynamic_cast<TfrmLog*>(Form); form != nullptr)
        form->ObjectToForm(*this);
}

void TMvVLog::FormToObject() {
    if (auto* form = dynamic_cast<TfrmLog*>(Form); form != nullptr)
        form->FormToObject(*this);
}

} // namespace mv
