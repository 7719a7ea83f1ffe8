// Every wrapper against its live component: the records of the one must be the records of the
// other, field for field, with the same ids, operations and defaults.
#include "gui/MvVComponents.h"

#include "log/MvLog.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "net/client/MvPOP3Client.h"
#include "net/client/MvSMTPClient.h"
#include "net/server/MvIPFilter.h"
#include "net/server/MvPOP3Server.h"
#include "net/server/MvSMTPServer.h"
#include "router/MvRouter.h"
#include "scheduler/MvDialUp.h"
#include "scheduler/MvRASAPI.h"
#include "scheduler/MvScheduler.h"

#include <QtTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace mv;

namespace {

// Gives the base filer constructor a stream that neither filer below reads or writes. Being a
// function-local static, it exists before the first filer is built and lives until the program
// ends.
TMvStream& UnusedStream() {
    static TMvStream stream;
    return stream;
}

// Gives every field a Describe lists a value other than the one it holds, distinct per record
// id and per pass (salt), so a field bound to the wrong id or missing on one side shows. Strings
// are long enough that their encoded form carries no random padding. A collection is refilled
// with three items, a nested component is filled through its own Describe.
class TFillFiler final : public TMvFiler {
public:
    // Salt is the pass number: 1 and 2 in roundTrip, 4 in editCancelRestoresItems, 77 and 78 in
    // AddChangeDelete. Collections derive their items' salts from it.
    explicit TFillFiler(int salt) : TMvFiler(UnusedStream()), FSalt(salt) {}

    // Flipping changes every boolean, whatever it held before.
    void PropBoolean(uint8_t, bool& value) override { value = !value; }
    // Bytes stay within 0..2 (the log's mode and level); the value always moves.
    void PropByte(uint8_t, uint8_t& value) override { value = static_cast<uint8_t>((value + 1) % 3); }
    // Adds 1000*salt+id. With salt 1 and id 5, a 0 becomes 1005; a second pass with salt 2 adds
    // 2005 more, so no integer keeps its value between passes.
    void PropInteger(uint8_t id, int32_t& value) override { value += 1000 * FSalt + id; }
    // Same scheme with a fractional step: salt 1 and id 3 add 1003.25, so the fraction must
    // survive the trip through wrapper and component.
    void PropDateTime(uint8_t id, double& value) override { value += 1000.25 * FSalt + id; }
    void PropString(uint8_t id, std::string& value) override { value = Text("ящик", id, value); }
    void PropEncodedString(uint8_t id, std::string& value) override { value = Text("secret", id, value); }
    // Clearing first makes the list end with exactly three items, whatever it held. Each item is
    // filled with salt salt*10+item, so salt 1 gives 11, 12 and 13. Items therefore differ from
    // each other and from their owner. FSalt is put back afterwards so fields described after the
    // list use the owner's salt again.
    void PropCollection(uint8_t, TMvCollectionBase* collection) override {
        collection->Clear();
        const int salt = FSalt;
        for (int item = 1; item <= 3; ++item) {
            FSalt = salt * 10 + item;
            collection->AddItem().Describe(*this);
        }
        FSalt = salt;
    }
    // A nested component is filled by this same filer, at the current salt.
    void PropComponent(uint8_t, TMvComponent* component) override { component->Describe(*this); }
    // The whole list is replaced by three lines, one of them in Cyrillic, each tagged with the
    // field id and salt.
    void PropStrings(uint8_t id, std::vector<std::string>* lines) override {
        *lines = {Text("line-a", id, ""), Text("строка-b", id, ""), Text("line-c", id, "")};
    }
    // Answers true, as a filer that puts values into the object.
    bool IsReader() const override { return true; }

private:
    // Builds stem.salt.id, so stem "ящик" with salt 1 and id 4 gives "ящик.1.4". If that equals
    // the current value, a "+" is appended so the field still changes.
    std::string Text(const char* stem, uint8_t id, const std::string& old) const {
        std::string text = std::string(stem) + "." + std::to_string(FSalt) + "." + std::to_string(id);
        return text == old ? text + "+" : text;
    }
    // Current salt; PropCollection raises it only while it fills each item.
    int FSalt;
};

// Writes what a Describe lists as lines of id, operation and value (encoded strings in plain),
// so two objects compare without the random padding of short encoded strings.
class TDumpFiler final : public TMvFiler {
public:
    TDumpFiler() : TMvFiler(UnusedStream()) {}

