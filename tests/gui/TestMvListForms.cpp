// The list editors and their item forms, driven as a person would: values typed into the
// controls by their names, buttons pressed, boxes answered through the hooks.
#include "gui/MvListForms.h"

#include "base/MvAddress.h"
#include "gui/MvVComponents.h"
#include "gui/fAccount.h"
#include "gui/fAccounts.h"
#include "gui/fDialUp.h"
#include "gui/fDialUpEntry.h"
#include "gui/fIPFilter.h"
#include "gui/fIPFilterItem.h"
#include "gui/fPOP3Client.h"
#include "gui/fPOP3ClientItem.h"
#include "gui/fRouter.h"
#include "gui/fRouterItem.h"
#include "model/MvAccounts.h"
#include "model/MvDomain.h"
#include "net/client/MvTCPClient.h"
#include "net/server/MvIPFilter.h"
#include "router/MvRouter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace mv;

namespace {

// Looks a child widget up by object name and type through findChild, searching the whole subtree.
// A missing name or a wrong type ends the whole run through qFatal, so a renamed control fails
// loudly instead of handing a null to the test. With the default T of QWidget, any widget carrying
// the name matches, which Type and the enabling checks rely on.
template <class T = QWidget>
T* Control(QWidget& form, const char* name) {
    T* control = form.findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr)
        qFatal("no control %s in %s", name, qPrintable(form.objectName()));
    return control;
}

// Types a text into a line edit, an editable combo box or a memo.
void Type(QWidget& form, const char* name, const char* text) {
    // The control is fetched untyped and then tried as each text-taking kind in turn. Editable
    // combo boxes get setEditText, so a value can be typed that is not among the items. A name
    // that resolves to any other kind of widget aborts the run.
    QWidget* control = Control(form, name);
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        edit->setText(QString::fromUtf8(text));
    else if (auto* combo = qobject_cast<QComboBox*>(control))
        combo->setEditText(QString::fromUtf8(text));
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(control))
        memo->setPlainText(QString::fromUtf8(text));
    else
        qFatal("%s takes no text", name);
}

// Sets a box or radio button as a click would, enabling rules included.
void Tick(QWidget& form, const char* name, bool on) {
    // click() toggles a checkable button, so it is pressed only when the state must change;
    // pressing unconditionally would invert a box that already matches. Clicking rather than
    // calling setChecked makes the form's click handlers run, so dependent controls are enabled or
    // disabled as they would be for a user.
    auto* button = Control<QAbstractButton>(form, name);
    if (button->isChecked() != on)
        button->click();
}

// click() emits its signal synchronously, so the form's handler, and any nested item form shown
// through the modal hook, has finished before Press returns.
void Press(QWidget& form, const char* name) {
    Control<QPushButton>(form, name)->click();
}

// Serialises the object through its own SaveToStream and returns the raw data. Tests compare these
// strings to prove that a wrapper or component is byte for byte unchanged, or equal to another.
std::string Bytes(TMvPersistent& object) {
    TMvStream stream;
    object.SaveToStream(stream);
    return stream.Data;
}

// Appends through Add, which hands back a reference into the collection. Defaults are applied
// before the addresses so they cannot overwrite them. The returned reference lets a caller change
// more fields, as the screenshot test does with Accept.
TMvVIPFilterItem& AddRule(TMvCollection<TMvVIPFilterItem>& rules, const char* from, const char* to) {
    TMvVIPFilterItem& rule = rules.Add();
    rule.SetNewDefaults();
    StrToIPAddr(from, rule.FromAddr);
    StrToIPAddr(to, rule.ToAddr);
    return rule;
}

// Collects column 0 of every top-level row in display order. It works for any of the list views
// here, not only rule lists: accounts and hosts are read the same way.
std::vector<std::string> RuleTexts(QTreeWidget* view) {
    std::vector<std::string> texts;
    for (int row = 0; row < view->topLevelItemCount(); ++row)
        texts.push_back(FromQ(view->topLevelItem(row)->text(0)));
    return texts;
}

} // namespace

// Every slot drives the same shared set of list forms. The hooks installed once in initTestCase
// route message boxes, saves and modal forms back into this object's fields, and init resets those
// fields before each slot.
class TestMvListForms : public QObject {
    Q_OBJECT

private:
    // Made the working folder, so folders and files the forms create from relative paths land
    // inside it and go away with it.
    QTemporaryDir FFolder;
    // Kept so cleanupTestCase can restore the working folder.
    QString FPreviousFolder;
    // The text of every message box shown, in order, as recorded by the hook.
    std::vector<std::string> FMessages;
    // The button the message box hook returns for every box. init resets it to Yes before each
    // slot.
    QMessageBox::StandardButton FAnswer = QMessageBox::Yes;
    // Counts calls to the save hook, so a test can assert how many writes a command caused.
    int FSaves = 0;
    // What the next modal form does: fill it and return its result.
    std::function<int(TMvVForm&)> FOnForm;

    // Opens a new item of the list editor's kind through its form, filled by fill, and says
    // whether the form closed with "ОК".
    template <class T>
    bool EditNew(TMvVForm* form, std::function<void(QWidget&)> fill, T& item) {
        // The form is attached before Edit so Edit shows this form. FOnForm is replaced, which
        // drops any handler set earlier. The handler fills the form and then calls accept(); when
        // one of the form's checks fails the form stays open, so result() tells whether it really
        // closed. This file passes false to Edit for new items and true for items marked Existing.
        item.Form = form;
        FOnForm = [fill](TMvVForm& shown) {
            fill(shown);
            shown.accept();
            return shown.result();
        };
        return item.Edit(false);
    }

private slots:
    // The hooks replace real saving, message boxes and modal execution, so no dialog ever blocks
    // the run. The save hook reports success. With no FOnForm set, a modal form counts as
    // rejected. The forms are created once here and shared by every slot, so a selection or box
    // left in a form stays there until a test reloads it.
    void initTestCase() {
        QVERIFY(FFolder.isValid());
        FPreviousFolder = QDir::currentPath();
        QVERIFY(QDir::setCurrent(FFolder.path()));
        SetSaveHook([this] {
            ++FSaves;
            return true;
        });
        SetMessageBoxHook([this](const TMvMessageBoxRequest& request) {
            FMessages.push_back(request.Text);
            return FAnswer;
        });
        SetModalHook([this](TMvVForm& form) { return FOnForm ? FOnForm(form) : int(QDialog::Rejected); });
        CreateListForms(nullptr);
    }

    // The forms are destroyed while the hooks are still installed; the hooks are then cleared. The
    // previous working folder is restored so that the temporary folder is no longer current when
    // QTemporaryDir removes it.
    void cleanupTestCase() {
        DestroyListForms();
        SetModalHook({});
        SetMessageBoxHook({});
        SetSaveHook({});
        QDir::setCurrent(FPreviousFolder);
    }

