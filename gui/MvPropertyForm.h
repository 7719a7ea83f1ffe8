// The pattern every property form follows: a page control whose active page carries the title
// panel, "ОК" and "Отмена", the enabling rules re-run on the toggles they depend on, the checks
// run in order when the form is closed with "ОК", and the small helpers of its fields (key
// filters of number and time fields, folder fields with "Обзор...", the conversions between a
// stored number and a field's text).
#pragma once

#include "base/MvSettings.h"
#include "gui/MvVisual.h"

#include <QIcon>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace mv {

class TMvVPropertyForm : public TMvVForm {
    Q_OBJECT
public:
    explicit TMvVPropertyForm(QWidget* parent = nullptr, std::string helpKeyword = {});

    // Readies the form for an edit, after its controls were filled: caption "Свойства: " + title
    // (or the caption given), the title on the panel, the first page active with the panel on
    // it, the enabling rules applied, the first control focused and no result yet.
    void Open(const std::string& title);
    void Open(const std::string& title, const std::string& caption);

    // Sets which controls are enabled; only through EnableControl.
    virtual void UpdateControls() {}

    // "ОК": runs the checks in order and closes only when none of them keeps the form open.
    // Any other way of closing skips them.
    void accept() override;

    QTabWidget* Pages() const { return FPages; }
    QWidget* TitlePanel() const { return FTitlePanel; }
    QLabel* TitleLabel() const { return FTitleLabel; }
    QPushButton* OKButton() const { return FOKButton; }
    QPushButton* CancelButton() const { return FCancelButton; }

protected:
    enum class TMvButtons { OKCancel, CloseOnly };

    // Called by the subclass right after setupUi: finds pgcProperties, builds the title panel and
    // appends the button row to the form's top-level layout (which must be a box layout).
    void InitPropertyForm(const QIcon& icon, TMvButtons buttons = TMvButtons::OKCancel);
    // The checks in their order; true when one of them keeps the form open (CheckField's result).
    virtual bool Checks() { return false; }
    // Re-runs UpdateControls whenever one of these is clicked.
    void UpdateControlsOn(std::initializer_list<QAbstractButton*> toggles);
    // The control that gets the focus when the form opens (none: the page control).
    void SetFirstControl(QWidget* control) { FFirstControl = control; }

    void showEvent(QShowEvent* event) override;

private:
    void pgcPropertiesChange(int index);
    void PutTitlePanelOn(QWidget* page);
    void FocusFirstControl();

    QTabWidget* FPages = nullptr;
    QWidget* FTitlePanel = nullptr;
    QLabel* FTitleLabel = nullptr;
    QPushButton* FOKButton = nullptr;
    QPushButton* FCancelButton = nullptr;
    QWidget* FFirstControl = nullptr;
    bool FSizeFixed = false;
};

// Gives buttons, group boxes and the buddies of labels their caption without "&" as the accessible
// name, where they have none.
void NameControlsByCaption(QWidget* root);

// Checks the button of id in a group of radio buttons; with no such id none is checked.
void CheckRadio(QButtonGroup* group, int id);
// A group of radio buttons with the ids 0, 1, ... in the order given.
QButtonGroup* MakeRadioGroup(QObject* parent, std::initializer_list<QAbstractButton*> buttons);

// ---- Fields

// Key filters: a number field takes the digits and backspace, a time field also ":". Other typed
// characters (and a paste from the keyboard) are dropped; keys that type nothing (arrows, Tab,
// Enter, Esc) pass. Text inserted through the field's context menu is not filtered.
void InstallNumberFieldKeyPress(QLineEdit* field);
void InstallTimeFieldKeyPress(QLineEdit* field);
// Both: the key filter and the maximum number of characters.
void MakeNumberField(QLineEdit* field, int maxDigits);

// "Обзор..." of a folder field: the folder picker with "Выберите папку:", the chosen folder into
// the field.
void BrowseFolderInto(QLineEdit* field);
void ConnectBrowseButton(QAbstractButton* button, QLineEdit* field);
// A folder field's text as stored: ends with a separator ("/", or "\" as typed), added when the
// text lacks one; an empty text stays empty.
std::string FolderOfField(const QLineEdit* field);
std::string WithTrailingSeparator(std::string folder);

// ---- Conversions

// "decimal": the field's number, 0 when empty or not a number that fits.
int32_t DecimalOf(const QString& text);
QString DecimalText(int32_t value);
// "minutes": stored milliseconds shown as whole minutes of the absolute value, read back as the
// field's minutes times 60000 (saturated at the int32 range).
QString MinutesText(int32_t milliseconds);
int32_t MillisecondsOf(const QString& minutesText);

// An idle time-out: the box checked when the stored value is 0 or more, the field in minutes; read
// back as minutes, negated when the box is not checked (idle connections then stay open).
void ShowIdleTimeOut(QCheckBox* box, QLineEdit* field, int32_t milliseconds);
int32_t IdleTimeOutOf(const QCheckBox* box, const QLineEdit* field);

// The common checks' messages.
inline constexpr const char* PortRangeMessage = "Номер порта должен быть в интервале от 1 до 65535.";
inline constexpr const char* NoTimeOutMessage = "Не указан тайм-аут.";
inline constexpr const char* BadServerMessage = "Некорректный адрес сервера.";
inline constexpr const char* BadDomainMessage = "Некорректное имя домена.";
inline constexpr const char* NoUserNameMessage = "Не указано имя пользователя.";
// True when the field's decimal value is a port (1..65535).
bool IsPortText(const QString& text);
// The common checks as CheckField runs them: true keeps the form open.
bool PortCheckFails(QLineEdit* field);
bool TimeOutCheckFails(bool condition, QLineEdit* field);

// The checks of a settings description on the values a form holds, each shown as CheckField shows
// it, at the control of its field (by the field's name; one without a control is shown over the
// form). True keeps the form open: a refusal, or a question answered with "fix it".
using TMvFieldControls = std::map<std::string, QWidget*>;
bool SettingsChecksFail(const std::vector<TMvSettingProblem>& problems, const TMvFieldControls& controls);
// Object is the settings struct S or a wrapper built of it (whose list item's Name S describes).
template <class S, class Object>
bool SettingsChecksFail(const Object& settings, const TMvFieldControls& controls) {
    TMvSettingsCheck check;
    CheckSettingsAs<S>(settings, check);
    return SettingsChecksFail(check.Problems, controls);
}

} // namespace mv
