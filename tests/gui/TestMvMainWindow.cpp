// The main window on the offscreen platform, with the real application in a temporary program
// folder: menus, the screen log, showing and hiding, the password prompt, the question before a
// stop, the configuration tree and the manual send/receive commands.
#include "app/MvApplication.h"
#include "gui/MvVisual.h"
#include "gui/fMain.h"
#include "gui/fMisc.h"
#include "gui/fPassword.h"

#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <fstream>
#include <memory>
#include <stdexcept>

using namespace mv;

namespace {

// Builds a menu's entries in order, writing "-" for each separator, so a whole menu layout can be
// compared as one string list; a menu with no actions gives an empty list.
QStringList Captions(const QMenu* menu) {
    QStringList captions;
    for (const QAction* action : menu->actions())
        captions << (action->isSeparator() ? QString("-") : action->text());
    return captions;
}

// A configuration on ports the system picks, so that tests never collide on a port.
void WriteConfig(const std::string& folder) {
    // The application object exists only inside this function; the SMTPServer and POP3Server ports
    // are set while it exists, and SaveConfig writes them out. A failed save throws, so
    // initTestCase fails before any window starts.
    TMvApplication app(false, folder);
    SMTPServer->Port = 0;
    POP3Server->Port = 0;
    if (!app.SaveConfig())
        throw std::runtime_error("cannot write the configuration");
}

} // namespace

// One main window is shared by every test slot. It is started in initTestCase and stopped in
// cleanupTestCase, and the last slot replaces it with a second window.
class TestMvMainWindow : public QObject {
    Q_OBJECT

private:
    // Serves as both the program folder and the current directory while the tests run.
    QTemporaryDir FFolder;
    // Restored in cleanupTestCase so the temporary folder is no longer current when it is removed.
    QString FPreviousFolder;
    // Kept with a trailing slash so the last test can start a second window on the same
    // configuration.
    std::string FProgramFolder;
    std::unique_ptr<TfrmMain> FWindow;
    // Each message box request caught by the hook is recorded here instead of being shown. The
    // list is emptied before every slot by init.
    std::vector<TMvMessageBoxRequest> FBoxes;
    // The button the hook answers with; No by default, so any question is refused unless a test
    // changes this.
    QMessageBox::StandardButton FAnswer = QMessageBox::No;

    // Looked up by object name each time; returns null if the window has no such child.
    QListWidget* LogList() const { return FWindow->findChild<QListWidget*>("libLog"); }
    QTreeWidget* Connections() const { return FWindow->findChild<QTreeWidget*>("livConnections"); }
    // Empties the screen log and brings the log menu up to date with the empty list.
    void ClearLog() {
        QCoreApplication::processEvents(); // lines already handed over land first
        // Cleared after the pending events, otherwise lines queued earlier would appear after the
        // clear.
        LogList()->clear();
        FWindow->PrepareLogMenu();
    }
    void AddLines(int count) {
        for (int i = 1; i <= count; ++i)
            FWindow->AddLogLine(QString("line %1").arg(i));
    }
    // True if any log row contains the text, not only a row that equals it.
    bool LogHas(const QString& text) const {
        return !LogList()->findItems(text, Qt::MatchContains).isEmpty();
    }

private slots:
    // The current directory is set before anything else so that files written with relative paths,
    // such as the help pages, end up in the temporary folder.
    void initTestCase() {
        QVERIFY(FFolder.isValid());
        FPreviousFolder = QDir::currentPath();
        QVERIFY(QDir::setCurrent(FFolder.path()));
        const std::string folder = FromQ(FFolder.path()) + "/";
        FProgramFolder = folder;
        WriteConfig(folder);
        // The hook is installed before StartUp so that any box raised during start is recorded and
        // answered, and never waits for a user.
        SetMessageBoxHook([this](const TMvMessageBoxRequest& request) {
            FBoxes.push_back(request);
            return FAnswer;
        });
        FWindow = std::make_unique<TfrmMain>();
        FWindow->ProgramFolder = folder;
        FWindow->StartUp();
        QVERIFY(App != nullptr);
        QVERIFY(SMTPServer->IsActive());
        QVERIFY(FWindow->isVisible()); // no settings file: shown at start
    }

