/*
 * Base and helpers for the property dialogs. InitPropertyForm, called after the form's UI is
 * built, places a title panel on the pgcProperties tab pages and adds an OK/Cancel or Close button
 * row. Open sets the titles, returns to the first page, refreshes the controls and marks the
 * result as rejected. accept closes only when Checks reports no failure. The helpers filter the
 * keys typed into number and time fields, number radio groups, browse for folders and convert
 * between minutes shown and milliseconds stored, where a negative idle time-out means its box is
 * unchecked.
 */
#include "gui/MvPropertyForm.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace mv {

namespace {

constexpr int TitlePanelHeight = 46;
constexpr int TitleIconSize = 32;
constexpr int TitleLabelHeight = 25;

// Drops typed characters outside the digits, backspace and the extra characters.
class TKeyPressFilter : public QObject {
public:
    TKeyPressFilter(QObject* parent, QString extra) : QObject(parent), FExtra(std::move(extra)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning true consumes the key press, so a refused character never reaches the field.
        if (event->type() == QEvent::KeyPress && !Allowed(*static_cast<QKeyEvent*>(event)))
            return true;
        return QObject::eventFilter(watched, event);
    }

private:
    bool Allowed(const QKeyEvent& key) const {
        // Paste is refused outright because pasted text would bypass the per-character check.
        if (key.matches(QKeySequence::Paste))
            return false;
        for (const QChar ch : key.text()) {
            // Control characters (backspace, Tab, Enter, Esc, editing shortcuts) type nothing.
            if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
                continue;
            // For example, "7" always passes, ":" passes only in a time field, and "a" is dropped
            // from both kinds of field.
            if ((ch < u'0' || ch > u'9') && !FExtra.contains(ch))
                return false;
        }
        return true;
    }

    QString FExtra;
};

} // namespace

TMvVPropertyForm::TMvVPropertyForm(QWidget* parent, std::string helpKeyword)
    : TMvVForm(parent, std::move(helpKeyword)) {}

void TMvVPropertyForm::InitPropertyForm(const QIcon& icon, TMvButtons buttons) {
    FPages = findChild<QTabWidget*>(QStringLiteral("pgcProperties"));
    if (FPages != nullptr) {
        // The panel begins on the first page; PutTitlePanelOn moves it to whichever page is shown.
        FTitlePanel = new QWidget(FPages->widget(0));
        FTitlePanel->setObjectName(QStringLiteral("pnlTitle"));
        FTitlePanel->setFixedHeight(TitlePanelHeight);
        auto* row = new QHBoxLayout(FTitlePanel);
        row->setContentsMargins(0, 0, 0, 0);
        auto* image = new QLabel(FTitlePanel);
        image->setObjectName(QStringLiteral("imgTitle"));
        image->setFixedSize(TitleIconSize, TitleIconSize);
        image->setPixmap(icon.pixmap(TitleIconSize, TitleIconSize));
        FTitleLabel = new QLabel(FTitlePanel);
        FTitleLabel->setObjectName(QStringLiteral("lblTitle"));
        QFont font = FTitleLabel->font();
        font.setBold(true);
        // 25 - 5 gives 20-pixel bold text inside the 25-pixel label.
        font.setPixelSize(TitleLabelHeight - 5);
        FTitleLabel->setFont(font);
        FTitleLabel->setFixedHeight(TitleLabelHeight);
        row->addWidget(image);
        row->addSpacing(8);
        row->addWidget(FTitleLabel, 1);
        PutTitlePanelOn(FPages->widget(0));
        connect(FPages, &QTabWidget::currentChanged, this, &TMvVPropertyForm::pgcPropertiesChange);
    }
    setWindowIcon(icon);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setObjectName(QStringLiteral("pnlButtons"));
    buttonRow->addStretch(1);
    // With OK and Cancel, OK is the default button; with Close only, Close is.
    if (buttons == TMvButtons::OKCancel) {
        FOKButton = new QPushButton(QStringLiteral("ОК"), this);
        FOKButton->setObjectName(QStringLiteral("btnOK"));
        FOKButton->setDefault(true);
        connect(FOKButton, &QPushButton::clicked, this, &TMvVPropertyForm::accept);
        buttonRow->addWidget(FOKButton);
    }
    FCancelButton = new QPushButton(
        buttons == TMvButtons::OKCancel ? QStringLiteral("Отмена") : QStringLiteral("Закрыть"), this);
    FCancelButton->setObjectName(QStringLiteral("btnCancel"));
    if (buttons == TMvButtons::CloseOnly)
        FCancelButton->setDefault(true);
    connect(FCancelButton, &QPushButton::clicked, this, &TMvVPropertyForm::reject);
    buttonRow->addWidget(FCancelButton);
    // The button row is added only when the form's top layout is a box layout.
    if (auto* top = qobject_cast<QBoxLayout*>(layout()); top != nullptr)
        top->addLayout(buttonRow);
    NameControlsByCaption(this);
    PublishObjectNames(this);
}