    // Runs before each slot, so message lists, answers, save counts and form handlers never carry
    // over from one slot to the next.
    void init() {
        FMessages.clear();
        FAnswer = QMessageBox::Yes;
        FSaves = 0;
        FOnForm = nullptr;
    }

    // Expected joining rules: entries are separated by commas; an entry containing a space or a
    // comma is quoted; inner quotes are doubled; an empty entry leaves nothing between its commas;
    // an empty list gives an empty string. For example, say "hi" becomes "say ""hi""" wrapped in
    // one more pair of quotes.
    void commaText() {
        const struct {
            std::vector<std::string> Entries;
            std::string Text;
        } cases[] = {
            {{}, ""},
            {{"alice"}, "alice"},
            {{"alice", "bob@x.example"}, "alice,bob@x.example"},
            {{"John Smith", "bob"}, "\"John Smith\",bob"},
            {{"a,b"}, "\"a,b\""},
            {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
            {{"", "x"}, ",x"},
        };
        // QCOMPARE returns from the slot at the first mismatch, so later cases are not reached
        // after a failure.
        for (const auto& c : cases)
            QCOMPARE(CommaText(c.Entries), c.Text);
    }

    // How each list shows an item: texts of every column, the image and whether it is greyed.
    void rowRendering() {
        // Four columns, the most any renderer here fills.
        QTreeWidget view;
        view.setColumnCount(4);
        // Joins all four columns with a bar so one string comparison covers every column; an empty
        // column shows as nothing between two bars.
        auto texts = [](const QTreeWidgetItem& row) {
            QStringList list;
            for (int column = 0; column < 4; ++column)
                list << row.text(column);
            return list.join(u'|');
        };
        // A single-address rule has both ends equal and is expected to show just that address;
        // with SetNewDefaults applied it shows "<все>" in the protocol column and image 0.
        TMvVIPFilterItem single;
        single.SetNewDefaults();
        StrToIPAddr("192.168.0.1", single.FromAddr);
        single.ToAddr = single.FromAddr;
        // Built without SetNewDefaults and with only SMTP set, so the protocol column names only
        // SMTP, and the expected image is 1 rather than 0.
        TMvVIPFilterItem range;
        StrToIPAddr("10.0.0.1", range.FromAddr);
        StrToIPAddr("10.0.0.9", range.ToAddr);
        range.SMTP = true;
        TMvVIPFilterItem pop3Only;
        pop3Only.FromAddr = range.FromAddr;
        pop3Only.ToAddr = range.ToAddr;
        pop3Only.POP3 = true;
        // Enabled is left at its initial value here, and the expected row is greyed; the copy
        // differs only in Enabled and is not greyed, while its texts and image are identical.
        TMvVPOP3ClientItem external;
        external.Host = "pop.isp.example";
        external.UserName = "ivan";
        external.DeliveryTarget = "<Домен>";
        TMvVPOP3ClientItem externalOn;
        CopyItem(external, externalOn);
        externalOn.Enabled = true;
        // The recipients column goes through the comma rule: the entry with a space and the one
        // with a comma are both quoted. The last column shows "Нет" or "Да" from StopProcessing,
        // and the expected image of -1 means no image.
        TMvVRouterItem sorting;
        sorting.Header = "Subject";
        sorting.Text = "счёт";
        sorting.Recipients = {"buh", "Ivan Petrov", "a,b"};
        TMvVRouterItem stopping;
        CopyItem(sorting, stopping);
        stopping.StopProcessing = true;
        stopping.Recipients = {};
        // The phones are joined by the same comma rule, so the number containing a space is
        // quoted.
        TMvVDialUpEntry entry;
        entry.Name = "ISP";
        entry.Phones = {"123", "T 456"};
        // The copy differs only in POP3Allowed, and it alone is expected to be greyed.
        TMvVAccount account;
        account.MailboxName = "ivan";
        account.FullName = "Иван";
        account.Folder = "Mail/Mailbox/ivan/";
        TMvVAccount closed;
        CopyItem(account, closed);
        closed.POP3Allowed = false;

        // Each case names a renderer call together with the expected bar-joined texts, image and
        // greying.
        const struct {
            const char* Name;
            std::function<void(QTreeWidgetItem&)> Render;
            const char* Texts;
            int Image;
            bool Greyed;
        } cases[] = {
            {"one address", [&](auto& row) { TfrmIPFilter::RenderRule(single, row); }, "192.168.0.1|<все>||",
             0, false},
            {"refusing range", [&](auto& row) { TfrmIPFilter::RenderRule(range, row); },
             "10.0.0.1-10.0.0.9|SMTP||", 1, false},
            {"pop3 only", [&](auto& row) { TfrmIPFilter::RenderRule(pop3Only, row); },
             "10.0.0.1-10.0.0.9|POP3||", 1, false},
            {"disabled external", [&](auto& row) { TfrmPOP3Client::RenderAccount(external, row); },
             "pop.isp.example|ivan|<Домен>|", 4, true},
            {"enabled external", [&](auto& row) { TfrmPOP3Client::RenderAccount(externalOn, row); },
             "pop.isp.example|ivan|<Домен>|", 4, false},
            {"sorting rule", [&](auto& row) { TfrmRouter::RenderRule(sorting, row); },
             "Subject|счёт|buh,\"Ivan Petrov\",\"a,b\"|Нет", -1, false},
            {"stopping rule", [&](auto& row) { TfrmRouter::RenderRule(stopping, row); }, "Subject|счёт||Да",
             -1, false},
            {"dial-up entry", [&](auto& row) { TfrmDialUp::RenderEntry(entry, row); }, "ISP|123,\"T 456\"||",
             6, false},
            {"account", [&](auto& row) { TfrmAccounts::RenderAccount(account, row); },
             "ivan|Иван|Mail/Mailbox/ivan/|", 0, false},
            {"account without POP3", [&](auto& row) { TfrmAccounts::RenderAccount(closed, row); },
             "ivan|Иван|Mail/Mailbox/ivan/|", 0, true},
        };
        // The view owns each new row. Column 3 is pre-filled with stale text so a renderer that
        // leaves it untouched would fail every case that expects it empty.
        for (const auto& c : cases) {
            auto* row = new QTreeWidgetItem(&view);
            row->setText(3, QStringLiteral("stale")); // the renderer clears what it does not fill
            c.Render(*row);
            QVERIFY2(texts(*row) == QString::fromUtf8(c.Texts), c.Name);
            // A QVariant that holds no data converts to 0, so the -1 expected for router rules
            // must be stored explicitly by the renderer.
            QVERIFY2(row->data(0, RowImageRole).toInt() == c.Image, c.Name);
            // Greying is checked as a flag through IsRowGreyed and as a colour: column 1 must use
            // the palette's disabled text colour exactly when the row is greyed.
            QVERIFY2(IsRowGreyed(*row) == c.Greyed, c.Name);
            QVERIFY2((row->foreground(1).color() ==
                      QApplication::palette().color(QPalette::Disabled, QPalette::Text)) == c.Greyed,
                     c.Name);
        }
    }

    // Each item form's checks in order: a valid form closes, each wrong value gives its message.
    void itemChecks() {
        // The account form checks duplicates against the collection it is pointed at, here one
        // holding bob.
        const TMvListForms& forms = ListForms();
        TMvCollection<TMvVAccount> accounts;
        TMvVAccount& bob = accounts.Add();
        bob.MailboxName = "bob";
        bob.Folder = "Mail/Mailbox/bob/";
        forms.Account->Accounts = &accounts;
        // A plain file at the top of the temporary folder, so a folder path running through it
        // cannot be created; the "folder not makeable" case needs this.
        std::ofstream("plainfile") << "x";

        // Base values for a valid rule: a first address only, the range off and SMTP on.
        auto ipRule = [](QWidget& f) {
            Type(f, "edtFromIP", "10.0.0.1");
            Tick(f, "chbToIP", false);
            Tick(f, "chbSMTP", true);
        };
        // Base values for a valid external account; the port is typed as text and parsed by the
        // form.
        auto external = [](QWidget& f) {
            Type(f, "edtHost", "pop.isp.example");
            Type(f, "edtPort", "110");
            Type(f, "edtUserName", "ivan");
            Type(f, "cobRecipient", "<Домен>");
        };
        // Pressing btnAdd moves the typed recipient into the recipient list; the "no recipients"
        // case removes it again with btnDelete.
        auto sorting = [](QWidget& f) {
            Type(f, "cobHeader", "Subject");
            Type(f, "edtText", "invoice");
            Type(f, "cobRecipient", "buh");
            Press(f, "btnAdd");
        };
        // Own credentials are off here, so the user name is not required.
        auto dialUp = [](QWidget& f) {
            Type(f, "edtTryCount", "3");
            Tick(f, "chbUseOwnAuth", false);
        };
        // The folder is not typed: the form derives it from the mailbox name, as itemValues shows.
        auto account = [](QWidget& f) {
            Type(f, "edtRealName", "Иван Петров");
            Type(f, "edtUserName", "ivan");
            Type(f, "edtPassword", "secret");
        };
        using Fill = std::function<void(QWidget&)>;
        // Base fills a valid form and Change then breaks one value. Answer is what every box
        // returns, and Message is the first box text expected when the form refuses to close.
        const struct {
            const char* Name;
            std::function<bool(Fill)> Open;
            Fill Base;
            Fill Change;
            QMessageBox::StandardButton Answer;
            const char* Message; // empty: the form closes without a message
        } cases[] = {
#define ITEM(Type, form)                                                                                     \
    [this, &forms](Fill fill) {                                                                              \
        Type item;                                                                                           \
        return EditNew(forms.form, fill, item);                                                              \
    }
            {"ip valid", ITEM(TMvVIPFilterItem, IPFilterItem), ipRule, [](QWidget&) {}, QMessageBox::Yes, ""},
            {"ip bad first", ITEM(TMvVIPFilterItem, IPFilterItem), ipRule,
             [](QWidget& f) { Type(f, "edtFromIP", "300.1.1.1"); }, QMessageBox::Yes,
             "Некорректный IP адрес."},
            {"ip bad last", ITEM(TMvVIPFilterItem, IPFilterItem), ipRule,
             [](QWidget& f) {
                 // The range is switched on so the last address is parsed; with three parts it is
                 // rejected. When the range is off, as in the next case, even junk there is
                 // accepted.
                 Tick(f, "chbToIP", true);
                 Type(f, "edtToIP", "10.0.0");
             },
             QMessageBox::Yes, "Некорректный IP адрес."},
            {"ip last unused", ITEM(TMvVIPFilterItem, IPFilterItem), ipRule,
             [](QWidget& f) { Type(f, "edtToIP", "junk"); }, QMessageBox::Yes, ""},
            {"ip range backwards", ITEM(TMvVIPFilterItem, IPFilterItem), ipRule,
             [](QWidget& f) {
                 Tick(f, "chbToIP", true);
                 Type(f, "edtToIP", "10.0.0.0");
             },
             QMessageBox::Yes, "Конечный IP адрес меньше начального."},
            {"ip range of one address", ITEM(TMvVIPFilterItem, IPFilterItem), ipRule,
             [](QWidget& f) {
                 // Equal ends make a valid one-address range.
                 Tick(f, "chbToIP", true);
                 Type(f, "edtToIP", "10.0.0.1");
             },
             QMessageBox::Yes, ""},
            {"pop3 valid", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external, [](QWidget&) {},
             QMessageBox::Yes, ""},
            {"pop3 bad host fixed", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external,
             [](QWidget& f) { Type(f, "edtHost", "bad host"); }, QMessageBox::Yes,
             "Некорректный адрес сервера.\r\nЖелаете исправить?"},
            {"pop3 bad host kept", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external,
             [](QWidget& f) { Type(f, "edtHost", "bad host"); }, QMessageBox::No, ""},
            {"pop3 port 0", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external,
             [](QWidget& f) { Type(f, "edtPort", "0"); }, QMessageBox::Yes,
             "Номер порта должен быть в интервале от 1 до 65535."},
            {"pop3 port 65536", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external,
             [](QWidget& f) { Type(f, "edtPort", "65536"); }, QMessageBox::Yes,
             "Номер порта должен быть в интервале от 1 до 65535."},
            {"pop3 no user", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external,
             [](QWidget& f) { Type(f, "edtUserName", ""); }, QMessageBox::Yes,
             "Не указано имя пользователя."},
            {"pop3 no target", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external,
             [](QWidget& f) { Type(f, "cobRecipient", ""); }, QMessageBox::Yes, "Не указан получатель."},
            {"pop3 bad fingerprint", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external,
             [](QWidget& f) { Type(f, "edtTlsFingerprint", "AB:CD"); }, QMessageBox::Yes,
             "Некорректный отпечаток сертификата (SHA-256: 64 шестнадцатеричные цифры)."},
            {"pop3 missing CA file", ITEM(TMvVPOP3ClientItem, POP3ClientItem), external,
             [](QWidget& f) { Type(f, "edtTlsCAFile", "/nonexistent/ca.pem"); }, QMessageBox::Yes,
             "Файл /nonexistent/ca.pem не найден.\r\nЖелаете исправить?"},
            {"sorting valid", ITEM(TMvVRouterItem, RouterItem), sorting, [](QWidget&) {}, QMessageBox::Yes,
             ""},
            {"sorting no header", ITEM(TMvVRouterItem, RouterItem), sorting,
             [](QWidget& f) { Type(f, "cobHeader", ""); }, QMessageBox::Yes, "Не указано поле заголовка."},
            {"sorting no text", ITEM(TMvVRouterItem, RouterItem), sorting,
             [](QWidget& f) { Type(f, "edtText", ""); }, QMessageBox::Yes, "Не указан текст."},
            {"sorting no recipients", ITEM(TMvVRouterItem, RouterItem), sorting,
             [](QWidget& f) { Press(f, "btnDelete"); }, QMessageBox::Yes, "Не указаны получатели."},
            {"dial-up valid", ITEM(TMvVDialUpEntry, DialUpEntry), dialUp, [](QWidget&) {}, QMessageBox::Yes,
             ""},
            {"dial-up no tries", ITEM(TMvVDialUpEntry, DialUpEntry), dialUp,
             [](QWidget& f) { Type(f, "edtTryCount", "0"); }, QMessageBox::Yes,
             "Количество должно быть > 0."},
            {"dial-up own auth without user", ITEM(TMvVDialUpEntry, DialUpEntry), dialUp,
             [](QWidget& f) {
                 // Own credentials are switched on, which makes the user name required; the base
                 // had them off.
                 Tick(f, "chbUseOwnAuth", true);
                 Type(f, "edtUserName", "");
             },
             QMessageBox::Yes, "Не указано имя пользователя."},
            {"account valid", ITEM(TMvVAccount, Account), account, [](QWidget&) {}, QMessageBox::Yes, ""},
            {"account no real name", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtRealName", ""); }, QMessageBox::Yes, "Не указано реальное имя."},
            {"account no mailbox", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtUserName", ""); }, QMessageBox::Yes,
             "Не указано имя почтового ящика."},
            {"account bad mailbox", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtUserName", "ivan petrov"); }, QMessageBox::Yes,
             "Некорректное имя почтового ящика."},
            {"account taken mailbox", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtUserName", "bob"); }, QMessageBox::Yes,
             "Почтовый ящик bob уже существует."},
            {"account mailbox in other case", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtUserName", "Bob"); }, QMessageBox::Yes, ""},
            {"account no password", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtPassword", ""); }, QMessageBox::Yes, "Не указан пароль."},
            {"account no folder", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtFolder", ""); }, QMessageBox::Yes, "Не указана папка."},
            {"account taken folder", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtFolder", "Mail/Mailbox/bob"); }, QMessageBox::Yes,
             "Папка Mail/Mailbox/bob используется другим почтовым ящиком."},
            {"account taken folder, other separators", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtFolder", "Mail\\Mailbox\\bob\\"); }, QMessageBox::Yes,
             "Папка Mail\\Mailbox\\bob\\ используется другим почтовым ящиком."},
            {"account folder not makeable", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtFolder", "plainfile/ivan/"); }, QMessageBox::Yes,
             "Некорректное имя папки."},
            {"account bad alias", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtAlias", "ivan at home"); }, QMessageBox::Yes,
             "Некорректный адрес e-mail."},
            {"account alias", ITEM(TMvVAccount, Account), account,
             [](QWidget& f) { Type(f, "edtAlias", "ivan@home.example"); }, QMessageBox::Yes, ""},
#undef ITEM
        };
        // The combined filler captures the copies by reference, and they outlive the call to Open.
        for (const auto& c : cases) {
            FMessages.clear();
            FAnswer = c.Answer;
            const Fill base = c.Base;
            const Fill change = c.Change;
            const bool closed = c.Open([&](QWidget& form) {
                base(form);
                change(form);
            });
            // A form closes when no message is expected, or when the answer is No: refusing the
            // question keeps the value as typed. For "pop3 bad host kept", Message is empty and
            // Answer is No, so the form must close after asking exactly once.
            const bool expectClosed = std::string(c.Message).empty() || c.Answer == QMessageBox::No;
            QVERIFY2(closed == expectClosed, c.Name);
            // A No answer implies exactly one question was asked; otherwise one message is
            // expected only when Message is non-empty. The text is not compared for No cases.
            const size_t expectedMessages = c.Answer == QMessageBox::No      ? 1
                                            : std::string(c.Message).empty() ? 0
                                                                             : 1;
            QVERIFY2(FMessages.size() == expectedMessages, c.Name);
            // On a mismatch the failure text carries the message that was actually shown.
            if (!std::string(c.Message).empty() && c.Answer != QMessageBox::No)
                QVERIFY2(FMessages.front() == c.Message,
                         (std::string(c.Name) + ": " + FMessages.front()).c_str());
        }
        // accounts is local to this slot, so the shared form must not keep pointing at it.
        forms.Account->Accounts = nullptr;
    }

    // What the item forms store, beyond the checks.
    void itemValues() {
        const TMvListForms& forms = ListForms();
        TMvVIPFilterItem rule;
        rule.SetNewDefaults();
        // Only the first address is typed, with the range left as the defaults set it.
        QVERIFY(EditNew(
            forms.IPFilterItem, [](QWidget& f) { Type(f, "edtFromIP", "192.168.0.1"); }, rule));
        QCOMPARE(IPAddrToStr(rule.ToAddr),
                 std::string("192.168.0.1")); // "до" cleared: the first address twice

        // The form is expected to show the defaults: port 110, the account enabled and TLS mode
        // ctmRequired. The fingerprint in mixed case with 32 colon-separated pairs passes the
        // check, and its first characters are stored with their case unchanged.
        TMvVPOP3ClientItem external;
        external.SetNewDefaults();
        QVERIFY(EditNew(
            forms.POP3ClientItem,
            [](QWidget& f) {
                QCOMPARE(Control<QLineEdit>(f, "edtPort")->text(), QStringLiteral("110"));
                QVERIFY(Control<QCheckBox>(f, "chbEnabled")->isChecked());
                Type(f, "edtHost", "pop.isp.example");
                Type(f, "edtUserName", "u");
                Type(f, "cobRecipient", "<Сортировщик>");
                QCOMPARE(Control<QComboBox>(f, "cobTlsMode")->currentIndex(), int(ctmRequired));
                Control<QComboBox>(f, "cobTlsMode")->setCurrentIndex(ctmImplicit);
                Type(f, "edtTlsFingerprint",
                     "ab:CD:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:"
                     "ef:01:23:45:67:89");
            },
            external));
        QCOMPARE(external.Port, 110);
        QCOMPARE(external.DeliveryTarget, std::string("<Сортировщик>"));
        QCOMPARE(int(external.TlsMode), int(ctmImplicit));
        QCOMPARE(external.TlsFingerprint.substr(0, 8), std::string("ab:CD:ef"));

        // Without own credentials the password and domain are not shown, so they are stored empty.
        TMvVDialUpEntry entry;
        entry.Name = "ISP";
        entry.Phones = {"100", "200", "300"};
        entry.Password = "old";
        entry.AuthDomain = "WORK";
        entry.Existing = true;
        // An existing entry: the title is "Свойства: " followed by the name, and the first number
        // appears in edtPhone while the rest go in the list. In the expected results btnDown acts
        // on 200 and 300, so the first extra number is selected when the form opens.
        entry.Form = forms.DialUpEntry;
        QStringList seen;
        FOnForm = [&seen](TMvVForm& f) {
            seen << f.windowTitle() << Control<QLineEdit>(f, "edtPhone")->text();
            Press(f, "btnDown"); // 200 and 300 change places
            f.accept();
            return f.result();
        };
        QVERIFY(entry.Edit(true));
        QCOMPARE(seen, (QStringList{"Свойства: ISP", "100"}));
        QCOMPARE(entry.Phones, (std::vector<std::string>{"100", "300", "200"}));
        QCOMPARE(entry.Password, std::string());
        QCOMPARE(entry.AuthDomain, std::string());

        // A new account's folder follows its name; an existing account's folder does not.
        Domain->MailboxFolder = "Mail/Mailbox/";
        // New-account folder: MailboxFolder plus the mailbox name and a slash, so "Mail/Mailbox/"
        // and "ivan" give "Mail/Mailbox/ivan/". The title follows the real name as it is typed,
        // and lblCreated reads "<нет>" before creation.
        TMvVAccount account;
        QVERIFY(EditNew(
            forms.Account,
            [](QWidget& f) {
                Type(f, "edtRealName", "Иван");
                QCOMPARE(f.windowTitle(), QStringLiteral("Свойства: Иван"));
                Type(f, "edtUserName", "ivan");
                QCOMPARE(Control<QLineEdit>(f, "edtFolder")->text(), QStringLiteral("Mail/Mailbox/ivan/"));
                Type(f, "edtPassword", "p");
                QCOMPARE(Control<QLabel>(f, "lblCreated")->text(), QStringLiteral("<нет>"));
            },
            account));
        QCOMPARE(account.Folder, std::string("Mail/Mailbox/ivan/"));
        // Accepting a new account creates its folder, here relative to the temporary working
        // folder.
        QVERIFY(std::filesystem::is_directory("Mail/Mailbox/ivan"));
        account.Created = 46000.5; // 9 December 2025, noon
        account.Form = forms.Account;
        seen.clear();
        // For an existing account, lblCreated shows Created as day/month/year hours:minutes, and
        // renaming it leaves the folder text as it was.
        FOnForm = [&seen](TMvVForm& f) {
            seen << Control<QLabel>(f, "lblCreated")->text();
            Type(f, "edtUserName", "petr");
            seen << Control<QLineEdit>(f, "edtFolder")->text();
            f.accept();
            return f.result();
        };
        QVERIFY(account.Edit(true));
        QCOMPARE(seen, (QStringList{"09/12/2025 12:00", "Mail/Mailbox/ivan/"}));
        QCOMPARE(account.MailboxName, std::string("petr"));
        QCOMPARE(account.Folder, std::string("Mail/Mailbox/ivan/"));
    }

    // Which controls are enabled in which state.
    void enabling() {
        // The cases run in order against the shared forms, and each builds on the state left by
        // the one before it; only some reload the form.
        const TMvListForms& forms = ListForms();
        TMvIPFilter component;
        TMvVIPFilter filter(&component, forms.IPFilter);
        AddRule(filter.Rules, "10.0.0.1", "10.0.0.1");
        AddRule(filter.Rules, "10.0.0.2", "10.0.0.2");
        AddRule(filter.Rules, "10.0.0.3", "10.0.0.3");
        // No component is passed here; only ObjectToForm is used on this router.
        TMvVRouter router(nullptr, forms.Router);
        TMvVIPFilterItem rule;
        rule.SetNewDefaults();
        TMvVRouterItem sorting;
        TMvVDialUpEntry entry;
        entry.Phones = {"1", "2", "3"};
        auto* ipView = Control<QTreeWidget>(*forms.IPFilter, "livItems");
        // Clears the selection before making the row current, so exactly that row is current and
        // selected.
        auto selectRow = [](QTreeWidget* view, int row) {
            view->clearSelection();
            view->setCurrentItem(view->topLevelItem(row));
        };

        using Setup = std::function<void()>;
        // Each case prepares a state and lists the controls to check by name with the enabled
        // state expected.
        const struct {
            const char* Name;
            QWidget* Form;
            Setup Prepare;
            std::vector<std::pair<const char*, bool>> Enabled;
        } cases[] = {
            {"all accepted",
             forms.IPFilter,
             [&] {
                 // With UseRules off, the list and every button are disabled even while a row is
                 // selected.
                 filter.UseRules = false;
                 filter.ObjectToForm();
                 selectRow(ipView, 1);
             },
             {{"livItems", false},
              {"btnAdd", false},
              {"btnEdit", false},
              {"btnDelete", false},
              {"btnUp", false},
              {"btnDown", false}}},
            {"list, nothing selected",
             forms.IPFilter,
             [&] {
                 // The list comes back with the rules and nothing selected, so only btnAdd is
                 // expected to be enabled.
                 filter.UseRules = true;
                 filter.ObjectToForm();
                 ipView->clearSelection();
             },
             {{"livItems", true},
              {"btnAdd", true},
              {"btnEdit", false},
              {"btnDelete", false},
              {"btnUp", false},
              {"btnDown", false}}},
            {"list, first row",
             forms.IPFilter,
             [&] { selectRow(ipView, 0); },
             {{"btnEdit", true}, {"btnDelete", true}, {"btnUp", false}, {"btnDown", true}}},
            {"list, middle row",
             forms.IPFilter,
             [&] { selectRow(ipView, 1); },
             {{"btnUp", true}, {"btnDown", true}}},
            {"list, last row",
             forms.IPFilter,
             [&] { selectRow(ipView, 2); },
             {{"btnUp", true}, {"btnDown", false}}},
            {"switched to all accepted",
             forms.IPFilter,
             [&] { Tick(*forms.IPFilter, "rbtAcceptAll", true); },
             {{"livItems", false}, {"btnEdit", false}, {"btnDown", false}}},
            {"rule read without a protocol",
             forms.IPFilterItem,
             [&] {
                 // A fresh item with neither protocol ticked leaves both boxes enabled; after SMTP
                 // is cleared later, the lone POP3 box becomes disabled while still checked.
                 TMvVIPFilterItem none;
                 forms.IPFilterItem->ItemToForm(none);
             },
             {{"chbSMTP", true}, {"chbPOP3", true}}},
            {"rule without range",
             forms.IPFilterItem,
             [&] { forms.IPFilterItem->ItemToForm(rule); },
             {{"edtToIP", false}, {"chbSMTP", true}, {"chbPOP3", true}}},
            {"rule with range",
             forms.IPFilterItem,
             [&] { Tick(*forms.IPFilterItem, "chbToIP", true); },
             {{"edtToIP", true}}},
            {"rule SMTP cleared",
             forms.IPFilterItem,
             [&] { Tick(*forms.IPFilterItem, "chbSMTP", false); },
             {{"chbPOP3", false}, {"chbSMTP", true}}},
            {"router without copies",
             forms.Router,
             [&] {
                 // Copies off: the boss address box is disabled, and with no rules btnEdit is too.
                 router.BossCopy = false;
                 router.ObjectToForm();
             },
             {{"edtBossEmails", false}, {"btnAdd", true}, {"btnEdit", false}}},
            {"router with copies",
             forms.Router,
             [&] { Tick(*forms.Router, "chbBossCopy", true); },
             {{"edtBossEmails", true}}},
            {"sorting rule, empty recipient",
             forms.RouterItem,
             [&] { forms.RouterItem->ItemToForm(sorting); },
             {{"btnAdd", false}, {"btnDelete", false}}},
            {"sorting rule, recipient typed",
             forms.RouterItem,
             [&] { Type(*forms.RouterItem, "cobRecipient", "x"); },
             {{"btnAdd", true}}},
            {"sorting rule, recipient added",
             forms.RouterItem,
             [&] { Press(*forms.RouterItem, "btnAdd"); },
             {{"btnAdd", false}, {"btnDelete", true}}},
            {"dial-up, first extra number",
             forms.DialUpEntry,
             [&] { forms.DialUpEntry->ItemToForm(entry); },
             {{"btnEdit", true}, {"btnDelete", true}, {"btnUp", false}, {"btnDown", true}}},
        };
        // Prepare runs first and the controls are checked afterwards; the failure text names both
        // the case and the control.
        for (const auto& c : cases) {
            c.Prepare();
            for (const auto& [name, enabled] : c.Enabled)
                QVERIFY2(Control(*c.Form, name)->isEnabled() == enabled,
                         (std::string(c.Name) + ": " + name).c_str());
        }
        // A cleared SMTP box leaves POP3 checked (and so the rule covers a protocol).
        QVERIFY(Control<QCheckBox>(*forms.IPFilterItem, "chbPOP3")->isChecked());

        // The authentication page shows only while own credentials are on.
        auto* pages = Control<QTabWidget>(*forms.DialUpEntry, "pgcProperties");
        // The tab is looked up by object name and its index found with indexOf, because
        // isTabVisible takes an index.
        auto* auth = Control(*forms.DialUpEntry, "tabAuth");
        QVERIFY(!pages->isTabVisible(pages->indexOf(auth)));
        // At this point the entry form still holds the entry loaded by the last case, with own
        // credentials off.
        Tick(*forms.DialUpEntry, "chbUseOwnAuth", true);
        QVERIFY(pages->isTabVisible(pages->indexOf(auth)));
    }

    // Every command of the IP filter editor, then "Отмена": wrapper and component as before.
    // The same with "ОК": the component gets the edited list.
    void ipFilterCommands() {
        // One pass cancels and one confirms, each with a fresh component and wrapper.
        for (const bool confirm : {false, true}) {
            const TMvListForms& forms = ListForms();
            TMvIPFilter component;
            TMvVIPFilter filter(&component, forms.IPFilter);
            AddRule(filter.Rules, "10.0.0.1", "10.0.0.1");
            AddRule(filter.Rules, "10.0.0.2", "10.0.0.2");
            AddRule(filter.Rules, "10.0.0.3", "10.0.0.9");
            filter.UseRules = true;
            // The component is written first so it matches the wrapper; both snapshots are taken
            // from that state.
            filter.WriteComponent();
            const std::string wrapperBefore = Bytes(filter);
            const std::string componentBefore = Bytes(component);
            // The initial write must not count toward the save expected on confirm.
            FSaves = 0;

            std::vector<std::string> shown;
            FOnForm = [&](TMvVForm& form) {
                if (&form == forms.IPFilterItem) { // add, then edit
                    auto* from = Control<QLineEdit>(form, "edtFromIP");
                    from->setText(from->text() == "0.0.0.0" ? "172.16.0.1" : "172.16.0.2");
                    form.accept();
                    return form.result();
                }
                QWidget& list = form;
                auto* view = Control<QTreeWidget>(list, "livItems");
                Press(list, "btnAdd"); // appended and selected
                view->setCurrentItem(view->topLevelItem(3));
                Press(list, "btnEdit"); // 172.16.0.1 becomes 172.16.0.2
                view->setCurrentItem(view->topLevelItem(0));
                Press(list, "btnDown"); // 10.0.0.2 first
                Press(list, "btnDown"); // 10.0.0.1 third
                view->setCurrentItem(view->topLevelItem(3));
                Press(list, "btnUp"); // 172.16.0.2 and 10.0.0.1 change places
                view->setCurrentItem(view->topLevelItem(0));
                Press(list, "btnDelete"); // 10.0.0.2 goes
                // Accept-all is ticked after the edits; the rules stay in the list.
                Tick(list, "rbtAcceptAll", true);
                // Read before the form closes, because the view is reloaded on the next
                // ObjectToForm.
                shown = RuleTexts(view);
                if (confirm)
                    form.accept();
                else
                    form.reject();
                return form.result();
            };
            // Edit returns true only for an accepted form.
            QCOMPARE(filter.Edit(true), confirm);
            // Deleting is the only command that asks; adding, editing and moving show no box.
            QCOMPARE(FMessages, std::vector<std::string>{"Удалить правило?"});
            FMessages.clear();
            QCOMPARE(shown, (std::vector<std::string>{"10.0.0.3-10.0.0.9", "172.16.0.2", "10.0.0.1"}));
            // After cancel, wrapper and component are byte-identical to the snapshots and nothing
            // was saved.
            if (!confirm) {
                QVERIFY(Bytes(filter) == wrapperBefore);
                QVERIFY(Bytes(component) == componentBefore);
                QCOMPARE(FSaves, 0);
                continue;
            }
            QCOMPARE(component.Rules.Count(), size_t(3));
            QCOMPARE(IPAddrToStr(component.Rules.Items(0).ToAddr), std::string("10.0.0.9"));
            QCOMPARE(IPAddrToStr(component.Rules.Items(1).FromAddr), std::string("172.16.0.2"));
            QCOMPARE(IPAddrToStr(component.Rules.Items(2).FromAddr), std::string("10.0.0.1"));
            // The added rule carries the defaults Accept, SMTP and POP3 all on.
            QVERIFY(component.Rules.Items(1).Accept && component.Rules.Items(1).SMTP &&
                    component.Rules.Items(1).POP3);
            QVERIFY(!component.UseRules); // the rules stay stored while all are accepted
            // Wrapper and component serialise identically after the write.
            QVERIFY(Bytes(filter) == Bytes(component));
            // Exactly one save per confirmed edit.
            QCOMPARE(FSaves, 1);
        }
    }

    // A cancelled item form changes nothing; a refused delete keeps the item; the router's own
    // settings are checked and written with the list.
    void routerEditor() {
        const TMvListForms& forms = ListForms();
        TMvRouter component;
        TMvVRouter router(&component, forms.Router);
        TMvVRouterItem& rule = router.Rules.Add();
        rule.Header = "To";
        rule.Text = "sales";
        rule.Recipients = {"ivan"};
        // Component snapshot taken after the initial write, to prove below that the confirmed edit
        // changed it.
        router.WriteComponent();
        const std::string before = Bytes(component);

        // Every item form opened from this list is edited and then cancelled.
        FOnForm = [&](TMvVForm& form) {
            if (&form == forms.RouterItem) {
                Type(form, "edtText", "changed");
                form.reject();
                return form.result();
            }
            auto* view = Control<QTreeWidget>(form, "livItems");
            view->setCurrentItem(view->topLevelItem(0));
            // The item form rejects, so the rule keeps its text.
            Press(form, "btnEdit");
            // Deletion is refused: the question is still recorded, and the rule stays.
            FAnswer = QMessageBox::No;
            Press(form, "btnDelete");
            // The new item's form is cancelled, so no row is added.
            Press(form, "btnAdd"); // cancelled: nothing added
            // The values -1 and -2 stand apart from both dialog results, so Edit reports false and
            // the failure points to this step.
            if (view->topLevelItemCount() != 1 || view->topLevelItem(0)->text(1) != "sales")
                return -1;
            // Copies are switched on with no addresses, so accept is refused with a message even
            // though the hook answers No at this point.
            Tick(form, "chbBossCopy", true);
            Type(form, "edtBossEmails", "");
            form.accept(); // refused: no addresses
            if (form.result() == QDialog::Accepted)
                return -2;
            Type(form, "edtBossEmails", "boss@office.local");
            Type(form, "edtUnsortedRecipients", "postmaster");
            form.accept();
            return form.result();
        };
        QVERIFY(router.Edit(true));
        QCOMPARE(FMessages, (std::vector<std::string>{"Удалить правило?", "Не указаны получатели."}));
        QCOMPARE(component.Rules.Count(), size_t(1));
        QCOMPARE(component.Rules.Items(0).Text, std::string("sales"));
        QVERIFY(component.BossCopy);
        QCOMPARE(component.BossEmails, std::string("boss@office.local"));
        QCOMPARE(component.UnsortedRecipients, std::string("postmaster"));
        // BossCopy, the addresses and the unsorted recipients changed, so the serialised component
        // differs.
        QVERIFY(Bytes(component) != before);
    }

    // The accounts editor writes the component after each single change, and closing it any way
    // confirms it.
    void accountsWriteAtOnce() {
        const TMvListForms& forms = ListForms();
        TMvAccountManager component;
        TMvVAccountManager accounts(&component, forms.Accounts);
        // Folders for new accounts go under Boxes/ in the temporary folder.
        Domain->MailboxFolder = "Boxes/";
        auto& form = *forms.Accounts;
        auto* view = Control<QTreeWidget>(form, "livItems");
        auto* count = Control<QLabel>(form, "lblCount");
        // The form is filled directly and its buttons pressed without Edit, so each command's
        // write can be observed as it happens.
        accounts.ObjectToForm();
        QCOMPARE(form.windowTitle(), QStringLiteral("Редактор учетных записей"));
        QCOMPARE(count->text(), QStringLiteral("0"));

        // Sets the item form handler and then presses btnAdd; each accepted add writes the
        // component and saves once.
        auto create = [&](const char* name, const char* fullName) {
            FOnForm = [=](TMvVForm& item) {
                Type(item, "edtRealName", fullName);
                Type(item, "edtUserName", name);
                Type(item, "edtPassword", "pw");
                item.accept();
                return item.result();
            };
            Press(form, "btnAdd");
        };
        create("zoe", "Зоя");
        QCOMPARE(FSaves, 1);
        QCOMPARE(component.Accounts.Count(), size_t(1));
        // The component's copy gets a creation time when it is written.
        QVERIFY(component.Accounts.Items(0).Created > 0);
        create("anna", "Анна");
        QCOMPARE(FSaves, 2);
        QCOMPARE(count->text(), QStringLiteral("2"));
        // Rows are sorted by mailbox name, so anna comes before zoe although it was added later.
        QCOMPARE(RuleTexts(view), (std::vector<std::string>{"anna", "zoe"})); // sorted by mailbox
        QVERIFY(std::filesystem::is_directory("Boxes/zoe"));

        // A duplicate is refused and nothing is written.
        create("anna", "Другая Анна");
        // The handler's accept is refused, the modal ends rejected, and neither the component nor
        // the save count changes.
        QCOMPARE(FMessages, std::vector<std::string>{"Почтовый ящик anna уже существует."});
        QCOMPARE(FSaves, 2);

        // After sorting, row 1 holds zoe.
        view->setCurrentItem(view->topLevelItem(1));
        FOnForm = [](TMvVForm& item) {
            // Clearing chbEnabled stores POP3Allowed as false, stamps Modified, and greys the row.
            Tick(item, "chbEnabled", false);
            item.accept();
            return item.result();
        };
        Press(form, "btnEdit");
        QCOMPARE(FSaves, 3);
        QVERIFY(!component.Accounts.FindByName("zoe")->POP3Allowed);
        QVERIFY(component.Accounts.FindByName("zoe")->Modified > 0);
        QVERIFY(IsRowGreyed(*view->topLevelItem(1)));

        FMessages.clear();
        // A file inside the folder: deleting the account removes the folder along with its
        // contents.
        std::ofstream("Boxes/zoe/1.msg") << "mail";
        Press(form, "btnDelete");
        QCOMPARE(FMessages, std::vector<std::string>{
                                "Удалить учетную запись 'zoe'?\r\nЕе почтовая папка будет удалена!"});
        QCOMPARE(FSaves, 4);
        QCOMPARE(component.Accounts.Count(), size_t(1));
        QVERIFY(!std::filesystem::exists("Boxes/zoe"));
        QCOMPARE(count->text(), QStringLiteral("1"));

        // The title bar's close button and Esc close it as "Закрыть" does.
        FOnForm = [](TMvVForm& shown) {
            shown.reject();
            return shown.result();
        };
        QVERIFY(accounts.Edit(true));
        QCOMPARE(accounts.Accounts.Count(), size_t(1));
        QCOMPARE(accounts.Accounts.Items(0).MailboxName, std::string("anna"));
    }

    // The extra numbers of a dial-up entry: add, change, delete and order, the main one untouched.
    void dialUpPhones() {
        const TMvListForms& forms = ListForms();
        TMvVDialUp dialUp(nullptr, forms.DialUp);
        TMvVDialUpEntry& entry = dialUp.Entries.Add();
        entry.Name = "ISP";
        entry.Phones = {"100", "200"};
        std::vector<std::string> asked;
        std::vector<std::string> answers = {"", "300", "301"};
        // Answers are consumed in order, and each question is recorded as caption, prompt and
        // initial value; the third question shows 300 because it edits that number.
        SetInputHook([&](const std::string& caption, const std::string& prompt, std::string& value) {
            asked.push_back(caption + "|" + prompt + "|" + value);
            value = answers.front();
            answers.erase(answers.begin());
            return true;
        });
        std::vector<std::string> texts;
        // The outer list selects the entry and opens its form with btnEdit; after that form
        // returns, the row's columns 0 and 1 are read.
        FOnForm = [&](TMvVForm& form) {
            if (&form == forms.DialUp) {
                auto* view = Control<QTreeWidget>(form, "livItems");
                view->setCurrentItem(view->topLevelItem(0));
                Press(form, "btnEdit");
                texts = RuleTexts(view);
                texts.push_back(FromQ(view->topLevelItem(0)->text(1)));
                form.accept();
                return form.result();
            }
            // The list holds only the extra numbers; 100 stays in edtPhone. Trace: 200; an empty
            // answer adds nothing; 300 is appended and selected; moving it up gives 300, 200;
            // editing makes it 301; row 1 is 200, which is then deleted.
            auto* lines = Control<QListWidget>(form, "libItems");
            Press(form, "btnAdd");  // an empty answer adds nothing
            Press(form, "btnAdd");  // 300, selected
            Press(form, "btnUp");   // 300 before 200
            Press(form, "btnEdit"); // 300 becomes 301
            lines->setCurrentRow(1);
            FAnswer = QMessageBox::Yes;
            Press(form, "btnDelete"); // 200 goes
            form.accept();
            return form.result();
        };
        QVERIFY(dialUp.Edit(true));
        // The hook captures locals by reference, so it is removed before they go out of scope.
        SetInputHook({});
        QCOMPARE(entry.Phones, (std::vector<std::string>{"100", "301"}));
        QCOMPARE(asked, (std::vector<std::string>{"Соединение|Введите номер телефона:|",
                                                  "Соединение|Введите номер телефона:|",
                                                  "Соединение|Введите номер телефона:|300"}));
        QCOMPARE(FMessages, std::vector<std::string>{"Удалить номер 200?"});
        // Column 1 joins the main number and the extra numbers by the comma rule.
        QCOMPARE(texts, (std::vector<std::string>{"ISP", "100,301"}));
    }

    // The external accounts' list asks with the host and keeps a refused delete.
    void pop3ClientDelete() {
        const TMvListForms& forms = ListForms();
        TMvVPOP3Client external(nullptr, forms.POP3Client);
        external.ExternalAccounts.Add().Host = "pop.one.example";
        external.ExternalAccounts.Add().Host = "pop.two.example";
        external.ObjectToForm();
        auto* view = Control<QTreeWidget>(*forms.POP3Client, "livItems");
        view->setCurrentItem(view->topLevelItem(1));
        // The question is still shown and recorded when the answer is No, but both accounts stay.
        FAnswer = QMessageBox::No;
        Press(*forms.POP3Client, "btnDelete");
        QCOMPARE(external.ExternalAccounts.Count(), size_t(2));
        FAnswer = QMessageBox::Yes;
        Press(*forms.POP3Client, "btnDelete");
        QCOMPARE(FMessages, (std::vector<std::string>{"Удалить учетную запись 'pop.two.example'?",
                                                      "Удалить учетную запись 'pop.two.example'?"}));
        QCOMPARE(external.ExternalAccounts.Count(), size_t(1));
        QCOMPARE(RuleTexts(view), std::vector<std::string>{"pop.one.example"});
    }

    // One picture of each form with sample values, to look at.
    void screenshots() {
        const TMvListForms& forms = ListForms();
        TMvIPFilter ipComponent;
        TMvVIPFilter filter(&ipComponent, forms.IPFilter);
        AddRule(filter.Rules, "192.168.0.1", "192.168.0.254");
        // The returned reference turns the second rule into a refusing one.
        AddRule(filter.Rules, "10.0.0.7", "10.0.0.7").Accept = false;
        filter.UseRules = true;
        filter.ObjectToForm();
        TMvVPOP3Client external(nullptr, forms.POP3Client);
        auto& one = external.ExternalAccounts.Add();
        one.Host = "pop.provider.example";
        one.UserName = "office";
        one.DeliveryTarget = "<Сортировщик>";
        external.ObjectToForm();
        TMvVRouter router(nullptr, forms.Router);
        auto& sorting = router.Rules.Add();
        sorting.Header = "Subject";
        sorting.Text = "счёт";
        sorting.Recipients = {"buh", "director"};
        router.ObjectToForm();
        TMvVDialUp dialUp(nullptr, forms.DialUp);
        auto& entry = dialUp.Entries.Add();
        entry.Name = "Провайдер";
        entry.Phones = {"5550101", "5550102"};
        dialUp.ObjectToForm();
        TMvVAccountManager accounts(nullptr, forms.Accounts);
        auto& ivan = accounts.Accounts.Add();
        ivan.MailboxName = "ivan";
        ivan.FullName = "Иван Петров";
        ivan.Folder = "Mail/Mailbox/ivan/";
        ivan.Existing = true;
        accounts.ObjectToForm();
        // Item forms are filled directly with ItemToForm, without a modal, so each can be
        // captured.
        forms.IPFilterItem->ItemToForm(filter.Rules.Items(0));
        forms.POP3ClientItem->ItemToForm(one);
        forms.RouterItem->ItemToForm(sorting);
        forms.DialUpEntry->ItemToForm(entry);
        forms.Account->ItemToForm(ivan);
        const std::pair<const char*, QWidget*> shots[] = {
            {"ipfilter", forms.IPFilter},     {"ipfilteritem", forms.IPFilterItem},
            {"pop3client", forms.POP3Client}, {"pop3clientitem", forms.POP3ClientItem},
            {"router", forms.Router},         {"routeritem", forms.RouterItem},
            {"dialup", forms.DialUp},         {"dialupentry", forms.DialUpEntry},
            {"accounts", forms.Accounts},     {"account", forms.Account},
        };
        // Each form is shown so it is laid out before grab renders it to a pixmap; a failed PNG
        // save fails the test, and the form is hidden again afterwards.
        for (const auto& [name, form] : shots) {
            form->show();
            QVERIFY(form->grab().save(QStringLiteral("/tmp/mvlists-%1.png").arg(QString::fromLatin1(name))));
            form->hide();
        }
    }
};

// QTEST_MAIN creates the application and runs the slots in declaration order; the moc include is
// needed because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestMvListForms)
#include "TestMvListForms.moc"
