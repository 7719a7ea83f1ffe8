// The group "Сообщения на сервере" of the external account form: leaving messages on the server,
// the days after which they are deleted there, and the size limit.
#include "gui/MvVComponents.h"
#include "gui/fPOP3ClientItem.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <map>

using namespace mv;

namespace {

template <class T>
T* Control(QWidget& form, const char* name) {
    T* control = form.findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr)
        qFatal("no control %s", name);
    return control;
}

} // namespace

class TestMvPOP3ServerCopies : public QObject {
    Q_OBJECT

private slots:
    void valuesGoBothWays() {
        TfrmPOP3ClientItem form;
        TMvVPOP3ClientItem account;
        account.SetNewDefaults();
        account.LeaveOnServer = true;
        account.DeleteAfterDays = 14;
        account.SizeLimitKB = 2048;
        form.ItemToForm(account);
        QVERIFY(Control<QCheckBox>(form, "chbLeaveOnServer")->isChecked());
        QCOMPARE(Control<QLineEdit>(form, "edtDeleteAfterDays")->text(), QStringLiteral("14"));
        QCOMPARE(Control<QLineEdit>(form, "edtSizeLimitKB")->text(), QStringLiteral("2048"));

        Control<QCheckBox>(form, "chbLeaveOnServer")->setChecked(false);
        Control<QLineEdit>(form, "edtSizeLimitKB")->setText(QStringLiteral("0"));
        form.FormToItem(account);
        QVERIFY(!account.LeaveOnServer);
        QCOMPARE(account.DeleteAfterDays, 14);
        QCOMPARE(account.SizeLimitKB, 0);
    }

    // The days count only for messages that are left, so the field follows the check box.
    void daysOnlyWhenLeft() {
        TfrmPOP3ClientItem form;
        TMvVPOP3ClientItem account;
        account.SetNewDefaults();
        form.ItemToForm(account);
        auto* days = Control<QLineEdit>(form, "edtDeleteAfterDays");
        QVERIFY(!days->isEnabled());
        Control<QCheckBox>(form, "chbLeaveOnServer")->setChecked(true);
        QVERIFY(days->isEnabled());
        // Digits only, as the other number fields.
        QTest::keyClicks(Control<QLineEdit>(form, "edtSizeLimitKB"), QStringLiteral("12a"));
        QVERIFY(!Control<QLineEdit>(form, "edtSizeLimitKB")->text().contains(u'a'));
    }

    // Every access key of the form is its own.
    void accessKeysAreDistinct() {
        TfrmPOP3ClientItem form;
        std::map<QChar, QString> keys;
        QStringList captions;
        for (const auto* button : form.findChildren<QAbstractButton*>())
            captions << button->text();
        for (const auto* label : form.findChildren<QLabel*>())
            captions << label->text();
        for (const QString& text : captions) {
            const qsizetype at = text.indexOf(u'&');
            if (at < 0 || at + 1 >= text.size())
                continue;
            const QChar key = text.at(at + 1).toLower();
            QVERIFY2(keys.emplace(key, text).second, qPrintable(text + " / " + keys[key]));
        }
    }
};

QTEST_MAIN(TestMvPOP3ServerCopies)
#include "TestMvPOP3ServerCopies.moc"
