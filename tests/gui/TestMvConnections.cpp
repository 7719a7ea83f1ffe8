// The connections list and the statistics tree follow the engine: events from worker threads are
// handed to the window's thread in order and never make a worker wait; a controller that goes
// while events are in flight drops them. Real servers over loopback make and end rows.
#include "app/MvApplication.h"
#include "gui/MvVisual.h"
#include "net/server/MvPOP3Server.h"
#include "net/server/MvSMTPServer.h"

#include <QDateTime>
#include <QDir>
#include <QHeaderView>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

// Upper bound in milliseconds for every wait here: QTRY time-outs, and the socket receive time-out
// in TClient, which gets it as 10 whole seconds.
constexpr int WaitMs = 10000;

// Column indices of the connections list, in the order of the captions checked in
// columnsOfTheList.
enum { ccSession, ccProtocol, ccAddress, ccUser, ccTime };

// The defaults describe a POP3 session from loopback with no user and no text, so most calls give
// only the change, the side and the session id.
TMvSessionEvent Event(TMvSessionChange change, TMvSessionSide side, std::string id,
                      std::string protocol = "POP3", std::string address = "127.0.0.1", std::string user = {},
                      std::string text = {}) {
    TMvSessionEvent event;
    event.Change = change;
    event.Side = side;
    event.SessionId = std::move(id);
    event.Protocol = std::move(protocol);
    event.RemoteAddress = std::move(address);
    event.UserName = std::move(user);
    event.Text = std::move(text);
    return event;
}

// Icons are compared through their 16×16 images.
QImage ImageOf(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage();
}

// A plain loopback client: connects, reads lines, sends lines; every read is bounded.
class TClient {
public:
    // The receive time-out is set before connecting, so a silent server makes ReadLine give up
    // after 10 s instead of hanging. Connected is true only when connect succeeds; a failed socket
    // call shows up here as a failed connect.
    explicit TClient(int port) : FSocket(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval timeout{WaitMs / 1000, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Connected = ::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TClient() { Close(); }
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    // The next line without CR LF; "<closed>" at the end of the stream or on time-out.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        // Bytes are read one at a time so nothing past the LF is taken from the stream. Every CR
        // is dropped, not only the one before LF, and a line longer than 4096 bytes is returned in
        // pieces of 4096.
        while (line.size() < 4096) {
            // recv gives 0 when the peer has closed and -1 on the time-out or an error; both read
            // as "<closed>".
            if (::recv(FSocket, &c, 1, 0) != 1)
                return "<closed>";
            if (c == '\n')
                break;
            if (c != '\r')
                line += c;
        }
        return line;
    }
    void Send(const std::string& line) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; how much was
        // sent is not checked.
        const std::string data = line + "\r\n";
        (void)!::send(FSocket, data.data(), data.size(), MSG_NOSIGNAL);
    }
    // Setting the descriptor to -1 lets Close run again, from the destructor, without closing
    // anything twice.
    void Close() {
        if (FSocket >= 0)
            ::close(FSocket);
        FSocket = -1;
    }
    bool Connected = false;

private:
    int FSocket;
};

// Makes a folder the current one for as long as it lives, as the program does with its own.
class TCurrentFolder {
public:
    // The previous folder is saved before switching, and the destructor switches back to it.
    explicit TCurrentFolder(const QString& folder) : FPrevious(QDir::currentPath()) {
        QDir::setCurrent(folder);
    }
    ~TCurrentFolder() { QDir::setCurrent(FPrevious); }
    TCurrentFolder(const TCurrentFolder&) = delete;
    TCurrentFolder& operator=(const TCurrentFolder&) = delete;

private:
    QString FPrevious;
};

// An application in a folder of its own with both servers on ports the system picks.
class TRunningApp {
public:
    // Members are built in declaration order: Folder makes the temporary folder, Current makes it
    // current, and App is then built on that path with a trailing "/". Both ports are set to 0
    // after App exists, and SaveConfig writes them to the file that Start reads.
    TRunningApp() : App(false, FromQ(Folder.path()) + "/") {
        SMTPServer->Port = 0;
        POP3Server->Port = 0;
        App.SaveConfig();
    }
    // App.Stop runs first; the members then go in reverse order: the application, then the old
    // current folder comes back, then the temporary folder is removed.
    ~TRunningApp() { App.Stop(); }
    QTemporaryDir Folder;
    TCurrentFolder Current{Folder.path()};
    TMvApplication App;
};

} // namespace