    // Shutdown must set App back to null. The hook is removed only after the window is gone, so
    // boxes raised while stopping are still caught.
    void cleanupTestCase() {
        FWindow->Shutdown();
        QVERIFY(FWindow->ShutDownDone());
        QVERIFY(App == nullptr);
        FWindow.reset();
        SetMessageBoxHook({});
        QDir::setCurrent(FPreviousFolder);
    }

    // Runs before each slot and resets the shared state that tests change: recorded boxes,
    // password, the log limit of 200, and AutoDisconnect.
    void init() {
        FBoxes.clear();
        VMisc->Password.clear();
        VMisc->LogLines = 200;
        Domain->AutoDisconnect = false;
    }

    void menusHaveTheirCaptionsInOrder() {
        const std::vector<std::pair<const char*, QStringList>> menus = {
            {"mnuFile", {"Сво&йства", "-", "&Остановить"}},
            {"mnuSettings", {"&Журнал...", "&Интерфейс...", "-", "&Запускаться службой"}},
            {"mnuService",
             {"&Отправить почту", "&Получить почту", "О&тправить/получить почту",
              "П&рервать отправку/получение почты"}},
            {"mnuHelp", {"&Вызов справки", "-", "&О программе"}},
            {"pmnTray",
             {"О про&грамме", "-", "&Отправить/получить почту", "&Прервать отправку/получение почты", "-",
              "О&становить", "-", "От&крыть..."}},
            {"pmnConfig", {"&Свойства"}},
            {"pmnLog", {"&Копировать", "&Вырезать", "&Удалить", "-", "Вы&делить все"}},
            {"pmnStatServer", {"&Запустить", "&Остановить"}},
            {"pmnMail", {"&Отправить почту", "&Получить почту"}},
            {"pmnConnections", {"&Отключить"}},
        };
        // Each named menu must exist and match exactly, including the & accelerators and the
        // separators.
        for (const auto& [name, captions] : menus) {
            const auto* menu = FWindow->findChild<QMenu*>(name);
            QVERIFY2(menu != nullptr, name);
            QCOMPARE(Captions(menu), captions);
        }
        // The menu bar is compared by raw action text, without separator markers.
        QStringList bar;
        for (const QAction* action : FWindow->menuBar()->actions())
            bar << action->text();
        QCOMPARE(bar, QStringList({"&Файл", "&Настройки", "С&ервис", "&Справка"}));
        QCOMPARE(FWindow->findChild<QMenu*>("pmnTray")->defaultAction()->text(), QString("От&крыть..."));
        QCOMPARE(FWindow->findChild<QMenu*>("pmnLog")->actions().at(0)->shortcut(), QKeySequence("Ctrl+C"));
        QCOMPARE(FWindow->findChild<QMenu*>("pmnConnections")->actions().at(0)->shortcut(),
                 QKeySequence(Qt::Key_Delete));
        auto* sendReceive = FWindow->findChild<QToolButton*>("tbtSendReceive");
        QVERIFY(sendReceive != nullptr);
        QCOMPARE(sendReceive->menu(), FWindow->findChild<QMenu*>("pmnMail"));
        QCOMPARE(sendReceive->toolTip(), QString("Отправить/получить почту"));
        QCOMPARE(Connections()->columnCount(), 5);
        QCOMPARE(Connections()->headerItem()->text(4), QString("Время подключения"));
        QCOMPARE(FWindow->windowTitle(), QString("Mervane Mail Server"));
    }

    void trimLogKeepsTheLastLines_data() {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("five") << 5 << QStringList({"line 6", "line 7", "line 8", "line 9", "line 10"});
        QTest::newRow("none") << 0 << QStringList();
    }
    void trimLogKeepsTheLastLines() {
        QFETCH(int, limit);
        QFETCH(QStringList, kept);
        ClearLog();
        AddLines(10);
        QCOMPARE(LogList()->count(), 10);
        VMisc->LogLines = limit;
        VMisc->WriteComponent(); // as "ОК" of the interface settings: the limit applies at once
        QStringList lines;
        for (int row = 0; row < LogList()->count(); ++row)
            lines << LogList()->item(row)->text();
        QCOMPARE(lines, kept);
        FWindow->AddLogLine("line 11"); // a new line obeys the limit too
        QCOMPARE(LogList()->count(), limit);
    }