void TMvVPropertyForm::Open(const std::string& title) {
    // For example, title "X" gives the window caption "Свойства: X" and the title panel text "X".
    Open(title, "Свойства: " + title);
}

void TMvVPropertyForm::Open(const std::string& title, const std::string& caption) {
    setWindowTitle(ToQ(caption));
    if (FTitleLabel != nullptr)
        FTitleLabel->setText(ToQ(title));
    if (FPages != nullptr) {
        FPages->setCurrentIndex(0);
        PutTitlePanelOn(FPages->widget(0));
    }
    UpdateControls();
    // A dialog closed without OK therefore reads as rejected.
    setResult(QDialog::Rejected);
    FocusFirstControl();
}

void TMvVPropertyForm::accept() {
    // A true result from Checks keeps the dialog open.
    if (Checks())
        return;
    QDialog::accept();
}

void TMvVPropertyForm::UpdateControlsOn(std::initializer_list<QAbstractButton*> toggles) {
    // toggled, not clicked: a screen reader's "Toggle" and the keyboard change a button without a click.
    for (QAbstractButton* toggle : toggles)
        connect(toggle, &QAbstractButton::toggled, this, [this] { UpdateControls(); });
}

void TMvVPropertyForm::showEvent(QShowEvent* event) {
    TMvVForm::showEvent(event);
    // A dialog border: the size of the form's design, or what its texts need when that is more,
    // known only once it is laid out for showing.
    if (!FSizeFixed) {
        FSizeFixed = true;
        // Applied only on the first show, so later shows keep the size that was fixed then.
        setFixedSize(size().expandedTo(minimumSizeHint()));
    }
    FocusFirstControl();
}

void TMvVPropertyForm::pgcPropertiesChange(int index) {
    PutTitlePanelOn(FPages->widget(index));
}

void TMvVPropertyForm::PutTitlePanelOn(QWidget* page) {
    if (FTitlePanel == nullptr || page == nullptr)
        return;
    // The panel is taken out of its old page's layout before being reparented, so that layout does
    // not keep a dangling entry.
    if (auto* old = FTitlePanel->parentWidget(); old != nullptr && old->layout() != nullptr)
        old->layout()->removeWidget(FTitlePanel);
    FTitlePanel->setParent(page);
    if (auto* box = qobject_cast<QBoxLayout*>(page->layout()); box != nullptr)
        box->insertWidget(0, FTitlePanel);
    // setParent hides a widget, so it is shown again on the new page, at the top of a box layout.
    FTitlePanel->show();
}

void TMvVPropertyForm::FocusFirstControl() {
    // Without a chosen first control the tab widget takes the focus.
    QWidget* control = FFirstControl != nullptr ? FFirstControl : FPages;
    if (control != nullptr)
        control->setFocus(Qt::OtherFocusReason);
}

void NameControlsByCaption(QWidget* root) {
    // Mnemonic ampersands are removed from captions; only empty accessible names are filled, so
    // names set by hand stay. A label names its buddy, not itself.
    auto caption = [](QString text) { return text.remove(QLatin1Char('&')); };
    for (auto* button : root->findChildren<QAbstractButton*>())
        if (button->accessibleName().isEmpty() && !button->text().isEmpty())
            button->setAccessibleName(caption(button->text()));
    for (auto* label : root->findChildren<QLabel*>())
        if (QWidget* buddy = label->buddy(); buddy != nullptr && buddy->accessibleName().isEmpty())
            buddy->setAccessibleName(caption(label->text()));
    for (auto* group : root->findChildren<QGroupBox*>())
        if (group->accessibleName().isEmpty() && !group->title().isEmpty())
            group->setAccessibleName(caption(group->title()));
}

