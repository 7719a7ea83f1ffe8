// The global hot key: the stored code's keys, the field that takes a combination, and the grab.
// Offscreen there is no X server and registering does nothing; under Xvfb (the .x11 run of this
// test) the key is really grabbed, pressed and found taken by another client.
#include "gui/MvHotKey.h"
#include "gui/MvHotKeyEdit.h"

#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

using namespace mv;

Q_DECLARE_METATYPE(QKeyCombination)

namespace {

bool OnX11() {
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

// Presses a combination as a person would, through the X server's test extension.
void PressOnServer(const char* keys) {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(keys)});
    // QVERIFY2 and QCOMPARE inside this void helper only return from the helper. The failure is
    // still recorded for the running test. Ten seconds bounds a hung xdotool.
    QVERIFY2(xdotool.waitForFinished(10000), "xdotool did not run");
    QCOMPARE(xdotool.exitCode(), 0);
}

// Another X client that holds a key, as another program would.
class TOtherClient {
public:
    // xcb_connect with a null display name and a null screen pointer opens a separate connection
    // to the server named by DISPLAY, so the server sees a client distinct from the one Qt uses.
    TOtherClient() : FConnection(xcb_connect(nullptr, nullptr)) {}
    // Disconnecting ends this client, and the X server then releases any key it grabbed.
    ~TOtherClient() { xcb_disconnect(FConnection); }
    TOtherClient(const TOtherClient&) = delete;
    TOtherClient& operator=(const TOtherClient&) = delete;