    void copyAndCutPutSelectedLinesWithCrLf() {
        ClearLog();
        AddLines(4);
        LogList()->item(0)->setSelected(true);
        LogList()->item(2)->setSelected(true);
        FWindow->CopyLog();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("line 1\r\nline 3\r\n"));
        FWindow->CutLog();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("line 1\r\nline 3\r\n"));
        QCOMPARE(LogList()->count(), 2);
        QCOMPARE(LogList()->item(0)->text(), QString("line 2"));
        LogList()->clearSelection();
        // With nothing selected, the clipboard is set to an empty text.
        FWindow->CopyLog();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
        FWindow->SelectAllLog();
        FWindow->DeleteLog();
        QCOMPARE(LogList()->count(), 0);
    }

    // On an empty list every action except separators must be disabled. After one line is added,
    // every action must be enabled, separators included.
    void logMenuIsDisabledOnAnEmptyList() {
        ClearLog();
        FWindow->PrepareLogMenu();
        for (QAction* action : FWindow->LogMenu()->actions())
            QVERIFY2(!action->isEnabled() || action->isSeparator(), qPrintable(action->text()));
        FWindow->AddLogLine("one");
        FWindow->PrepareLogMenu();
        for (QAction* action : FWindow->LogMenu()->actions())
            QVERIFY2(action->isEnabled(), qPrintable(action->text()));
    }

    // Two placeholder pages are written under help in the current directory. The help hook records
    // the address instead of opening it.
    void f1OpensTheWindowsHelpPage() {
        QVERIFY(QDir().mkpath("help"));
        for (const char* page : {"help/index.htm", "help/main_win.htm"})
            std::ofstream(page) << "<html></html>";
        std::string opened;
        SetHelpHook([&opened](const std::string& url) {
            opened = url;
            return true;
        });
        QTest::keyClick(FWindow->findChild<QTreeWidget*>("trvConfig"), Qt::Key_F1);
        // The hook is removed before the check so a failed check leaves no hook behind for later
        // slots.
        SetHelpHook({});
        QVERIFY2(QString::fromStdString(opened).endsWith("main_win.htm"), opened.c_str());
    }

    // Closing the window only hides it: the program is not shut down and the SMTP server keeps
    // running.
    void closeButtonOnlyHides() {
        FWindow->TryShow(FWindow.get());
        QVERIFY(FWindow->isVisible());
        QVERIFY(FWindow->close() == false); // refused: hidden instead
        QVERIFY(!FWindow->isVisible());
        QVERIFY(!FWindow->ShutDownDone());
        QVERIFY(SMTPServer->IsActive());
        FWindow->TryShow(FWindow.get());
        QVERIFY(FWindow->isVisible());
    }

    // Starts hidden so the test can check that TryShow goes through the prompt.
    void passwordGuardsTheWindow() {
        FWindow->hide();
        VMisc->Password = "Geheim";
        TfrmPassword* prompt = FWindow->PasswordPrompt();
        auto* field = prompt->findChild<QLineEdit*>("edtPassword");
        auto* ok = prompt->findChild<QPushButton*>("btnOK");
        QCOMPARE(field->maxLength(), 64);
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QVERIFY(prompt->windowFlags() & Qt::WindowStaysOnTopHint);

        // With a password set, TryShow shows the prompt and keeps the window hidden.
        FWindow->TryShow(FWindow.get());
        QVERIFY(prompt->isVisible());
        QVERIFY(!FWindow->isVisible());
        field->setText("geheim"); // case matters
        // A wrong password closes the prompt and leaves the window hidden.
        QTest::mouseClick(ok, Qt::LeftButton);
        QVERIFY(!prompt->isVisible());
        QVERIFY(!FWindow->isVisible());

        FWindow->TryShow(FWindow.get());
        QVERIFY(prompt->isVisible());
        QVERIFY(field->text().isEmpty()); // emptied each time it shows
        field->setText("Geheim");
        QTest::mouseClick(ok, Qt::LeftButton);
        QVERIFY(!prompt->isVisible());
        QVERIFY(FWindow->isVisible());

        // With an empty password the window opens directly and no prompt appears.
        FWindow->hide();
        VMisc->Password.clear();
        FWindow->TryShow(FWindow.get());
        QVERIFY(!prompt->isVisible());
        QVERIFY(FWindow->isVisible());
    }

    void stopAsksWhileMailIsExchanged() {
        // A row stands for an open session, as the connections view shows it.
        auto* row = new QTreeWidgetItem(Connections(), QStringList({"1", "SMTP", "127.0.0.1", "", "now"}));
        // Answering No must leave the program running and record exactly one question.
        FAnswer = QMessageBox::No;
        FWindow->StopProgram();
        QCOMPARE(FBoxes.size(), size_t{1});
        QCOMPARE(FBoxes[0].Text, std::string("Идет обмен почтой.\r\nОстановить сервер?"));
        QCOMPARE(FBoxes[0].Caption, std::string("Mervane Mail Server"));
        QVERIFY(FBoxes[0].Icon == TMvBoxIcon::Question);
        QCOMPARE(FBoxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY(!FWindow->ShutDownDone());
        QVERIFY(App != nullptr && SMTPServer->IsActive());

        // Yes makes CanShutdown succeed after asking once more, which brings the count to two
        // boxes.
        FAnswer = QMessageBox::Yes;
        QVERIFY(FWindow->CanShutdown());
        Domain->AutoDisconnect = true; // no question at all
        QVERIFY(FWindow->CanShutdown());
        QCOMPARE(FBoxes.size(), size_t{2});
        Domain->AutoDisconnect = false;
        // Removing the row from the tree leaves no open sessions, so no further question is asked.
        delete row;
        QVERIFY(FWindow->CanShutdown()); // nothing open: no question
        QCOMPARE(FBoxes.size(), size_t{2});
    }

    // ConfigNode(0) is the single root, and indexes 1 to 9 are its nine children, in the order of
    // texts.
    void configTreeShowsTheComponentsAndGreysDialUp() {
        auto* tree = FWindow->findChild<QTreeWidget*>("trvConfig");
        QCOMPARE(tree->topLevelItemCount(), 1);
        const QStringList texts = {
            "Домен",       "Учетные записи", "IP фильтр",   "SMTP сервер",      "POP3 сервер",
            "SMTP клиент", "POP3 клиент",    "Планировщик", "Удаленный доступ", "Сортировщик"};
        QCOMPARE(FWindow->ConfigNode(0)->childCount(), 9);
        for (int index = 0; index < texts.size(); ++index) {
            QCOMPARE(FWindow->ConfigNode(index)->text(0), texts[index]);
            // Every node that has children must be expanded.
            QVERIFY(FWindow->ConfigNode(index)->isExpanded() ||
                    FWindow->ConfigNode(index)->childCount() == 0);
        }
        // The node at index 8 is greyed exactly when DialUp reports it is not available.
        QTreeWidgetItem* dialUp = FWindow->ConfigNode(8);
        QCOMPARE(TfrmMain::IsGreyed(dialUp), !DialUp->Available());
        for (int index : {0, 1, 7, 9})
            QVERIFY(!TfrmMain::IsGreyed(FWindow->ConfigNode(index)));
        // A right click selects the node; the menu follows whether it is greyed.
        QMenu* menu = FWindow->findChild<QMenu*>("pmnConfig");
        // The signal is emitted directly at the centre of each node. The menu's first action is
        // enabled only when the node is not greyed. The menu is hidden afterwards so the next pass
        // starts from a closed menu.
        for (int index : {8, 2}) {
            const QPoint at = tree->visualItemRect(FWindow->ConfigNode(index)).center();
            emit tree->customContextMenuRequested(at);
            QCOMPARE(tree->currentItem(), FWindow->ConfigNode(index));
            QCOMPARE(menu->actions().at(0)->isEnabled(), !TfrmMain::IsGreyed(FWindow->ConfigNode(index)));
            menu->hide();
        }
        // The collapse is refused, so the root stays expanded.
        tree->collapseItem(FWindow->ConfigNode(0)); // refused
        QVERIFY(FWindow->ConfigNode(0)->isExpanded());
    }

    // Each command is an object name: tool buttons are clicked and everything else is triggered as
    // an action.
    void manualCommandsRunTheirTasks_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("task");
        QTest::newRow("send") << "actSend"
                              << "Ручная отправка";
        QTest::newRow("receive") << "actReceive"
                                 << "Ручной прием";
        QTest::newRow("both") << "actSendReceive"
                              << "Ручная отправка/прием";
        QTest::newRow("toolbar") << "tbtSendReceive"
                                 << "Ручная отправка/прием";
        QTest::newRow("drop-down receive") << "pmnMail_1"
                                           << "Ручной прием";
    }
    void manualCommandsRunTheirTasks() {
        QFETCH(QString, command);
        QFETCH(QString, task);
        ClearLog();
        if (auto* button = FWindow->findChild<QToolButton*>(command))
            button->click();
        else
            FWindow->findChild<QAction*>(command)->trigger();
        // Waits up to ten seconds for the log line that names the task in quotes.
        QTRY_VERIFY_WITH_TIMEOUT(LogHas("Выполняется задание \"" + task + "\""), 10000);
        // Waits for the task to finish so it does not overlap the next data row.
        Scheduler->WaitTasks();
    }

    // A file ending in .bad in the outbound folder counts as one set-aside message. It is removed
    // afterwards so later starts do not see it.
    void statusBarCountsSetAsideMessages() {
        const std::string bad = OutboundStorage->Folder + "00100001.bad";
        std::ofstream(bad) << "x";
        FWindow->RefreshStatus();
        auto* status = FWindow->findChild<QLabel*>("lblStatus");
        QVERIFY2(status->text().contains("Ошибочных: 1"), qPrintable(status->text()));
        std::remove(bad.c_str());
    }

    void errorInAHandlerBecomesALogLine() {
        ClearLog();
        // The exception is thrown from an event queued on the window. It must turn into a log line
        // and must not stop the program.
        QTimer::singleShot(0, FWindow.get(), [] { throw std::runtime_error("сбой обработчика"); });
        QTRY_VERIFY_WITH_TIMEOUT(LogHas("Ошибка: сбой обработчика"), 5000);
        QVERIFY(!FWindow->ShutDownDone());
    }

    // Last: it stops the first window and starts another.
    void geometryIsSavedAtShutdownAndRestoredAtTheNextStart() {
        // The window is shown before its geometry is set, so the geometry saved at shutdown
        // matches what was set.
        FWindow->TryShow(FWindow.get());
        FWindow->setGeometry(40, 30, 640, 420);
        FWindow->findChild<QSplitter*>("splVertical")->setSizes({230, 400});
        const QRect saved = FWindow->geometry();
        // Shutdown writes the settings file, which a default TMvIniFile then reads back.
        FWindow->Shutdown();
        TMvIniFile ini;
        QCOMPARE(ini.ReadInteger("MainWindow", "Width", 0), saved.width());
        QCOMPARE(ini.ReadInteger("MainWindow", "VSplitterPos", 0), 230);

        // The second window uses the same program folder, so StartUp reads the saved geometry and
        // splitter position. cleanupTestCase later stops this window.
        FWindow = std::make_unique<TfrmMain>();
        FWindow->ProgramFolder = FProgramFolder;
        FWindow->StartUp();
        QVERIFY(App != nullptr && SMTPServer->IsActive());
        QCOMPARE(FWindow->geometry(), saved);
        QCOMPARE(FWindow->findChild<QSplitter*>("splVertical")->sizes().value(0), 230);
    }
};

// The application object is created before the fixture because widgets need one to exist. qExec
// runs the slots in declaration order, and the last slot depends on that order.
int main(int argc, char** argv) {
    TMvGuiApplication application(argc, argv);
    TestMvMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestMvMainWindow.moc"
