/*
 * Provides the window's shared GUI layer. Each dialog routine (modal form, configuration save,
 * message box, folder picker, help viewer) first asks a replaceable hook held in a function-local
 * static. It falls back to the real Qt dialog only while that hook is empty. Wrappers edit through
 * EditOnCopy, which snapshots the wrapper into a stream, runs the form and reloads the snapshot on
 * anything but acceptance; TMvVObject then streams the confirmed wrapper into its component and
 * saves. The connections and statistics controllers subscribe to observers whose callbacks post to
 * the window's thread, guarded by QPointer so a destroyed controller ignores late calls.
 */
#include "gui/MvVisual.h"

#include "app/MvApplication.h"

#include "net/server/MvTCPServer.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <cerrno>

// The library is static: its resources are registered by hand before the first use.
static void InitVisualResources() {
    // Called at global scope because the macro declares the generated registration function, which
    // lives outside namespace mv.
    Q_INIT_RESOURCE(MvVisual);
}

namespace mv {

namespace {

void InitResources() {
    // A static local's initializer runs once even with concurrent callers; the comma operator runs
    // the registration and then yields true. ConfigImage and the tray icon call this before
    // loading any ":/mv/" path.
    static const bool done = (InitVisualResources(), true);
    (void)done;
}

} // namespace

TMvTrayIcon* TrayIcon = nullptr;
TMvVConnections* VConnections = nullptr;
TMvVStatistics* VStatistics = nullptr;

const std::array<const char*, 7> DayNames = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};

namespace {

// Function-local statics are constructed on first use, so a hook set during another file's static
// initialization never reaches an unconstructed object.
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
    // Creates an empty stream in the wrapper's own Backup member; the destructor resets it, so
    // Backup is null outside Edit. The referenced member must outlive the scope.
    explicit TBackupScope(std::unique_ptr<TMvStream>& backup) : FBackup(backup) {
        FBackup = std::make_unique<TMvStream>();
    }
    ~TBackupScope() { FBackup.reset(); }
    TBackupScope(const TBackupScope&) = delete;
    TBackupScope& operator=(const TBackupScope&) = delete;

private:
    std::unique_ptr<TMvStream>& FBackup;
};

// Reads the records a wrapper had before its form opened back into it; a collection record
// rebuilds its items, so this also undoes every add, change, delete and move.
void RestoreBackup(TMvPersistent& wrapper, TMvStream& backup) {
    // SaveToStream left the position at the end; without the rewind LoadFromStream would read
    // nothing back.
    backup.Seek(0);
    wrapper.LoadFromStream(backup);
}

} // namespace

QString ToQ(const std::string& text) {
    // The explicit length keeps embedded zero bytes and avoids a scan for a terminator.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQ(const QString& text) {
    return text.toStdString();
}

TMvHelpKey::TMvHelpKey(QWidget* window, std::string helpKeyword)
    : QObject(window), HelpKeyword(std::move(helpKeyword)) {
    // The helper's QObject parent is the window, so it is deleted with the window; it filters only
    // the window's own events.
    window->installEventFilter(this);
}

bool TMvHelpKey::eventFilter(QObject* watched, QEvent* event) {
    // F1 is no control's key: it comes up from the focused control to the window.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F1) {
            ShowHelp(HelpKeyword);
            // Consuming the press keeps the dialog from handling F1 a second time.
            return true;
        }
    }
    // Every other event continues to its normal handler.
    return QObject::eventFilter(watched, event);
}

TMvVForm::TMvVForm(QWidget* parent, std::string helpKeyword)
    : QDialog(parent), FHelpKey(new TMvHelpKey(this, std::move(helpKeyword))) {}

void SetModalHook(TMvModalHook hook) {
    ModalHook() = std::move(hook);
}