    void PropBoolean(uint8_t id, bool& value) override { Line(id, "bool", value ? "1" : "0"); }
    void PropByte(uint8_t id, uint8_t& value) override { Line(id, "byte", std::to_string(value)); }
    void PropInteger(uint8_t id, int32_t& value) override { Line(id, "int", std::to_string(value)); }
    void PropDateTime(uint8_t id, double& value) override { Line(id, "time", std::to_string(value)); }
    void PropString(uint8_t id, std::string& value) override { Line(id, "string", value); }
    void PropEncodedString(uint8_t id, std::string& value) override { Line(id, "encoded", value); }
    // Writes a count line, then each item between braces. This lets defaults() search for
    // "collection 1\n{" as the sign of exactly one item.
    void PropCollection(uint8_t id, TMvCollectionBase* collection) override {
        Line(id, "collection", std::to_string(collection->Count()));
        for (size_t i = 0; i < collection->Count(); ++i) {
            Out += "{\n";
            collection->ItemAt(i).Describe(*this);
            Out += "}\n";
        }
    }
    // The nested component's lines sit between a "{" line and a "}" line, so its fields cannot be
    // confused with the owner's.
    void PropComponent(uint8_t id, TMvComponent* component) override {
        Line(id, "component", "{");
        component->Describe(*this);
        Out += "}\n";
    }
    // Brackets around each line keep list boundaries visible: ["a"]["b"] differs from ["ab"].
    void PropStrings(uint8_t id, std::vector<std::string>* lines) override {
        std::string joined;
        for (const auto& line : *lines)
            joined += "[" + line + "]";
        Line(id, "strings", joined);
    }
    // Answers false, since this filer only takes values out of the object.
    bool IsReader() const override { return false; }