void CheckRadio(QButtonGroup* group, int id) {
    // An exclusive group keeps one button checked: lift that while clearing.
    group->setExclusive(false);
    // For example, with ids 0 to 2 and id 1, only the second button is checked; an id not in the
    // group leaves all of them unchecked.
    for (QAbstractButton* button : group->buttons())
        button->setChecked(group->id(button) == id);
    group->setExclusive(true);
}

QButtonGroup* MakeRadioGroup(QObject* parent, std::initializer_list<QAbstractButton*> buttons) {
    auto* group = new QButtonGroup(parent);
    int id = 0;
    for (QAbstractButton* button : buttons)
        group->addButton(button, id++);
    return group;
}

// ---- Fields

void InstallNumberFieldKeyPress(QLineEdit* field) {
    field->installEventFilter(new TKeyPressFilter(field, {}));
}

void InstallTimeFieldKeyPress(QLineEdit* field) {
    field->installEventFilter(new TKeyPressFilter(field, QStringLiteral(":")));
}

void MakeNumberField(QLineEdit* field, int maxDigits) {
    InstallNumberFieldKeyPress(field);
    // Typed characters are limited to digits, and the length to maxDigits.
    field->setMaxLength(maxDigits);
}

void BrowseFolderInto(QLineEdit* field) {
    std::string folder = FromQ(field->text());
    if (BrowseForFolder("Выберите папку:", folder))
        field->setText(ToQ(folder));
}

void ConnectBrowseButton(QAbstractButton* button, QLineEdit* field) {
    QObject::connect(button, &QAbstractButton::clicked, field, [field] { BrowseFolderInto(field); });
}

std::string WithTrailingSeparator(std::string folder) {
    // For example, "C:\data" becomes "C:\data/", a folder already ending in either separator is
    // unchanged, and empty stays empty.
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
        folder += '/';
    return folder;
}

std::string FolderOfField(const QLineEdit* field) {
    return WithTrailingSeparator(FromQ(field->text()));
}

// ---- Conversions

int32_t DecimalOf(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // Text that is not a decimal integer reads as 0.
    return ok ? value : 0;
}

QString DecimalText(int32_t value) {
    return QString::number(value);
}

QString MinutesText(int32_t milliseconds) {
    const long long stored = std::llabs(static_cast<long long>(milliseconds));
    // A time-out under a minute shows as 1: as 0 it would come back from "ОК" as no wait at all,
    // and the server would drop every client at its first line.
    return QString::number(stored > 0 && stored < 60000 ? 1 : stored / 60000);
}

int32_t MillisecondsOf(const QString& minutesText) {
    // The multiplication is done in 64 bits and then clamped, so "40000" minutes gives INT32_MAX
    // instead of wrapping.
    const long long milliseconds = static_cast<long long>(DecimalOf(minutesText)) * 60000;
    return static_cast<int32_t>(std::clamp<long long>(milliseconds, std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max()));
}

bool IsPortText(const QString& text) {
    const int32_t port = DecimalOf(text);
    // Empty, non-numeric or 0 text reads as 0 and fails.
    return port >= 1 && port <= 65535;
}

} // namespace mv

namespace mv {

void ShowIdleTimeOut(QCheckBox* box, QLineEdit* field, int32_t milliseconds) {
    // The sign holds the checkbox state, and the field shows the magnitude, so the minutes survive
    // while the box is unchecked.
    box->setChecked(milliseconds >= 0);
    field->setText(MinutesText(milliseconds));
}

int32_t IdleTimeOutOf(const QCheckBox* box, const QLineEdit* field) {
    const int32_t milliseconds = MillisecondsOf(field->text());
    // Unchecked stores the negated value, the inverse of ShowIdleTimeOut.
    return box->isChecked() ? milliseconds : -milliseconds;
}

bool PortCheckFails(QLineEdit* field) {
    return CheckField(true, IsPortText(field->text()), field, PortRangeMessage, false);
}

bool TimeOutCheckFails(bool condition, QLineEdit* field) {
    return CheckField(condition, !field->text().isEmpty(), field, NoTimeOutMessage, false);
}

bool SettingsChecksFail(const std::vector<TMvSettingProblem>& problems, const TMvFieldControls& controls) {
    for (const TMvSettingProblem& problem : problems) {
        const auto control = controls.find(problem.Field);
        // A problem whose field has no mapped control passes a null control; the first problem for
        // which CheckField returns true stops the loop.
        if (CheckField(true, false, control != controls.end() ? control->second : nullptr, problem.Message,
                       problem.Question))
            return true;
    }
    return false;
}

} // namespace mv