namespace {

// The forms are children of the main window, so the window manager would stack a form opened from
// another form (an account from the accounts editor) freely among its siblings: a click on the
// blocked editor brought it over the form that waits for an answer.
void KeepAboveOpener(TMvVForm& form) {
    // The modal widget waiting now is the opener. Example: with the accounts editor open modally,
    // an account form becomes transient to the editor. When nothing is modal, or the form itself
    // already is, the parent's top-level window is used instead.
    QWidget* opener = QApplication::activeModalWidget();
    if (opener == nullptr || opener == &form)
        opener = form.parentWidget() != nullptr ? form.parentWidget()->window() : nullptr;
    if (opener == nullptr)
        return;
    // winId forces native windows to exist; before that windowHandle can be null and the transient
    // parent would not be set.
    form.winId();
    opener->winId();
    if (QWindow* window = form.windowHandle(); window != nullptr)
        window->setTransientParent(opener->windowHandle());
}

} // namespace

int ShowModal(TMvVForm& form) {
    // A hook replaces exec entirely, so KeepAboveOpener is skipped too.
    if (ModalHook())
        return ModalHook()(form);
    KeepAboveOpener(form);
    return form.exec();
}

void SetSaveHook(TMvSaveHook hook) {
    SaveHook() = std::move(hook);
}

namespace {

bool SaveConfiguration() {
    if (SaveHook())
        return SaveHook()();
    // With no hook and no application nothing is saved and the result is false.
    return App != nullptr && App->SaveConfig();
}

} // namespace

TMvVObject::TMvVObject(std::string title, TMvComponent* component, TMvVForm* form)
    : Title(std::move(title)), Component(component), Form(form) {}

// Component writes its records, the stream is rewound, the wrapper reads them; a null component
// leaves the wrapper's fields as they are.
void TMvVObject::ReadComponent() {
    if (Component == nullptr)
        return;
    TMvStream stream;
    Component->SaveToStream(stream);
    stream.Seek(0);
    LoadFromStream(stream);
}

// Same round trip in the other direction, followed by saving the whole configuration; the save
// result is not returned.
void TMvVObject::WriteComponent() {
    if (Component == nullptr)
        return;
    TMvStream stream;
    SaveToStream(stream);
    stream.Seek(0);
    Component->LoadFromStream(stream);
    SaveConfiguration();
}

namespace {

// Shows form over a wrapper: fill it, show it, read it back on "ОК". Anything else, an escaping
// error included, puts the wrapper back as it was before: a list editor's changes to its items go
// too. The backup lives exactly as long as the form is in use.
bool EditOnCopy(TMvPersistent& wrapper, std::unique_ptr<TMvStream>& backup, TMvVForm* form,
                const std::function<void()>& toForm, const std::function<void()>& fromForm) {
    // The scope is opened before the snapshot, so the backup is released even if SaveToStream
    // itself throws.
    TBackupScope scope(backup);
    wrapper.SaveToStream(*backup);
    backup->Seek(0);
    bool confirmed = false;
    try {
        toForm();
        // toForm runs even when form is null; a null form then counts as not confirmed, so the
        // wrapper is restored and false returned.
        confirmed = form != nullptr && ShowModal(*form) == QDialog::Accepted;
        // fromForm runs only on acceptance; if it throws partway, the catch below restores the
        // wrapper so no half-read form remains.
        if (confirmed)
            fromForm();
    } catch (...) {
        RestoreBackup(wrapper, *backup);
        // Rethrown after restoring; unwinding then frees the backup through the scope's
        // destructor.
        throw;
    }
    if (!confirmed)
        RestoreBackup(wrapper, *backup);
    return confirmed;
}

} // namespace

bool TMvVObject::Edit(bool existing) {
    // Stored before the form is filled, so it is already set while ObjectToForm and the form run.
    Existing = existing;
    if (!EditOnCopy(
            *this, Backup, Form, [this] { ObjectToForm(); }, [this] { FormToObject(); }))
        return false;
    // Reached only after "ОК"; a cancelled form returns false with the component untouched.
    WriteComponent();
    return true;
}