    // Text accumulated over one Describe; Dump returns it.
    std::string Out;

private:
    // PropInteger(2, 7), for example, appends "2 int 7".
    void Line(uint8_t id, const char* operation, const std::string& value) {
        Out += std::to_string(id) + " " + operation + " " + value + "\n";
    }
};

// The text form lets a wrapper and a component of different classes compare equal only when their
// Describe lists the same ids, operations and values in the same order.
std::string Dump(TMvPersistent& object) {
    TDumpFiler dump;
    object.Describe(dump);
    return dump.Out;
}

// Byte-exact form used by roundTrip. Comparing it only holds because TFillFiler makes strings long
// enough to avoid random padding.
std::string Bytes(TMvPersistent& object) {
    TMvStream stream;
    object.SaveToStream(stream);
    return stream.Data;
}

void Fill(TMvPersistent& object, int salt) {
    TFillFiler fill(salt);
    object.Describe(fill);
}

// Dial-up present, so the tasks keep their dial-up choice.
class TAvailableRas final : public IMvRasApi {
public:
    bool Available() const override { return true; }
    int EnumEntries(std::vector<std::string>& names) override {
        names.clear();
        return 0;
    }
    int GetEntryProperties(const std::string&, TMvRasEntryProperties&) override {
        return RasErrorEntryNotFound;
    }
    int GetEntryDialParams(const std::string&, TMvRasDialParams&) override { return RasErrorEntryNotFound; }
    int EnumConnections(std::string& entryName) override {
        entryName.clear();
        return 0;
    }
    int Dial(const TMvRasDialParams&, TMvRasNotify, TMvRasHandle&) override { return RasErrorCannotStart; }
    int HangUp(TMvRasHandle) override { return 0; }
    int GetConnectStatus(TMvRasHandle, int&, int&) override { return RasErrorInvalidHandle; }
    std::string GetErrorString(int code) override { return RasErrorText(code); }
};

// The returned dial-up object owns its fake RAS api.
std::unique_ptr<TMvDialUp> MakeDialUp() {
    return std::make_unique<TMvDialUp>(std::make_unique<TAvailableRas>());
}

// Removes the first item, refills what is then the first, and appends a filled one.
template <class T>
void AddChangeDelete(TMvCollection<T>& items) {
    // Items A, B, C become B (refilled with salt 77), C, and a new item filled with salt 78. This
    // needs at least two items; the Fill with salt 4 in the test gives three.
    items.Delete(0);
    Fill(items.Items(0), 77);
    Fill(items.Add(), 78);
}

// One row of the data-driven tests: how to build a component, how to wrap it, and how to change
// its list.
struct TCase {
    const char* Name;
    const char* Title;
    std::function<std::unique_ptr<TMvComponent>()> MakeComponent;
    std::function<std::unique_ptr<TMvVObject>(TMvComponent*)> MakeWrapper;
    // Also used to build OneEmptyItem, so it must be the id the component's Describe gives its
    // list.
    uint8_t CollectionId; // 0: no list
    // Empty for cases without a list; editCancelRestoresItems_data only picks cases whose
    // CollectionId is not 0.
    std::function<void(TMvVObject&)> ChangeItems;
};

template <class C>
std::function<std::unique_ptr<TMvComponent>()> Make() {
    return [] { return std::make_unique<C>(); };
}

template <class W, class C>
std::function<std::unique_ptr<TMvVObject>(TMvComponent*)> Wrap() {
    // The static_cast relies on MakeWrapper getting either nullptr or a component from the same
    // case's MakeComponent. The form is null; editCancelRestoresItems sets Form afterwards.
    return [](TMvComponent* component) {
        return std::make_unique<W>(static_cast<C*>(component), static_cast<TMvVForm*>(nullptr));
    };
}

template <class W, auto Items>
std::function<void(TMvVObject&)> ChangeItemsOf() {
    // Items is a member pointer to the wrapper's collection. The wrapper is cast to W because the
    // case knows its own wrapper class.
    return [](TMvVObject& wrapper) { AddChangeDelete(static_cast<W&>(wrapper).*Items); };
}

// Built once. A test row stores its index into this vector, and Title is the text each wrapper's
// Title must hold.
const std::vector<TCase>& Cases() {
    static const std::vector<TCase> cases = {
        {"domain", "Домен", Make<TMvDomain>(), Wrap<TMvVDomain, TMvDomain>(), 0, {}},
        {"log", "Журнал", Make<TMvLog>(), Wrap<TMvVLog, TMvLog>(), 0, {}},
        {"accounts", "Учетные записи", Make<TMvAccountManager>(),
         Wrap<TMvVAccountManager, TMvAccountManager>(), 1,
         ChangeItemsOf<TMvVAccountManager, &TMvVAccountManager::Accounts>()},
        {"ipfilter", "IP фильтр", Make<TMvIPFilter>(), Wrap<TMvVIPFilter, TMvIPFilter>(), 1,
         ChangeItemsOf<TMvVIPFilter, &TMvVIPFilter::Rules>()},
        {"smtpserver", "SMTP сервер", Make<TMvSMTPServer>(), Wrap<TMvVSMTPServer, TMvSMTPServer>(), 0, {}},
        {"pop3server", "POP3 сервер", Make<TMvPOP3Server>(), Wrap<TMvVPOP3Server, TMvPOP3Server>(), 0, {}},
        {"smtpclient", "SMTP клиент", Make<TMvSMTPClient>(), Wrap<TMvVSMTPClient, TMvSMTPClient>(), 0, {}},
        {"pop3client", "POP3 клиент", Make<TMvPOP3Collector>(), Wrap<TMvVPOP3Client, TMvPOP3Collector>(), 1,
         ChangeItemsOf<TMvVPOP3Client, &TMvVPOP3Client::ExternalAccounts>()},
        {"scheduler", "Планировщик", Make<TMvScheduler>(), Wrap<TMvVScheduler, TMvScheduler>(), 1,
         ChangeItemsOf<TMvVScheduler, &TMvVScheduler::Tasks>()},
        {"dialup", "Удаленный доступ", [] { return std::unique_ptr<TMvComponent>(MakeDialUp()); },
         Wrap<TMvVDialUp, TMvDialUp>(), 1, ChangeItemsOf<TMvVDialUp, &TMvVDialUp::Entries>()},
        {"router", "Сортировщик", Make<TMvRouter>(), Wrap<TMvVRouter, TMvRouter>(), 1,
         ChangeItemsOf<TMvVRouter, &TMvVRouter::Rules>()},
    };
    return cases;
}

// A record set holding, under id, a list of one item that has no records at all.
TMvStream OneEmptyItem(uint8_t id) {
    // The list id is placed inside the record set, so the component and the wrapper each get a
    // list with one empty item.
    return TMvStream(std::string{'\x03', static_cast<char>(id), '\x01', '\x00'});
}

// Read by defaults() as a record set with no records at all.
TMvStream NoRecords() {
    return TMvStream(std::string(1, '\0'));
}

// One row per case, named after it, carrying its index into Cases().
void AddCaseRows() {
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < Cases().size(); ++i)
        QTest::newRow(Cases()[i].Name) << static_cast<int>(i);
}

} // namespace

