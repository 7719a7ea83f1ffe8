#include "gui/MvVisual.h"

#include "app/MvApplication.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWidget>

namespace mv {

TMvTrayIcon* TrayIcon = nullptr;
TMvVConnections* VConnections = nullptr;
TMvVStatistics* VStatistics = nullptr;

const std::array<const char*, 7> DayNames = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};

namespace {

TMvModalHook& ModalHook() {
    static TMvModalHook hook;
    return hook;
}

TMvSaveHook& SaveHook() {
    static TMvSaveHook hook;
    return hook;
}

TMvMessageBoxHook& MessageBoxHook() {
    static TMvMessageBoxHook hook;
    return hook;
}

// Frees a wrapper's backup on every way out of Edit, an escaping error included.
class TBackupScope {
public:
    explicit TBackupScope(std::unique_ptr<TMvStream>& backup) : FBackup(backup) {
        FBackup = std::make_unique<TMvStream>();
    }
    ~TBackupScope() { FBackup.reset(); }
    TBackupScope(const TBackupScope&) = delete;
    TBackupScope& operator=(const TBackupScope&) = delete;

private:
    std::unique_ptr<TMvStream>& FBackup;
};

} // namespace

QString ToQ(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQ(const QString& text) {
    return text.toStdString();
}

TMvHelpKey::TMvHelpKey(QWidget* window, std::string helpKeyword)
    : QObject(window), HelpKeyword(std::move(helpKeyword)) {
    window->installEventFilter(this);
}

bool TMvHelpKey::eventFilter(QObject* watched, QEvent* event) {
    // ShortcutOverride reaches the window before any child sees the key.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F1) {
            ShowHelp(HelpKeyword);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

TMvVForm::TMvVForm(QWidget* parent, std::string helpKeyword)
    : QDialog(parent), FHelpKey(new TMvHelpKey(this, std::move(helpKeyword))) {}

void SetModalHook(TMvModalHook hook) {
    ModalHook() = std::move(hook);
}

int ShowModal(TMvVForm& form) {
    if (ModalHook())
        return ModalHook()(form);
    return form.exec();
}

void SetSaveHook(TMvSaveHook hook) {
    SaveHook() = std::move(hook);
}

namespace {

bool SaveConfiguration() {
    if (SaveHook())
        return SaveHook()();
    return App != nullptr && App->SaveConfig();
}

} // namespace

TMvVObject::TMvVObject(std::string title, TMvComponent* component, TMvVForm* form)
    : Title(std::move(title)), Component(component), Form(form) {}

void TMvVObject::ReadComponent() {
    if (Component == nullptr)
        return;
    TMvStream stream;
    Component->SaveToStream(stream);
    stream.Seek(0);
    LoadFromStream(stream);
}

void TMvVObject::WriteComponent() {
    if (Component == nullptr)
        return;
    TMvStream stream;
    SaveToStream(stream);
    stream.Seek(0);
    Component->LoadFromStream(stream);
    SaveConfiguration();
}

bool TMvVObject::Edit(bool existing) {
    Existing = existing;
    TBackupScope scope(Backup);
    SaveToStream(*Backup);
    Backup->Seek(0);
    ObjectToForm();
    const bool confirmed = Form != nullptr && ShowModal(*Form) == QDialog::Accepted;
    if (confirmed) {
        FormToObject();
        WriteComponent();
    } else
        LoadFromStream(*Backup);
    return confirmed;
}

bool TMvVCollectionItem::Edit(bool existing) {
    Existing = existing;
    TBackupScope scope(Backup);
    SaveToStream(*Backup);
    Backup->Seek(0);
    ItemToForm();
    const bool confirmed = Form != nullptr && ShowModal(*Form) == QDialog::Accepted;
    if (confirmed)
        FormToItem();
    else
        LoadFromStream(*Backup);
    return confirmed;
}

void SetMessageBoxHook(TMvMessageBoxHook hook) {
    MessageBoxHook() = std::move(hook);
}

QMessageBox::StandardButton ShowMessageBox(TMvBoxIcon icon, QMessageBox::StandardButtons buttons,
                                           const std::string& caption, const std::string& text) {
    TMvMessageBoxRequest request{icon, buttons, caption, text};
    if (MessageBoxHook())
        return MessageBoxHook()(request);
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    switch (icon) {
    case TMvBoxIcon::None:
        break;
    case TMvBoxIcon::Information:
        boxIcon = QMessageBox::Information;
        break;
    case TMvBoxIcon::Warning:
        boxIcon = QMessageBox::Warning;
        break;
    case TMvBoxIcon::Question:
        boxIcon = QMessageBox::Question;
        break;
    case TMvBoxIcon::Critical:
        boxIcon = QMessageBox::Critical;
        break;
    }
    QString shown = ToQ(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(boxIcon, ToQ(caption), shown, buttons, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MessageBox"));
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void ShowInfo(const std::string& text) {
    ShowMessageBox(TMvBoxIcon::None, QMessageBox::Ok, ApplicationTitle, text);
}

bool AskYesNo(const std::string& caption, const std::string& text, TMvBoxIcon icon) {
    return ShowMessageBox(icon, QMessageBox::Yes | QMessageBox::No, caption, text) == QMessageBox::Yes;
}

void EnableControl(QWidget* control, bool enabled) {
    if (control->isEnabled() == enabled)
        return;
    control->setEnabled(enabled);
    const bool takesText = qobject_cast<QLineEdit*>(control) != nullptr ||
                           qobject_cast<QComboBox*>(control) != nullptr ||
                           qobject_cast<QAbstractItemView*>(control) != nullptr;
    if (!takesText)
        return;
    QPalette palette = control->palette();
    const QPalette& standard = control->style()->standardPalette();
    palette.setColor(QPalette::Base, enabled ? standard.color(QPalette::Active, QPalette::Base)
                                             : standard.color(QPalette::Active, QPalette::Button));
    control->setPalette(palette);
}

bool CheckField(bool condition, bool valid, QWidget* control, const std::string& message, bool askToFix) {
    if (!condition || valid)
        return false;
    // Bring forward every tab page that holds the control, the outermost last.
    QWidget* window = control;
    for (QWidget* child = control; child != nullptr; child = child->parentWidget()) {
        window = child;
        if (child->isWindow())
            break;
        QWidget* parent = child->parentWidget();
        if (parent == nullptr)
            continue;
        if (auto* tabs = qobject_cast<QTabWidget*>(parent->parentWidget()); tabs != nullptr) {
            const int index = tabs->indexOf(child);
            if (index >= 0)
                tabs->setCurrentIndex(index); // emits currentChanged: the title panel follows
        }
    }
    control->setFocus(Qt::OtherFocusReason);
    const std::string caption = FromQ(window->windowTitle());
    if (askToFix)
        return AskYesNo(caption, message + "\r\nЖелаете исправить?", TMvBoxIcon::Warning);
    ShowMessageBox(TMvBoxIcon::Warning, QMessageBox::Ok, caption, message);
    return true;
}

void PublishObjectNames(QWidget* root) {
    auto publish = [](QWidget* widget) {
        if (!widget->objectName().isEmpty() && widget->accessibleDescription().isEmpty())
            widget->setAccessibleDescription(widget->objectName());
    };
    publish(root);
    for (QWidget* child : root->findChildren<QWidget*>())
        publish(child);
}

// ---- Not yet finished: the folder picker, help, tray icon and the two controllers.

void SetFolderHook(TMvFolderHook) {}
bool BrowseForFolder(const std::string&, std::string&) {
    return false;
}
void SetHelpHook(TMvHelpHook) {}
void ShowHelp(const std::string&) {}

TMvTrayIcon::TMvTrayIcon(QObject* parent) : QObject(parent), FIcon(std::make_unique<QSystemTrayIcon>()) {}
TMvTrayIcon::~TMvTrayIcon() {
    SetVisible(false);
}
void TMvTrayIcon::SetVisible(bool value) {
    if (value == FVisible)
        return;
    FVisible = value;
    FIcon->setVisible(value);
}

TMvVConnections::TMvVConnections(QTreeWidget* list, std::function<bool(const std::string&)> disconnect)
    : FList(list), FDisconnect(std::move(disconnect)) {}
TMvVConnections::~TMvVConnections() = default;
void TMvVConnections::Watch(TMvObservers<TMvSessionEvent>&) {}
void TMvVConnections::UnwatchAll() {
    FSubscriptions.clear();
}
void TMvVConnections::Apply(const TMvSessionEvent&) {}
void TMvVConnections::Disconnect(QTreeWidgetItem*) {}
QTreeWidgetItem* TMvVConnections::RowOf(const std::string&) const {
    return nullptr;
}
int TMvVConnections::Count() const {
    return FList->topLevelItemCount();
}

TMvVStatistics::TMvVStatistics(QTreeWidget* tree, std::function<size_t()> accountCount)
    : FTree(tree), FAccountCount(std::move(accountCount)) {}
TMvVStatistics::~TMvVStatistics() = default;
void TMvVStatistics::Watch(TMvTCPServer* smtpServer, TMvTCPServer* pop3Server) {
    FSMTPServer = smtpServer;
    FPOP3Server = pop3Server;
}
void TMvVStatistics::UnwatchAll() {
    FSubscriptions.clear();
}
void TMvVStatistics::Refresh() {}
TMvTCPServer* TMvVStatistics::ServerOf(QTreeWidgetItem*) const {
    return nullptr;
}

} // namespace mv