bool TMvVCollectionItem::Edit(bool existing) {
    Existing = existing;
    // No component is written here: the item changes only inside its owning collection.
    return EditOnCopy(
        *this, Backup, Form, [this] { ItemToForm(); }, [this] { FormToItem(); });
}

void SetMessageBoxHook(TMvMessageBoxHook hook) {
    MessageBoxHook() = std::move(hook);
}

QMessageBox::StandardButton ShowMessageBox(TMvBoxIcon icon, QMessageBox::StandardButtons buttons,
                                           const std::string& caption, const std::string& text) {
    // Built before the hook check, so a hook sees exactly the caller's arguments.
    TMvMessageBoxRequest request{icon, buttons, caption, text};
    if (MessageBoxHook())
        return MessageBoxHook()(request);
    // TMvBoxIcon::None keeps NoIcon.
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
    // Callers may break lines with "\r\n" (CheckField does); "A\r\nB" becomes "A\nB" so no stray
    // carriage return is shown.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // The active window may be null, which gives a parentless box.
    QMessageBox box(boxIcon, ToQ(caption), shown, buttons, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MessageBox"));
    // With standard buttons, exec returns the pressed button's StandardButton value.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void ShowInfo(const std::string& text) {
    // The caption is always ApplicationTitle.
    ShowMessageBox(TMvBoxIcon::None, QMessageBox::Ok, ApplicationTitle, text);
}

bool AskYesNo(const std::string& caption, const std::string& text, TMvBoxIcon icon) {
    // Any answer other than Yes, closing the box included, gives false.
    return ShowMessageBox(icon, QMessageBox::Yes | QMessageBox::No, caption, text) == QMessageBox::Yes;
}

void EnableControl(QWidget* control, bool enabled) {
    // The control's own state: a disabled parent greys it without changing that.
    if (!control->testAttribute(Qt::WA_ForceDisabled) == enabled)
        return;
    control->setEnabled(enabled);
    // Only controls that hold text or items get recoloured; buttons and labels keep the style's
    // look.
    const bool takesText =
        qobject_cast<QLineEdit*>(control) != nullptr || qobject_cast<QAbstractSpinBox*>(control) != nullptr ||
        qobject_cast<QTextEdit*>(control) != nullptr || qobject_cast<QPlainTextEdit*>(control) != nullptr ||
        qobject_cast<QComboBox*>(control) != nullptr || qobject_cast<QAbstractItemView*>(control) != nullptr;
    if (!takesText)
        return;
    QPalette palette = control->palette();
    // Colours come from the style's standard palette, active group, so the control's current
    // palette never feeds back into its own colour.
    const QPalette& standard = control->style()->standardPalette();
    palette.setColor(QPalette::Base, enabled ? standard.color(QPalette::Active, QPalette::Base)
                                             : standard.color(QPalette::Active, QPalette::Button));
    control->setPalette(palette);
}

bool CheckField(bool condition, bool valid, QWidget* control, const std::string& message, bool askToFix) {
    // Returns false, with no message, unless condition holds and valid does not; true means the
    // caller keeps the form open.
    if (!condition || valid)
        return false;
    // Bring forward every tab page that holds the control, the innermost first. The page
    // control's change handler runs even for a page that is already current: the form's title
    // panel follows it.
    QWidget* window = control != nullptr ? control->window() : QApplication::activeWindow();
    // Walks from the control up to its window, so nested tab pages come forward innermost first.
    for (QWidget* child = control; child != nullptr && !child->isWindow(); child = child->parentWidget()) {
        QWidget* stack = child->parentWidget();
        // A QTabWidget's pages sit inside its internal stack widget, so the tab widget is the
        // page's grandparent; for any other child indexOf gives -1.
        auto* tabs = stack != nullptr ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
        const int index = tabs != nullptr ? tabs->indexOf(child) : -1;
        if (index < 0)
            continue;
        if (tabs->currentIndex() != index)
            tabs->setCurrentIndex(index);
        else
            emit tabs->currentChanged(index);
    }
    // Focus is set after the pages are current, so it lands on a visible control.
    if (control != nullptr)
        control->setFocus(Qt::OtherFocusReason);
    // The window was taken before the walk; with no control and no active window the caption is
    // empty.
    const std::string caption = window != nullptr ? FromQ(window->windowTitle()) : std::string();
    if (askToFix)
        return AskYesNo(caption, message + "\r\nЖелаете исправить?", TMvBoxIcon::Warning);
    ShowMessageBox(TMvBoxIcon::Warning, QMessageBox::Ok, caption, message);
    return true;
}

void PublishObjectNames(QWidget* root) {
    auto publish = [](QWidget* widget) {
        // An accessible description set in the design is never overwritten.
        if (!widget->objectName().isEmpty() && widget->accessibleDescription().isEmpty())
            widget->setAccessibleDescription(widget->objectName());
    };
    publish(root);
    // findChildren searches recursively, so every descendant is covered, not just direct children.
    for (QWidget* child : root->findChildren<QWidget*>())
        publish(child);
}

QIcon ConfigImage(int index) {
    // Valid indexes are 0 to 8, one per "config" image.
    if (index < 0 || index > 8)
        return {};
    InitResources();
    // Example: index 3 gives ":/mv/config3.png".
    return QIcon(QStringLiteral(":/mv/config%1.png").arg(index));
}

// ---- The folder picker

namespace {

TMvFolderHook& FolderHook() {
    static TMvFolderHook hook;
    return hook;
}

TMvHelpHook& HelpHook() {
    static TMvHelpHook hook;
    return hook;
}

} // namespace

void SetFolderHook(TMvFolderHook hook) {
    FolderHook() = std::move(hook);
}

bool BrowseForFolder(const std::string& title, std::string& folder) {
    // Works on a copy, so folder keeps its value on every failure, even when a hook wrote into its
    // argument and returned false.
    std::string chosen = folder;
    if (FolderHook()) {
        if (!FolderHook()(title, chosen))
            return false;
    } else {
        const QString path =
            QFileDialog::getExistingDirectory(QApplication::activeWindow(), ToQ(title), ToQ(folder),
                                              QFileDialog::DontUseNativeDialog | QFileDialog::ShowDirsOnly);
        // An empty path means the dialog was cancelled.
        if (path.isEmpty())
            return false;
        chosen = FromQ(path);
    }
    // A hook that answers true with an empty path still fails.
    if (chosen.empty())
        return false;
    // Example: "/var/mail" becomes "/var/mail/"; "/" stays as it is.
    if (chosen.back() != '/')
        chosen += '/';
    folder = chosen;
    return true;
}

// ---- Help: HTML pages in help/ of the program's folder, which is the current folder.

void SetHelpHook(TMvHelpHook hook) {
    HelpHook() = std::move(hook);
}

namespace {

// Relative, so it resolves against the current folder.
const char* const HelpStartPage = "help/index.htm";

// Replaces only the first "%s" and then the first "%u". Example: file "help/a.htm", error 2 turns
// "... %s (ошибка %u)." into "... help/a.htm (ошибка 2).".
std::string FormatHelpMessage(const char* format, const std::string& file, unsigned error = 0) {
    std::string text = format;
    const size_t name = text.find("%s");
    if (name != std::string::npos)
        text.replace(name, 2, file);
    const size_t number = text.find("%u");
    if (number != std::string::npos)
        text.replace(number, 2, std::to_string(error));
    return text;
}

bool OpenHelpUrl(const QUrl& url) {
    // The hook gets the URL as text and its result stands for the viewer's.
    if (HelpHook())
        return HelpHook()(FromQ(url.toString()));
    return QDesktopServices::openUrl(url);
}

} // namespace

void ShowHelp(const std::string& topic) {
    // A topic may name a place in its page: "page.htm#part".
    const size_t hash = topic.find('#');
    // substr(0, npos) keeps the whole topic when there is no "#". Example: "accounts.htm#pop3"
    // gives page "accounts.htm" and, below, fragment "pop3".
    const std::string page = topic.empty() ? std::string("index.htm") : topic.substr(0, hash);
    const std::string pagePath = "help/" + page;
    const QDir current = QDir::current();
    // The start page is checked first, so its absence is reported whatever topic was asked for.
    if (!QFileInfo::exists(current.filePath(ToQ(HelpStartPage)))) {
        ShowInfo(FormatHelpMessage("Не найден файл справки %s.", HelpStartPage));
        return;
    }
    const QFileInfo pageFile(current.filePath(ToQ(pagePath)));
    // isFile is false for a missing path and for a directory; both report ENOENT.
    if (!pageFile.isFile()) {
        ShowInfo(FormatHelpMessage("Не удается открыть файл справки %s (ошибка %u).", pagePath, ENOENT));
        return;
    }
    if (!pageFile.isReadable()) {
        ShowInfo(FormatHelpMessage("Не удается открыть файл справки %s (ошибка %u).", pagePath, EACCES));
        return;
    }
    QUrl url = QUrl::fromLocalFile(pageFile.absoluteFilePath());
    // The fragment is set separately so "#" is not encoded into the file path.
    if (hash != std::string::npos)
        url.setFragment(ToQ(topic.substr(hash + 1)));
    if (!OpenHelpUrl(url))
        ShowInfo(FormatHelpMessage(
            "Невозможно открыть файл справки %s.\r\nОтсутствует программа просмотра HTML файлов.",
            HelpStartPage));
}

// ---- The tray icon

TMvTrayIcon::TMvTrayIcon(QObject* parent) : QObject(parent), FIcon(std::make_unique<QSystemTrayIcon>()) {
    // Registers resources before the icon files are read.
    InitResources();
    QIcon icon;
    // Two sizes let the platform pick the one its notification area needs.
    icon.addFile(QStringLiteral(":/mv/TrayIcon16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/mv/TrayIcon32.png"), QSize(32, 32));
    FIcon->setIcon(icon);
    // The original tip held 63 characters and its terminating zero.
    FIcon->setToolTip(ToQ(ApplicationTitle).left(63));
}

TMvTrayIcon::~TMvTrayIcon() {
    // Hides through SetVisible, which does nothing if the icon is already hidden and otherwise
    // counts one more request.
    SetVisible(false);
}

void TMvTrayIcon::SetVisible(bool value) {
    if (value == FVisible)
        return;
    FVisible = value;
    // Counted only on a real change. Example: SetVisible(true) twice in a row adds one request.
    ++FShellRequests;
    FIcon->setVisible(value);
}

// ---- The connections list

namespace {

// ccCount is the number of columns (5); ccTime is the last one.
enum TConnectionColumn { ccSession, ccProtocol, ccAddress, ccUser, ccTime, ccCount };

constexpr int ServerImage = 3;
constexpr int POP3ClientImage = 4;
constexpr int SMTPClientImage = 7;

int SessionImage(const TMvSessionEvent& event) {
    if (event.Side == TMvSessionSide::Server)
        return ServerImage;
    // A server session uses the server image whatever its protocol; a client session shows SMTP's
    // image for "SMTP" and POP3's for anything else.
    return event.Protocol == "SMTP" ? SMTPClientImage : POP3ClientImage;
}

// A relay job shows the name it greets with before its user name.
std::string InitialUser(const TMvSessionEvent& event) {
    if (event.Side == TMvSessionSide::Server)
        return event.UserName;
    if (event.Protocol == "SMTP")
        return event.Text + "/" + event.UserName;
    return event.UserName;
}

} // namespace

TMvVConnections::TMvVConnections(QTreeWidget* list, std::function<bool(const std::string&)> disconnect)
    : FList(list), FDisconnect(std::move(disconnect)) {
    FList->setColumnCount(ccCount);
    FList->setHeaderLabels({QStringLiteral("Сессия"), QStringLiteral("Протокол"), QStringLiteral("Адрес"),
                            QStringLiteral("Имя пользователя"), QStringLiteral("Время подключения")});
    // Four widths for columns 0 to 3; the time column is not sized because it stretches to fill
    // the header.
    const int widths[] = {52, 65, 86, 115};
    for (int column = 0; column < ccTime; ++column)
        FList->setColumnWidth(column, widths[column]);
    FList->header()->setStretchLastSection(true);
    FList->setRootIsDecorated(false);
    FList->setUniformRowHeights(true);
}

TMvVConnections::~TMvVConnections() {
    // First: once this returns no observer runs, and whatever they posted dies with this object.
    UnwatchAll();
}

void TMvVConnections::Watch(TMvObservers<TMvSessionEvent>& events) {
    // The queued call runs later on the window thread; the QPointer turns null if the controller
    // was deleted meanwhile, so the stale event is dropped.
    QPointer<TMvVConnections> guard(this);
    // The handle is kept so clearing FSubscriptions ends the subscription.
    FSubscriptions.push_back(events.Subscribe([this, guard](const TMvSessionEvent& event) {
        // A session thread: copy, hand over, never wait for the window.
        QMetaObject::invokeMethod(
            this,
            [guard, event] {
                if (guard)
                    guard->Apply(event);
            },
            Qt::QueuedConnection);
    }));
}

void TMvVConnections::UnwatchAll() {
    FSubscriptions.clear();
}

void TMvVConnections::AddRow(const TMvSessionEvent& event) {
    // After addTopLevelItem the list owns the row.
    auto* row = new QTreeWidgetItem();
    row->setText(ccSession, ToQ(event.SessionId));
    // The id in UserRole is what RowOf and Disconnect match, independent of the visible text.
    row->setData(ccSession, Qt::UserRole, ToQ(event.SessionId));
    row->setIcon(ccSession, ConfigImage(SessionImage(event)));
    row->setText(ccProtocol, ToQ(event.Protocol));
    row->setText(ccAddress, ToQ(event.RemoteAddress));
    row->setText(ccUser, ToQ(InitialUser(event)));
    // The time is when the row is added on the window thread, not when the session connected.
    row->setText(ccTime, QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss dd/MM/yyyy")));
    FList->addTopLevelItem(row);
}

void TMvVConnections::Apply(const TMvSessionEvent& event) {
    // FList is a QPointer: null once the tree widget is destroyed.
    if (FList == nullptr)
        return;
    QTreeWidgetItem* row = RowOf(event.SessionId);
    switch (event.Change) {
    case TMvSessionChange::Connected:
        // A duplicate Connected for a listed session is ignored.
        if (row != nullptr)
            return;
        AddRow(event);
        break;
    case TMvSessionChange::Identified:
        if (row != nullptr)
            row->setText(ccUser, ToQ(event.Text));
        // Returns without CountChanged because the number of rows is unchanged.
        return;
    case TMvSessionChange::Disconnected:
        if (row == nullptr)
            return;
        // Deleting a QTreeWidgetItem also removes it from its tree.
        delete row;
        break;
    }
    // Emitted only after a row was added or removed.
    emit CountChanged(Count());
}

void TMvVConnections::Disconnect(QTreeWidgetItem* row) {
    // Only a row that is still in the list: its session may have ended meanwhile.
    if (row == nullptr || FList == nullptr || FList->indexOfTopLevelItem(row) < 0)
        return;
    const std::string sessionId = FromQ(row->data(ccSession, Qt::UserRole).toString());
    // The injected routine is preferred and its result is ignored; only without one does the
    // application end the session.
    if (FDisconnect)
        FDisconnect(sessionId);
    else if (App != nullptr)
        App->DisconnectSession(sessionId);
}

QTreeWidgetItem* TMvVConnections::RowOf(const std::string& sessionId) const {
    if (FList == nullptr)
        return nullptr;
    const QString id = ToQ(sessionId);
    // A linear scan over the rows for every event.
    for (int i = 0; i < FList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = FList->topLevelItem(i);
        if (row->data(ccSession, Qt::UserRole).toString() == id)
            return row;
    }
    return nullptr;
}

int TMvVConnections::Count() const {
    return FList == nullptr ? 0 : FList->topLevelItemCount();
}

// ---- The statistics tree

TMvVStatistics::TMvVStatistics(QTreeWidget* tree, std::function<size_t()> accountCount)
    : FTree(tree), FAccountCount(std::move(accountCount)) {
    // Cleared first so the tree holds only the nodes built here.
    FTree->clear();
    FTree->setHeaderHidden(true);
    // Three top-level nodes in order; each server node gets one child for its port, which
    // ShowServer reaches as child(0).
    FAccountsNode = new QTreeWidgetItem(FTree);
    FSMTPNode = new QTreeWidgetItem(FTree);
    new QTreeWidgetItem(FSMTPNode);
    FPOP3Node = new QTreeWidgetItem(FTree);
    new QTreeWidgetItem(FPOP3Node);
    FTree->expandAll();
}

TMvVStatistics::~TMvVStatistics() {
    UnwatchAll();
}

void TMvVStatistics::Watch(TMvTCPServer* smtpServer, TMvTCPServer* pop3Server) {
    // Drops earlier subscriptions, so a second Watch does not double the refreshes.
    UnwatchAll();
    FSMTPServer = smtpServer;
    FPOP3Server = pop3Server;
    QPointer<TMvVStatistics> guard(this);
    for (TMvTCPServer* server : {smtpServer, pop3Server}) {
        // A null server is still stored and shown as stopped with port 0.
        if (server == nullptr)
            continue;
        // The event's content is ignored: any server event triggers a full refresh.
        FSubscriptions.push_back(server->ServerEvents.Subscribe([this, guard](const TMvServerEvent&) {
            QMetaObject::invokeMethod(
                this,
                [guard] {
                    if (guard)
                        guard->Refresh();
                },
                Qt::QueuedConnection);
        }));
    }
    // Refreshes at once so the tree shows the current state before any event arrives.
    Refresh();
}

void TMvVStatistics::UnwatchAll() {
    FSubscriptions.clear();
}

namespace {

void ShowServer(QTreeWidgetItem* node, const char* name, const TMvTCPServer* server) {
    const bool running = server != nullptr && server->IsActive();
    // Example: a running server on port 25 shows "SMTP сервер: запущен" with child "Порт: 25".
    node->setText(
        0, QStringLiteral("%1: %2").arg(QString::fromUtf8(name),
                                        running ? QStringLiteral("запущен") : QStringLiteral("остановлен")));
    const int32_t port = server == nullptr ? 0 : server->Port;
    node->child(0)->setText(0, QStringLiteral("Порт: %1").arg(port));
}

} // namespace

void TMvVStatistics::Refresh() {
    if (FTree == nullptr)
        return;
    // Without a counter the accounts line shows 0.
    const size_t accounts = FAccountCount ? FAccountCount() : 0;
    FAccountsNode->setText(0, QStringLiteral("Учетных записей: %1").arg(accounts));
    ShowServer(FSMTPNode, "SMTP сервер", FSMTPServer);
    ShowServer(FPOP3Node, "POP3 сервер", FPOP3Server);
}

TMvTCPServer* TMvVStatistics::ServerOf(QTreeWidgetItem* node) const {
    if (node == nullptr)
        return nullptr;
    if (node == FSMTPNode)
        return FSMTPServer;
    if (node == FPOP3Node)
        return FPOP3Server;
    // The accounts node and the port children give null.
    return nullptr;
}

} // namespace mv