// Tests of TMvVConnections, the controller of the connections list, and TMvVStatistics, the
// controller of the statistics tree. Each test builds its own widget and controller.
class TestMvConnections : public QObject {
    Q_OBJECT

private slots:
    // The constructor sets up the widget: five captions, fixed widths for the first four columns,
    // and a last column that stretches.
    void columnsOfTheList() {
        QTreeWidget list;
        TMvVConnections connections(&list, {});
        QCOMPARE(list.columnCount(), 5);
        const QStringList captions = {QStringLiteral("Сессия"), QStringLiteral("Протокол"),
                                      QStringLiteral("Адрес"), QStringLiteral("Имя пользователя"),
                                      QStringLiteral("Время подключения")};
        for (int column = 0; column < 5; ++column)
            QCOMPARE(list.headerItem()->text(column), captions[column]);
        QCOMPARE(list.columnWidth(0), 52);
        QCOMPARE(list.columnWidth(1), 65);
        QCOMPARE(list.columnWidth(2), 86);
        QCOMPARE(list.columnWidth(3), 115);
        QVERIFY(list.header()->stretchLastSection());
    }

    // Server sessions use image 3 and show no user. A relay job uses image 7 and shows text and
    // user joined by "/", which gives "/bob" when the text is empty. A collector job uses image 4
    // and shows the user only.
    void rowsOfServerSessionsAndClientJobs_data() {
        QTest::addColumn<int>("side");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("image");
        QTest::addColumn<QString>("shownUser");
        const int server = int(TMvSessionSide::Server);
        const int client = int(TMvSessionSide::Client);
        QTest::newRow("SMTP server session") << server << "SMTP"
                                             << "192.168.1.5"
                                             << ""
                                             << "" << 3 << "";
        QTest::newRow("POP3 server session") << server << "POP3"
                                             << "127.0.0.1"
                                             << ""
                                             << "" << 3 << "";
        QTest::newRow("relay job") << client << "SMTP"
                                   << "relay.test:25"
                                   << "bob"
                                   << "mx.office.local" << 7 << "mx.office.local/bob";
        QTest::newRow("relay job, own name empty") << client << "SMTP"
                                                   << "relay.test:25"
                                                   << "bob"
                                                   << "" << 7 << "/bob";
        QTest::newRow("collector job") << client << "POP3"
                                       << "pop.test:110"
                                       << "ann"
                                       << "" << 4 << "ann";
    }