class TestMvVComponents : public QObject {
    Q_OBJECT

private:
    // Installed as the global DialUp for the whole run; FPreviousDialUp holds what was there
    // before so it can be restored.
    std::unique_ptr<TMvDialUp> FDialUp;
    TMvDialUp* FPreviousDialUp = nullptr;
    // Number of calls to the save hook, reset before each row by init().
    int FSaves = 0;

private slots:
    void initTestCase() {
        // Swaps the global DialUp for one over the fake RAS api. The save hook is replaced by a
        // counter that reports success.
        FPreviousDialUp = DialUp;
        FDialUp = MakeDialUp();
        DialUp = FDialUp.get();
        SetSaveHook([this] {
            ++FSaves;
            return true;
        });
    }

    void cleanupTestCase() {
        // Also clears the modal hook that editCancelRestoresItems sets, then puts the old DialUp
        // back.
        SetSaveHook({});
        SetModalHook({});
        DialUp = FPreviousDialUp;
    }

    void init() { FSaves = 0; }

    void title_data() { AddCaseRows(); }
    void title() {
        QFETCH(int, index);
        const TCase& c = Cases()[static_cast<size_t>(index)];
        // A wrapper built without a component must keep Component null and carry its case's title.
        auto wrapper = c.MakeWrapper(nullptr);
        QCOMPARE(QString::fromStdString(wrapper->Title), QString::fromUtf8(c.Title));
        QVERIFY(wrapper->Component == nullptr);
    }

    // Component to wrapper, then wrapper to component, every field holding a value of its own.
    void roundTrip_data() { AddCaseRows(); }
    void roundTrip() {
        QFETCH(int, index);
        const TCase& c = Cases()[static_cast<size_t>(index)];
        auto component = c.MakeComponent();
        auto wrapper = c.MakeWrapper(component.get());
        QVERIFY(wrapper->Component == component.get());

        // Salt 1 gives every component field its own value.
        Fill(*component, 1);
        const std::string filled = Bytes(*component);
        // The Fill must really change the component; otherwise the checks below would prove
        // nothing.
        QVERIFY(filled != Bytes(*c.MakeComponent()));
        wrapper->ReadComponent();
        QCOMPARE(Dump(*wrapper), Dump(*component));
        QVERIFY(Bytes(*wrapper) == filled);
        // Reading the component must not save.
        QCOMPARE(FSaves, 0);

        Fill(*wrapper, 2);
        const std::string changed = Bytes(*wrapper);
        // Salt 2 changes every field again, so each one must travel back to the component.
        QVERIFY(changed != filled);
        wrapper->WriteComponent();
        // WriteComponent saves exactly once.
        QCOMPARE(FSaves, 1);
        QCOMPARE(Dump(*component), Dump(*wrapper));
        QVERIFY(Bytes(*component) == changed);
    }

    // A record set without records leaves the wrapper with what a new component holds; so does an
    // item of a list read without records.
    void defaults_data() { AddCaseRows(); }
    void defaults() {
        QFETCH(int, index);
        const TCase& c = Cases()[static_cast<size_t>(index)];
        auto component = c.MakeComponent();
        auto fresh = c.MakeWrapper(nullptr);
        // A fresh wrapper loaded from a stream with no records must match a newly built component
        // field for field.
        TMvStream empty = NoRecords();
        fresh->LoadFromStream(empty);
        QCOMPARE(Dump(*fresh), Dump(*component));

        if (c.CollectionId == 0)
            return;
        // One stream per reader: LoadFromStream takes its stream by non-const reference and can
        // move it, and each load must start at the first byte.
        TMvStream forComponent = OneEmptyItem(c.CollectionId);
        TMvStream forWrapper = OneEmptyItem(c.CollectionId);
        component->LoadFromStream(forComponent);
        fresh->LoadFromStream(forWrapper);
        const std::string expected = Dump(*component);
        // Confirms the component really holds one item, so the comparison covers item defaults
        // too.
        QVERIFY(expected.find("collection 1\n{") != std::string::npos);
        QCOMPARE(Dump(*fresh), expected);
    }