    // Returns true only if the server accepts a passive grab of keysym with exactly these
    // modifiers on the root window. X refuses a grab of a key and modifier set that another client
    // already holds, and that refusal makes this false. The test uses it both ways: a success
    // proves our hot key let go of a key, and a held key makes our Register fail.
    bool Grab(xcb_keysym_t keysym, uint16_t modifiers) {
        if (xcb_connection_has_error(FConnection))
            return false;
        // The keysym is turned into keycodes through the current keyboard mapping, and only the
        // first keycode is grabbed.
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(FConnection);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
        // The checked request together with xcb_request_check waits for the server's answer, so an
        // error such as the key being held already comes back here instead of as an asynchronous
        // event.
        xcb_generic_error_t* error =
            xcb_request_check(FConnection, xcb_grab_key_checked(FConnection, 0, root, modifiers, codes[0],
                                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(codes);
        xcb_key_symbols_free(symbols);
        std::free(error);
        return error == nullptr;
    }

private:
    // The constructor opens this connection and the destructor closes it; copying is deleted so it
    // is closed once.
    xcb_connection_t* FConnection;
};

} // namespace

class TestMvHotKey : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs a stored code with its Qt combination. The rows show the layout: the high
    // byte holds the modifiers and the low byte holds the key. For example 0x40 is Ctrl in Ctrl+Z
    // 0x405A, 0x80 is Alt in 0x8030, 0x20 is Shift in 0x2070, and 0xC0 is Ctrl and Alt together in
    // 0xC043, where 0x43 is C.
    void codeAndQtKey_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QKeyCombination>("key");
        QTest::newRow("default Ctrl+Alt+C")
            << 0xC043 << QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_C);
        QTest::newRow("letter Z") << 0x405A << QKeyCombination(Qt::ControlModifier, Qt::Key_Z);
        QTest::newRow("digit 0") << 0x8030 << QKeyCombination(Qt::AltModifier, Qt::Key_0);
        QTest::newRow("digit 9") << 0xC039
                                 << QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_9);
        QTest::newRow("Shift+F1") << 0x2070 << QKeyCombination(Qt::ShiftModifier, Qt::Key_F1);
        QTest::newRow("F12") << 0xE07B
                             << QKeyCombination(Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier,
                                                Qt::Key_F12);
        QTest::newRow("Home") << 0xC024
                              << QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_Home);
        QTest::newRow("Delete") << 0x402E << QKeyCombination(Qt::ControlModifier, Qt::Key_Delete);
        QTest::newRow("space") << 0x4020 << QKeyCombination(Qt::ControlModifier, Qt::Key_Space);
        // Keypad keys come back with Qt::KeypadModifier and a key byte of their own. So keypad 5
        // (0x65) differs from the main row's 5 (0x35 in the field rows below), and keypad plus
        // (0x6B) differs from main-block minus (0xBD).
        QTest::newRow("keypad 5") << 0xC065
                                  << QKeyCombination(Qt::ControlModifier | Qt::AltModifier |
                                                         Qt::KeypadModifier,
                                                     Qt::Key_5);
        QTest::newRow("keypad plus") << 0x406B
                                     << QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier,
                                                        Qt::Key_Plus);
        QTest::newRow("minus of the main block")
            << 0x40BD << QKeyCombination(Qt::ControlModifier, Qt::Key_Minus);
        QTest::newRow("apostrophe") << 0x80DE << QKeyCombination(Qt::AltModifier, Qt::Key_Apostrophe);
        QTest::newRow("grave") << 0x80C0 << QKeyCombination(Qt::AltModifier, Qt::Key_QuoteLeft);
    }
    // The round trip must hold both ways: decoding a code and re-encoding its combination gives
    // back the same 16-bit value.
    void codeAndQtKey() {
        QFETCH(int, code);
        QFETCH(QKeyCombination, key);
        QCOMPARE(HotKeyToQt(static_cast<uint16_t>(code)), key);
        QCOMPARE(static_cast<int>(HotKeyFromQt(key)), code);
    }

    // Code 0 is empty, and in 0xC007 the modifiers are valid but key byte 7 maps to no key, so
    // both decode to Key_unknown. A Qt key without a code encodes to 0, virtual keys 0 and 7 have
    // no keysym, and the empty code has empty text.
    void unknownKeys() {
        QCOMPARE(HotKeyToQt(0).key(), Qt::Key_unknown);
        QCOMPARE(HotKeyToQt(0xC007).key(), Qt::Key_unknown);
        QCOMPARE(static_cast<int>(HotKeyFromQt(QKeyCombination(Qt::ControlModifier, Qt::Key_Launch0))), 0);
        QCOMPARE(VirtualKeyToKeysym(0), 0u);
        QCOMPARE(VirtualKeyToKeysym(0x07), 0u);
        QCOMPARE(HotKeyText(0), std::string());
    }

    // With Shift held Qt names the shifted symbol; the code keeps the key's own.
    void shiftedSymbolsKeepTheirKey() {
        // Shift+Ctrl with '!' encodes as 0x6031: 0x60 is Shift and Ctrl together, and 0x31 is the
        // digit 1 key that carries '!'. Colon likewise keeps its own key byte, under 0xA0 for
        // Shift and Alt.
        QCOMPARE(static_cast<int>(
                     HotKeyFromQt(QKeyCombination(Qt::ShiftModifier | Qt::ControlModifier, Qt::Key_Exclam))),
                 0x6031);
        QCOMPARE(static_cast<int>(
                     HotKeyFromQt(QKeyCombination(Qt::ShiftModifier | Qt::AltModifier, Qt::Key_Colon))),
                 0xA0BA);
    }

    // The Russian layout names letter keys by their Cyrillic letters; the code keeps the key's place.
    void russianLayoutKeys_data() {
        // Keys are the Unicode code points of Cyrillic letters as Qt reports them. Both cases of a
        // letter give the same code, and some letters (Х, Ё, Ю) land on punctuation key bytes.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("code");
        QTest::newRow("С is C") << 0x0421 << 0xC043;
        QTest::newRow("lower-case с is C") << 0x0441 << 0xC043;
        QTest::newRow("Й is Q") << 0x0419 << 0xC051;
        QTest::newRow("Х is [") << 0x0425 << 0xC0DB;
        QTest::newRow("Ё is `") << 0x0401 << 0xC0C0;
        QTest::newRow("Ю is .") << 0x042E << 0xC0BE;
    }
    void russianLayoutKeys() {
        QFETCH(int, key);
        QFETCH(int, code);
        // Ctrl+Alt is given explicitly here. The field below gets no modifier and still yields the
        // same code, because it adds Ctrl+Alt to a key pressed without Ctrl or Alt.
        QCOMPARE(static_cast<int>(HotKeyFromQt(
                     QKeyCombination(Qt::ControlModifier | Qt::AltModifier, static_cast<Qt::Key>(key)))),
                 code);
        TMvHotKeyEdit field;
        // The event carries the letter as its text as well as its key.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(key)));
        QCoreApplication::sendEvent(&field, &press);
        QCOMPARE(static_cast<int>(field.Code()), code);
    }

    void keysyms_data() {
        // Virtual key bytes map to X keysyms. Letters map to the lower-case keysym (0x41 to XK_a),
        // PageUp maps to XK_Prior, and keypad bytes map to keypad keysyms.
        QTest::addColumn<int>("virtualKey");
        QTest::addColumn<uint>("keysym");
        QTest::newRow("A") << 0x41 << uint(XK_a);
        QTest::newRow("C") << 0x43 << uint(XK_c);
        QTest::newRow("Z") << 0x5A << uint(XK_z);
        QTest::newRow("0") << 0x30 << uint(XK_0);
        QTest::newRow("9") << 0x39 << uint(XK_9);
        QTest::newRow("F1") << 0x70 << uint(XK_F1);
        QTest::newRow("F12") << 0x7B << uint(XK_F12);
        QTest::newRow("Left") << 0x25 << uint(XK_Left);
        QTest::newRow("PageUp") << 0x21 << uint(XK_Prior);
        QTest::newRow("keypad 0") << 0x60 << uint(XK_KP_0);
        QTest::newRow("keypad add") << 0x6B << uint(XK_KP_Add);
        QTest::newRow("Escape") << 0x1B << uint(XK_Escape);
        QTest::newRow("bracket") << 0xDB << uint(XK_bracketleft);
    }
    void keysyms() {
        QFETCH(int, virtualKey);
        QFETCH(uint, keysym);
        QCOMPARE(VirtualKeyToKeysym(static_cast<uint8_t>(virtualKey)), keysym);
    }

    void text() { QCOMPARE(HotKeyText(0xC043), std::string("Ctrl+Alt+C")); }

    // Without Ctrl or Alt the field adds Ctrl+Alt and drops a lone Shift, so X with Shift gives
    // 0xC058 just like plain X. A combination that already has Ctrl or Alt keeps its modifiers as
    // pressed.
    void fieldTakesOneCombination_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("code");
        QTest::newRow("no modifier gets Ctrl+Alt") << int(Qt::Key_X) << int(Qt::NoModifier) << 0xC058;
        QTest::newRow("Shift alone gets Ctrl+Alt") << int(Qt::Key_X) << int(Qt::ShiftModifier) << 0xC058;
        QTest::newRow("Ctrl kept") << int(Qt::Key_X) << int(Qt::ControlModifier) << 0x4058;
        QTest::newRow("Alt kept") << int(Qt::Key_5) << int(Qt::AltModifier) << 0x8035;
        QTest::newRow("Ctrl+Shift kept")
            << int(Qt::Key_F5) << int(Qt::ControlModifier | Qt::ShiftModifier) << 0x6074;
        QTest::newRow("function key alone") << int(Qt::Key_F9) << int(Qt::NoModifier) << 0xC078;
    }
    void fieldTakesOneCombination() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, code);
        TMvHotKeyEdit field;
        // No row's code equals this start code, so every click is a real change. The spy is made
        // after SetCode so this change is not counted, and exactly one CodeChanged must follow the
        // click.
        field.SetCode(0xC043);
        QSignalSpy changed(&field, &TMvHotKeyEdit::CodeChanged);
        QTest::keyClick(&field, static_cast<Qt::Key>(key), static_cast<Qt::KeyboardModifiers>(modifiers));
        QCOMPARE(static_cast<int>(field.Code()), code);
        QCOMPARE(field.text().toStdString(), HotKeyText(static_cast<uint16_t>(code)));
        QCOMPARE(changed.count(), 1);
    }

    void fieldClearsAndLeavesDialogKeys() {
        TMvHotKeyEdit field;
        field.SetCode(0xC043);
        QCOMPARE(field.text(), QStringLiteral("Ctrl+Alt+C"));
        // Tab, Return, Escape and F1 pressed alone are not taken as a combination, although F9
        // alone is (see the rows above).
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Return, Qt::Key_Escape, Qt::Key_F1}) {
            QTest::keyClick(&field, key);
            QCOMPARE(static_cast<int>(field.Code()), 0xC043);
        }
        QTest::keyClick(&field, Qt::Key_Launch0, Qt::ControlModifier); // a key without a code
        QCOMPARE(static_cast<int>(field.Code()), 0xC043);
        // Backspace clears the code to 0, which the field shows as the text Нет.
        QTest::keyClick(&field, Qt::Key_Backspace);
        QCOMPARE(static_cast<int>(field.Code()), 0);
        QCOMPARE(field.text(), QStringLiteral("Нет"));
        field.SetCode(0xC043);
        // Delete without modifiers clears the code as well.
        QTest::keyClick(&field, Qt::Key_Delete);
        QCOMPARE(static_cast<int>(field.Code()), 0);
        // With a modifier Delete is a key like any other.
        QTest::keyClick(&field, Qt::Key_Delete, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(static_cast<int>(field.Code()), 0xC02E);
    }

    // Offscreen, Register fails and nothing is grabbed, yet Code still reports the requested code
    // (kMvDefaultHotKey, 0xC043).
    void registerWithoutX11DoesNothing() {
        if (OnX11())
            return; // the X run checks the grab below
        TMvHotKey hotKey;
        QVERIFY(!hotKey.Register(kMvDefaultHotKey));
        QVERIFY(!hotKey.Grabbed());
        QCOMPARE(static_cast<int>(hotKey.Code()), 0xC043);
    }

    void grabOnX11() {
        if (!OnX11())
            return; // offscreen: checked above
        TMvHotKey hotKey;
        // The spy is attached before Register so that no activation can be missed.
        QSignalSpy activated(&hotKey, &TMvHotKey::Activated);
        QVERIFY(hotKey.Register(0xC043)); // Ctrl+Alt+C
        QVERIFY(hotKey.Grabbed());
        PressOnServer("ctrl+alt+c");
        // The activation arrives asynchronously from the X server, so the test waits up to five
        // seconds for it.
        QVERIFY(activated.wait(5000));
        QCOMPARE(activated.count(), 1);

        // Num Lock and Caps Lock on make no difference.
        for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
            // The lock is toggled off again before the check, so a failure does not leave it on
            // for later presses. The count is checked first because QSignalSpy::wait only returns
            // true on a new emission and would time out on one already recorded.
            const int before = activated.count();
            PressOnServer(lock);
            PressOnServer("ctrl+alt+c");
            const bool seen = activated.count() > before || activated.wait(5000);
            PressOnServer(lock);
            QVERIFY2(seen, lock);
        }
        // One activation comes from the plain press and one from each of the two lock keys.
        QCOMPARE(activated.count(), 3);

        // Another combination of the same key is not ours.
        PressOnServer("ctrl+c");
        // The absence of a signal cannot be awaited, so a fixed pause lets any stray activation
        // arrive before the count is checked.
        QTest::qWait(300);
        QCOMPARE(activated.count(), 3);

        // Registering anew releases the old key: another client can take it now.
        QVERIFY(hotKey.Register(0xC04B)); // Ctrl+Alt+K
        // This grab of Ctrl+Alt+C can only succeed if registering Ctrl+Alt+K released it; the test
        // pairs Mod1 with Alt.
        TOtherClient other;
        QVERIFY(other.Grab(XK_c, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
        PressOnServer("ctrl+alt+k");
        QVERIFY(activated.wait(5000));
        QCOMPARE(activated.count(), 4);

        // A key another program holds: no grab, no message, no error.
        QVERIFY(!hotKey.Register(0xC043));
        QVERIFY(!hotKey.Grabbed());
        QCOMPARE(static_cast<int>(hotKey.Code()), 0xC043);

        // After Unregister, Ctrl+Alt+K no longer activates.
        hotKey.Unregister();
        PressOnServer("ctrl+alt+k");
        QTest::qWait(300);
        QCOMPARE(activated.count(), 4);
    }

    void releasedWhenDestroyed() {
        if (!OnX11())
            return;
        {
            TMvHotKey hotKey;
            QVERIFY(hotKey.Register(0xC04A)); // Ctrl+Alt+J
        }
        // The hot key object ended with its scope. This grab of Ctrl+Alt+J succeeds only if its
        // destructor released the key.
        TOtherClient other;
        QVERIFY(other.Grab(XK_j, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    }
};

QTEST_MAIN(TestMvHotKey)
#include "TestMvHotKey.moc"
