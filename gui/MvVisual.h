// The window's framework: wrappers that edit copies of the configuration objects, the base of
// every property form, the tray icon, the controllers of the connections list and the statistics
// tree, and the small dialog routines that every form shares.
//
// The window never edits a live component. A wrapper holds its own copy of the component's
// persisted fields: its Describe lists the component's record ids bound to the wrapper's fields,
// so a copy in either direction is one record stream written by one side and read by the other.
// A form works on the wrapper; the component changes only when the user confirms with "ОК".
//
// Everything here runs on the window's thread, except what the engine's observers call; those
// only hand a copy of the event over to the window's thread and never wait for it.
#pragma once

#include "base/MvClasses.h"
#include "base/MvEvents.h"

#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSystemTrayIcon;
class QTreeWidget;
class QTreeWidgetItem;

namespace mv {

class TMvTCPServer;

// std::string (UTF-8) and QString.
QString ToQ(const std::string& text);
std::string FromQ(const QString& text);

// F1 anywhere in a window opens the window's help topic; other keys pass on.
class TMvHelpKey : public QObject {
    Q_OBJECT
public:
    TMvHelpKey(QWidget* window, std::string helpKeyword);
    std::string HelpKeyword;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Base of every property form: a dialog with a help topic.
class TMvVForm : public QDialog {
    Q_OBJECT
public:
    explicit TMvVForm(QWidget* parent = nullptr, std::string helpKeyword = {});
    const std::string& HelpKeyword() const { return FHelpKey->HelpKeyword; }
    void SetHelpKeyword(std::string keyword) { FHelpKey->HelpKeyword = std::move(keyword); }

private:
    TMvHelpKey* FHelpKey; // owned by the form (Qt parent)
};

// Shows a form modally and gives its result (QDialog::Accepted or Rejected). Tests replace it to
// fill and close the form without an event loop; empty restores QDialog::exec.
using TMvModalHook = std::function<int(TMvVForm& form)>;
void SetModalHook(TMvModalHook hook);
int ShowModal(TMvVForm& form);

// Wrapper of one component singleton.
class TMvVObject : public TMvComponent {
public:
    // component may be null (the interface settings have none); neither is owned.
    TMvVObject(std::string title, TMvComponent* component, TMvVForm* form);

    virtual void ObjectToForm() {}
    virtual void FormToObject() {}
    // Copies the component into the wrapper.
    virtual void ReadComponent();
    // Copies the wrapper into the component (one LoadFromStream, which the component guards as a
    // whole) and saves the configuration file.
    virtual void WriteComponent();
    // Shows the form on a copy; "ОК" writes the component, anything else restores the wrapper
    // exactly, items of its lists included. True on "ОК".
    bool Edit(bool existing);

    std::string Title;
    TMvComponent* Component;
    TMvVForm* Form;
    bool Existing = false;

protected:
    std::unique_ptr<TMvStream> Backup; // only during Edit
};

// Wrapper of one collection item. A list wrapper owns a collection of these.
class TMvVCollectionItem : public TMvCollectionItem {
public:
    virtual void ItemToForm() {}
    virtual void FormToItem() {}
    // As TMvVObject::Edit, without writing any component: a confirmed item changes only the
    // wrapper's collection.
    bool Edit(bool existing);