    // One Connected event adds one row found by its session id, and CountChanged fires once,
    // carrying the new count 1.
    void rowsOfServerSessionsAndClientJobs() {
        QFETCH(int, side);
        QFETCH(QString, protocol);
        QFETCH(QString, address);
        QFETCH(QString, user);
        QFETCH(QString, text);
        QFETCH(int, image);
        QFETCH(QString, shownUser);
        QTreeWidget list;
        TMvVConnections connections(&list, {});
        QSignalSpy counted(&connections, &TMvVConnections::CountChanged);
        // Taken before Apply, so the time on the row cannot be earlier than this, apart from the
        // rounding checked below.
        const QDateTime before = QDateTime::currentDateTime();
        connections.Apply(Event(TMvSessionChange::Connected, TMvSessionSide(side), "0042", FromQ(protocol),
                                FromQ(address), FromQ(user), FromQ(text)));
        QCOMPARE(connections.Count(), 1);
        QCOMPARE(counted.count(), 1);
        QCOMPARE(counted.last().at(0).toInt(), 1);
        QTreeWidgetItem* row = connections.RowOf("0042");
        QVERIFY(row != nullptr);
        QCOMPARE(row->text(ccSession), QStringLiteral("0042"));
        QCOMPARE(row->text(ccProtocol), protocol);
        QCOMPARE(row->text(ccAddress), address);
        QCOMPARE(row->text(ccUser), shownUser);
        QVERIFY(ImageOf(row->icon(ccSession)) == ImageOf(ConfigImage(image)));
        const QString time = row->text(ccTime);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d \\d\\d/\\d\\d/\\d{4}$"))
                     .match(time)
                     .hasMatch(),
                 qPrintable(time));
        const QDateTime shown = QDateTime::fromString(time, QStringLiteral("hh:mm:ss dd/MM/yyyy"));
        QVERIFY(shown.isValid());
        // The shown time is cut to whole seconds, so it may be up to one second before `before`;
        // up to 60 seconds later still passes on a slow run.
        QVERIFY(shown.secsTo(before) <= 1 && before.secsTo(shown) <= 60);
    }

    // Identified fills the user column of its own row only, and Disconnected removes its row. Only
    // Connected and Disconnected change the count, so CountChanged fires three times here: two
    // connects and one disconnect.
    void identifiedSetsTheUserAndDisconnectedRemoves() {
        QTreeWidget list;
        TMvVConnections connections(&list, {});
        QSignalSpy counted(&connections, &TMvVConnections::CountChanged);
        connections.Apply(Event(TMvSessionChange::Connected, TMvSessionSide::Server, "1", "SMTP"));
        connections.Apply(Event(TMvSessionChange::Connected, TMvSessionSide::Server, "2", "SMTP"));
        connections.Apply(Event(TMvSessionChange::Identified, TMvSessionSide::Server, "2", "SMTP",
                                "127.0.0.1", "", "client.test/alice"));
        QCOMPARE(connections.RowOf("2")->text(ccUser), QStringLiteral("client.test/alice"));
        QCOMPARE(connections.RowOf("1")->text(ccUser), QString());
        connections.Apply(Event(TMvSessionChange::Disconnected, TMvSessionSide::Server, "1", "SMTP"));
        QCOMPARE(connections.Count(), 1);
        QVERIFY(connections.RowOf("1") == nullptr);
        QCOMPARE(list.topLevelItem(0)->text(ccSession), QStringLiteral("2"));
        QCOMPARE(counted.count(), 3);
        QCOMPARE(counted.last().at(0).toInt(), 1);

        // A session whose Connected never came, or came twice, changes nothing.
        connections.Apply(
            Event(TMvSessionChange::Identified, TMvSessionSide::Server, "9", "SMTP", "", "", "x"));
        connections.Apply(Event(TMvSessionChange::Disconnected, TMvSessionSide::Server, "9", "SMTP"));
        // A second Connected for "2" keeps the existing row and its user, and the count and signal
        // total stay the same.
        connections.Apply(Event(TMvSessionChange::Connected, TMvSessionSide::Server, "2", "SMTP"));
        QCOMPARE(connections.Count(), 1);
        QCOMPARE(connections.RowOf("2")->text(ccUser), QStringLiteral("client.test/alice"));
        QCOMPARE(counted.count(), 3);
    }

    // The callback gets a session id only for a row of this list: a null item and an item from
    // outside the list are ignored, even when the item holds the same id under Qt::UserRole.
    void disconnectEndsTheRowsSessionOnly() {
        QTreeWidget list;
        std::vector<std::string> ended;
        TMvVConnections connections(&list, [&ended](const std::string& id) {
            ended.push_back(id);
            return true;
        });
        connections.Apply(Event(TMvSessionChange::Connected, TMvSessionSide::Server, "7"));
        connections.Disconnect(nullptr);
        QTreeWidgetItem stray;
        stray.setData(0, Qt::UserRole, QStringLiteral("7"));
        connections.Disconnect(&stray);
        QVERIFY(ended.empty());
        connections.Disconnect(connections.RowOf("7"));
        QCOMPARE(ended, std::vector<std::string>{"7"});
        // The row goes when the session reports its end, not before.
        QCOMPARE(connections.Count(), 1);
    }

    // Four workers each send 50 sessions. Every even-numbered session also gets Disconnected, so 4
    // × 50 / 2 = 100 rows, all odd-numbered, must remain. The events are posted to this thread and
    // applied only when posted events are processed.
    void eventsFromWorkerThreadsArriveInOrderWithoutWaiting() {
        QTreeWidget list;
        TMvVConnections connections(&list, {});
        QSignalSpy counted(&connections, &TMvVConnections::CountChanged);
        TMvObservers<TMvSessionEvent> events;
        connections.Watch(events);
        constexpr int Threads = 4;
        constexpr int Sessions = 50;
        std::vector<std::thread> workers;
        for (int t = 0; t < Threads; ++t)
            workers.emplace_back([&events, t] {
                for (int i = 0; i < Sessions; ++i) {
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    events.Notify(Event(TMvSessionChange::Connected, TMvSessionSide::Server, id));
                    events.Notify(Event(TMvSessionChange::Identified, TMvSessionSide::Server, id, "POP3",
                                        "127.0.0.1", "", "user" + std::to_string(i)));
                    if (i % 2 == 0)
                        events.Notify(Event(TMvSessionChange::Disconnected, TMvSessionSide::Server, id));
                }
            });
        // The workers finish while this thread applies nothing: none of them waits for the window.
        for (auto& worker : workers)
            worker.join();
        // Nothing was applied while the workers ran: events are queued for this thread, not
        // applied on the workers' threads.
        QCOMPARE(connections.Count(), 0);
        QCoreApplication::sendPostedEvents();

        QCOMPARE(connections.Count(), Threads * Sessions / 2);
        QCOMPARE(counted.last().at(0).toInt(), Threads * Sessions / 2);
        std::vector<int> lastOfThread(Threads, -1);
        // Rows from different threads may interleave, but within one thread i must rise, and each
        // row must carry the user from its own Identified event, which shows that each thread's
        // events are applied in the order they were sent.
        for (int r = 0; r < list.topLevelItemCount(); ++r) {
            const QStringList parts = list.topLevelItem(r)->text(ccSession).split('-');
            const int t = parts[0].toInt();
            const int i = parts[1].toInt();
            QVERIFY(i % 2 == 1);
            QVERIFY(i > lastOfThread[t]);
            lastOfThread[t] = i;
            QCOMPARE(list.topLevelItem(r)->text(ccUser), QStringLiteral("user%1").arg(i));
        }

        // After UnwatchAll, an event notified later leaves no row, even once posted events are
        // processed.
        connections.UnwatchAll();
        events.Notify(Event(TMvSessionChange::Connected, TMvSessionSide::Server, "late"));
        QCoreApplication::sendPostedEvents();
        QVERIFY(connections.RowOf("late") == nullptr);
    }

    void aControllerOrListGoneWithEventsInFlight_data() {
        QTest::addColumn<bool>("listFirst");
        QTest::newRow("controller goes") << false;
        QTest::newRow("list goes first") << true;
    }

    // Three workers flood Connected/Disconnected pairs while the controller, or the list and then
    // the controller, is destroyed. The test passes when nothing crashes and every event still in
    // flight is dropped.
    void aControllerOrListGoneWithEventsInFlight() {
        QFETCH(bool, listFirst);
        auto list = std::make_unique<QTreeWidget>();
        auto connections =
            std::make_unique<TMvVConnections>(list.get(), std::function<bool(const std::string&)>{});
        TMvObservers<TMvSessionEvent> events;
        connections->Watch(events);
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 3; ++t)
            workers.emplace_back([&, t] {
                // The loop stops on the stop flag or after 200000 sessions per worker.
                for (int i = 0; i < 200000 && !stop.load(); ++i) {
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    events.Notify(Event(TMvSessionChange::Connected, TMvSessionSide::Server, id));
                    events.Notify(Event(TMvSessionChange::Disconnected, TMvSessionSide::Server, id));
                    sent.fetch_add(2);
                }
            });
        // Some events applied, many still posted when the objects go.
        for (int round = 0; round < 10000 && sent.load() < 2000; ++round)
            std::this_thread::yield();
        // Applies whatever was posted so far; many more events are still being posted.
        QCoreApplication::sendPostedEvents();
        if (listFirst) {
            list.reset();
            QCoreApplication::sendPostedEvents();
            // With the list gone, the controller keeps no rows, even though the workers are still
            // sending.
            QCOMPARE(connections->Count(), 0);
            connections.reset();
        } else {
            connections.reset();
            list.reset();
        }
        // The workers stop only after both objects are gone, so events for a destroyed controller
        // are still posted, and the final sendPostedEvents delivers them.
        stop.store(true);
        for (auto& worker : workers)
            worker.join();
        QCoreApplication::sendPostedEvents();
        QVERIFY(sent.load() > 0);
    }

    // Real servers on loopback ports: a POP3 session makes a row when it starts and loses it on
    // QUIT; the SMTP HELO name appears as the user; Disconnect from the list goes through
    // DisconnectSession and closes the connection.
    void realServersMakeAndEndRows() {
        TRunningApp running;
        QTreeWidget list;
        TMvVConnections connections(
            &list, [&running](const std::string& id) { return running.App.DisconnectSession(id); });
        connections.Watch(POP3Server->SessionEvents);
        connections.Watch(SMTPServer->SessionEvents);
        running.App.Start();
        QVERIFY(POP3Server->IsActive());

        {
            TClient client(POP3Server->BoundPort());
            QVERIFY(client.Connected);
            QVERIFY(client.ReadLine().rfind("+OK", 0) == 0);
            // QTRY processes events while it waits, so the row posted from the server thread gets
            // applied.
            QTRY_COMPARE_WITH_TIMEOUT(connections.Count(), 1, WaitMs);
            QTreeWidgetItem* row = list.topLevelItem(0);
            QCOMPARE(row->text(ccProtocol), QStringLiteral("POP3"));
            QCOMPARE(row->text(ccAddress), QStringLiteral("127.0.0.1"));
            QVERIFY(ImageOf(row->icon(ccSession)) == ImageOf(ConfigImage(3)));
            client.Send("QUIT");
            QVERIFY(client.ReadLine().rfind("+OK", 0) == 0);
        }
        // The client has closed its socket by now, at the end of its block.
        QTRY_COMPARE_WITH_TIMEOUT(connections.Count(), 0, WaitMs);

        TClient smtp(SMTPServer->BoundPort());
        QVERIFY(smtp.ReadLine().rfind("220", 0) == 0);
        smtp.Send("HELO client.test");
        QVERIFY(smtp.ReadLine().rfind("250", 0) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(connections.Count(), 1, WaitMs);
        // The user column shows the name given in HELO.
        QTRY_COMPARE_WITH_TIMEOUT(list.topLevelItem(0)->text(ccUser), QStringLiteral("client.test"), WaitMs);

        // Ending it from the list closes the connection; the session's end removes the row.
        connections.Disconnect(list.topLevelItem(0));
        // ReadLine gives "<closed>" when the server closes the connection, and also after its
        // ten-second time-out.
        QCOMPARE(smtp.ReadLine(), std::string("<closed>"));
        QTRY_COMPARE_WITH_TIMEOUT(connections.Count(), 0, WaitMs);
        // Delivery stops while the servers still exist; the application, declared first, is
        // destroyed last.
        connections.UnwatchAll();
    }

    // Three top-level nodes: the account count, and one node each for SMTP and POP3 with a port
    // line below. ServerOf maps only the two server nodes to their servers.
    void statisticsFollowTheServers() {
        TRunningApp running;
        QTreeWidget tree;
        size_t accounts = 3;
        // The callback reads `accounts` by reference, so a later change shows after Refresh.
        TMvVStatistics statistics(&tree, [&accounts] { return accounts; });
        QCOMPARE(tree.topLevelItemCount(), 3);
        QTreeWidgetItem* accountsNode = tree.topLevelItem(0);
        QTreeWidgetItem* smtpNode = tree.topLevelItem(1);
        QTreeWidgetItem* pop3Node = tree.topLevelItem(2);
        QCOMPARE(accountsNode->childCount(), 0);
        QCOMPARE(smtpNode->childCount(), 1);
        QCOMPARE(pop3Node->childCount(), 1);

        // The ports are set before Watch, and Watch shows them at once.
        SMTPServer->Port = 2525;
        POP3Server->Port = 1110;
        statistics.Watch(SMTPServer, POP3Server);
        QCOMPARE(accountsNode->text(0), QStringLiteral("Учетных записей: 3"));
        QCOMPARE(smtpNode->text(0), QStringLiteral("SMTP сервер: остановлен"));
        QCOMPARE(smtpNode->child(0)->text(0), QStringLiteral("Порт: 2525"));
        QCOMPARE(pop3Node->text(0), QStringLiteral("POP3 сервер: остановлен"));
        QCOMPARE(pop3Node->child(0)->text(0), QStringLiteral("Порт: 1110"));

        QVERIFY(statistics.ServerOf(smtpNode) == SMTPServer);
        QVERIFY(statistics.ServerOf(pop3Node) == POP3Server);
        QVERIFY(statistics.ServerOf(accountsNode) == nullptr);
        QVERIFY(statistics.ServerOf(smtpNode->child(0)) == nullptr);
        QVERIFY(statistics.ServerOf(nullptr) == nullptr);

        // Start reads the file again: the ports go back to 0 there.
        running.App.Start();
        // The state text follows the server starting, so it is awaited rather than checked at
        // once.
        QTRY_COMPARE_WITH_TIMEOUT(smtpNode->text(0), QStringLiteral("SMTP сервер: запущен"), WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(pop3Node->text(0), QStringLiteral("POP3 сервер: запущен"), WaitMs);
        // The port line now shows the Port the server has after Start.
        QCOMPARE(pop3Node->child(0)->text(0), QStringLiteral("Порт: %1").arg(POP3Server->Port));

        accounts = 5;
        statistics.Refresh();
        QCOMPARE(accountsNode->text(0), QStringLiteral("Учетных записей: 5"));

        // Stopping one server changes only its own node.
        SMTPServer->Stop();
        QTRY_COMPARE_WITH_TIMEOUT(smtpNode->text(0), QStringLiteral("SMTP сервер: остановлен"), WaitMs);
        QCOMPARE(pop3Node->text(0), QStringLiteral("POP3 сервер: запущен"));
        statistics.UnwatchAll();
    }
};

} // namespace mv

// QTEST_MAIN supplies the application object that the posted events and widgets in these tests
// require.
QTEST_MAIN(mv::TestMvConnections)
#include "TestMvConnections.moc"