    // "Отмена" after adding, changing and deleting items leaves wrapper and component as they were;
    // "ОК" writes exactly what the form left.
    void editCancelRestoresItems_data() {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < Cases().size(); ++i)
            if (Cases()[i].CollectionId != 0)
                QTest::newRow(Cases()[i].Name) << static_cast<int>(i);
    }
    void editCancelRestoresItems() {
        QFETCH(int, index);
        const TCase& c = Cases()[static_cast<size_t>(index)];
        auto component = c.MakeComponent();
        TMvVForm form;
        auto wrapper = c.MakeWrapper(component.get());
        // The form is attached before Edit, which shows it through the modal hook.
        wrapper->Form = &form;
        Fill(*component, 4);
        wrapper->ReadComponent();
        const std::string before = Dump(*wrapper);
        const std::string componentBefore = Dump(*component);

        std::string whileOpen;
        // The hook stands in for the dialog. It changes the items, records the result, and answers
        // "Отмена".
        SetModalHook([&](TMvVForm&) {
            c.ChangeItems(*wrapper);
            whileOpen = Dump(*wrapper);
            return static_cast<int>(QDialog::Rejected);
        });
        // A rejected edit returns false.
        QVERIFY(!wrapper->Edit(true));
        // Shows the hook did change the wrapper, so the equality below means a restore.
        QVERIFY(whileOpen != before);
        QCOMPARE(Dump(*wrapper), before);
        QCOMPARE(Dump(*component), componentBefore);
        QCOMPARE(FSaves, 0);

        SetModalHook([&](TMvVForm&) {
            c.ChangeItems(*wrapper);
            whileOpen = Dump(*wrapper);
            return static_cast<int>(QDialog::Accepted);
        });
        // An accepted edit returns true. Afterwards the wrapper and the component both match what
        // the hook left, and one save happens.
        QVERIFY(wrapper->Edit(true));
        SetModalHook({});
        QCOMPARE(Dump(*wrapper), whileOpen);
        QCOMPARE(Dump(*component), whileOpen);
        QCOMPARE(FSaves, 1);
    }

    // A rule, an external account or a task the user adds starts as its form's table says.
    void newItemDefaults() {
        // A new rule or external account must start with the defaults listed here.
        TMvVIPFilterItem rule;
        rule.SetNewDefaults();
        QVERIFY(rule.Accept && rule.SMTP && rule.POP3);
        QCOMPARE(rule.FromAddr, 0u);

        TMvVPOP3ClientItem account;
        account.SetNewDefaults();
        QCOMPARE(account.Port, 110);
        QCOMPARE(account.Timeout, 300000);
        QVERIFY(account.Enabled && !account.UseAPOP);

        TMvVDomain domain(nullptr, nullptr);
        domain.UseDialUp = true;
        domain.DialNamed = true;
        domain.ConnectionName = "Провайдер";
        domain.UseAnyConnection = false;
        TMvVScheduler scheduler(nullptr, nullptr);
        scheduler.Tasks.Add();
        scheduler.Tasks.Add();
        // The task's defaults are read through the globals VDomain and VScheduler. They are
        // cleared right after SetNewDefaults so no later test sees these stack objects.
        VDomain = &domain;
        VScheduler = &scheduler;
        TMvVSchedule task;
        task.SetNewDefaults();
        VDomain = nullptr;
        VScheduler = nullptr;
        // With two tasks already in the list, the new task is named with the number 3.
        QCOMPARE(QString::fromStdString(task.Name), QString::fromUtf8("Задание 3"));
        QVERIFY(task.Enabled && task.Send && task.Receive);
        // The domain's named connection carries over to the task as its RAS connection.
        QVERIFY(task.UseRAS && task.UseRASConnection && !task.UseAnyRASConnection);
        QCOMPARE(QString::fromStdString(task.RASConnection), QString::fromUtf8("Провайдер"));
        QCOMPARE(task.TimeTo, 86399000);
        QCOMPARE(task.Period, 60000);
    }
};

QTEST_MAIN(TestMvVComponents)
#include "TestMvVComponents.moc"