    TMvVForm* Form = nullptr;
    bool Existing = false;

protected:
    std::unique_ptr<TMvStream> Backup; // only during Edit
};

// Saves the configuration after a wrapper wrote its component; by default the application's
// SaveConfig when an application exists. Tests replace it.
using TMvSaveHook = std::function<bool()>;
void SetSaveHook(TMvSaveHook hook);

// ---- Shared dialog routines. Every message box of the window goes through these, so tests can
// answer them through the hook.

enum class TMvBoxIcon { None, Information, Warning, Question, Critical };

struct TMvMessageBoxRequest {
    TMvBoxIcon Icon = TMvBoxIcon::None;
    QMessageBox::StandardButtons Buttons = QMessageBox::Ok;
    std::string Caption;
    std::string Text;
};
// Answers a box instead of showing it; returns the button pressed. Empty restores real boxes.
using TMvMessageBoxHook = std::function<QMessageBox::StandardButton(const TMvMessageBoxRequest& request)>;
void SetMessageBoxHook(TMvMessageBoxHook hook);

// The application's title, the caption of ShowInfo's box.
inline constexpr const char* ApplicationTitle = "Mervane Mail Server";

QMessageBox::StandardButton ShowMessageBox(TMvBoxIcon icon, QMessageBox::StandardButtons buttons,
                                           const std::string& caption, const std::string& text);
void ShowInfo(const std::string& text);
bool AskYesNo(const std::string& caption, const std::string& text, TMvBoxIcon icon);

// Sets the enabled state; an edit box, combo box or list also gets the window colour (enabled)
// or the button-face colour (disabled). An unchanged state does nothing.
void EnableControl(QWidget* control, bool enabled);

// The field check of every property form. Fails when condition holds and valid does not: then
// the control's tab pages come forward, the control takes the focus and the message is shown
// (caption: the form's title). With askToFix the message ends with "Желаете исправить?" and the
// answer decides: Yes keeps the form open (true), No accepts the value (false). Without, the
// form stays open (true). message is already formatted.
bool CheckField(bool condition, bool valid, QWidget* control, const std::string& message, bool askToFix);

// The folder picker (Qt's own dialog, owned by the active window). On success sets folder to the
// chosen path ending with "/" and returns true. Tests answer through the hook.
using TMvFolderHook = std::function<bool(const std::string& title, std::string& folder)>;
void SetFolderHook(TMvFolderHook hook);
bool BrowseForFolder(const std::string& title, std::string& folder);

// Opens the help page of topic (a file of help/ beside the program, which is the current folder;
// empty: the start page index.htm; "page.htm#part" opens a place in a page) in the desktop's
// viewer, or tells why it cannot: no help/index.htm, no viewer (both name help/index.htm), or a
// topic's page that is missing (error 2) or unreadable (error 13). Tests observe the opening
// through the hook, whose result stands for the viewer's.
using TMvHelpHook = std::function<bool(const std::string& url)>;
void SetHelpHook(TMvHelpHook hook);
void ShowHelp(const std::string& topic);

// Monday first.
extern const std::array<const char*, 7> DayNames;

// The images of the configuration tree, 16 x 16, by index: 0 domain, 1 accounts, 2 IP filter,
// 3 server, 4 POP3 client, 5 scheduler, 6 dial-up, 7 SMTP client, 8 sorting rules. The
// connections list uses them too. Out of range: an empty icon.
QIcon ConfigImage(int index);

// Copies every non-empty objectName into the accessibleDescription (where that is empty) of
// root and its children, so screen readers and tests find a control by its documented name.
void PublishObjectNames(QWidget* root);

// ---- The icon in the notification area. The main window connects to Icon()'s activated signal.
class TMvTrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TMvTrayIcon(QObject* parent = nullptr);
    ~TMvTrayIcon() override; // hides the icon
    // Shows (true) or removes (false) the icon; an unchanged value does nothing.
    void SetVisible(bool value);
    bool Visible() const { return FVisible; }
    QSystemTrayIcon* Icon() const { return FIcon.get(); }
    // How many times the icon was added or removed.
    int ShellRequests() const { return FShellRequests; }

private:
    std::unique_ptr<QSystemTrayIcon> FIcon;
    bool FVisible = false;
    int FShellRequests = 0;
};

// ---- Keeps the connections list in step with the engine's sessions. Observers run on session
// threads: they copy the event and post it to the window's thread, where rows are added, changed
// and removed in the order the events happened; a worker never waits for the window.
// Columns: "Сессия", "Протокол", "Адрес", "Имя пользователя", "Время подключения". A relay
// job's user column is the name it greets with, "/" and its user name; a server session's is
// empty until the client identifies itself.
class TMvVConnections : public QObject {
    Q_OBJECT
public:
    // list is the window's livConnections; not owned. The disconnect routine ends a session by
    // id (the application's DisconnectSession).
    TMvVConnections(QTreeWidget* list, std::function<bool(const std::string& sessionId)> disconnect);
    ~TMvVConnections() override;

    // Watches one source of session events; the subscription ends with this object or Unwatch.
    void Watch(TMvObservers<TMvSessionEvent>& events);
    // Ends every subscription (before the application and its components go).
    void UnwatchAll();

    // Applies one event on the window's thread (also what tests call directly).
    void Apply(const TMvSessionEvent& event);
    // Ends the session of a row; no row, no action.
    void Disconnect(QTreeWidgetItem* row);
    QTreeWidgetItem* RowOf(const std::string& sessionId) const;
    int Count() const;

signals:
    void CountChanged(int count);

private:
    void AddRow(const TMvSessionEvent& event);

    QPointer<QTreeWidget> FList;
    std::function<bool(const std::string&)> FDisconnect;
    std::vector<TMvSubscription> FSubscriptions;
};

// ---- The statistics tree: accounts, the SMTP server with its port, the POP3 server with its
// port. Refreshed on the window's thread whenever a server starts or stops.
class TMvVStatistics : public QObject {
    Q_OBJECT
public:
    // tree is the window's trvStatistics; not owned. accountCount gives the number of accounts of
    // the accounts wrapper's copy.
    TMvVStatistics(QTreeWidget* tree, std::function<size_t()> accountCount);
    ~TMvVStatistics() override;

    // Binds to the servers' start/stop events (posted to the window's thread), then refreshes.
    void Watch(TMvTCPServer* smtpServer, TMvTCPServer* pop3Server);
    void UnwatchAll();
    void Refresh();
    // The server a node stands for (the two server nodes), or null.
    TMvTCPServer* ServerOf(QTreeWidgetItem* node) const;

private:
    QPointer<QTreeWidget> FTree;
    std::function<size_t()> FAccountCount;
    TMvTCPServer* FSMTPServer = nullptr;
    TMvTCPServer* FPOP3Server = nullptr;
    QTreeWidgetItem* FAccountsNode = nullptr;
    QTreeWidgetItem* FSMTPNode = nullptr;
    QTreeWidgetItem* FPOP3Node = nullptr;
    std::vector<TMvSubscription> FSubscriptions;
};

// The window's instances; set by the main window while it lives, null otherwise.
extern TMvTrayIcon* TrayIcon;
extern TMvVConnections* VConnections;
extern TMvVStatistics* VStatistics;

} // namespace mv
