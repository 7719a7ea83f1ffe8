/*
 * Translates between three forms of one hot key (the stored 16-bit code, a Qt key combination, and
 * an X keysym) and holds that key as a global X11 grab. Register first releases any previous grabs
 * and records the requested code. It then finds the keysym's keycodes and sends one checked grab
 * for each pair of screen root and keycode, once per Caps Lock and Num Lock state, and checks
 * every reply. Any error releases everything taken so far. FGrabs, FModifierMask and FIgnoredMask
 * are what nativeEventFilter compares incoming key presses against before it emits Activated.
 */
#include "gui/MvHotKey.h"

#include <QChar>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace mv {

namespace {

// One row of the key table: the virtual key code, the X keysym to grab, and the Qt key. Keypad
// marks rows whose Qt key is shared with a main-keyboard key and is told apart only by
// Qt::KeypadModifier; for example, 0x6A and keypad Qt::Key_Asterisk.
struct TKeyEntry {
    uint8_t VirtualKey;
    uint32_t Keysym;
    Qt::Key Key;
    bool Keypad;
};

// Keys that are not letters, digits or function keys.
constexpr std::array<TKeyEntry, 43> kOtherKeys = {{
    {0x08, XK_BackSpace, Qt::Key_Backspace, false},
    {0x09, XK_Tab, Qt::Key_Tab, false},
    {0x0D, XK_Return, Qt::Key_Return, false},
    {0x13, XK_Pause, Qt::Key_Pause, false},
    {0x1B, XK_Escape, Qt::Key_Escape, false},
    {0x20, XK_space, Qt::Key_Space, false},
    {0x21, XK_Prior, Qt::Key_PageUp, false},
    {0x22, XK_Next, Qt::Key_PageDown, false},
    {0x23, XK_End, Qt::Key_End, false},
    {0x24, XK_Home, Qt::Key_Home, false},
    {0x25, XK_Left, Qt::Key_Left, false},
    {0x26, XK_Up, Qt::Key_Up, false},
    {0x27, XK_Right, Qt::Key_Right, false},
    {0x28, XK_Down, Qt::Key_Down, false},
    {0x2C, XK_Print, Qt::Key_Print, false},
    {0x2D, XK_Insert, Qt::Key_Insert, false},
    {0x2E, XK_Delete, Qt::Key_Delete, false},
    {0x60, XK_KP_0, Qt::Key_0, true},
    {0x61, XK_KP_1, Qt::Key_1, true},
    {0x62, XK_KP_2, Qt::Key_2, true},
    {0x63, XK_KP_3, Qt::Key_3, true},
    {0x64, XK_KP_4, Qt::Key_4, true},
    {0x65, XK_KP_5, Qt::Key_5, true},
    {0x66, XK_KP_6, Qt::Key_6, true},
    {0x67, XK_KP_7, Qt::Key_7, true},
    {0x68, XK_KP_8, Qt::Key_8, true},
    {0x69, XK_KP_9, Qt::Key_9, true},
    {0x6A, XK_KP_Multiply, Qt::Key_Asterisk, true},
    {0x6B, XK_KP_Add, Qt::Key_Plus, true},
    {0x6D, XK_KP_Subtract, Qt::Key_Minus, true},
    {0x6E, XK_KP_Decimal, Qt::Key_Period, true},
    {0x6F, XK_KP_Divide, Qt::Key_Slash, true},
    {0xBA, XK_semicolon, Qt::Key_Semicolon, false},
    {0xBB, XK_equal, Qt::Key_Equal, false},
    {0xBC, XK_comma, Qt::Key_Comma, false},
    {0xBD, XK_minus, Qt::Key_Minus, false},
    {0xBE, XK_period, Qt::Key_Period, false},
    {0xBF, XK_slash, Qt::Key_Slash, false},
    {0xC0, XK_grave, Qt::Key_QuoteLeft, false},
    {0xDB, XK_bracketleft, Qt::Key_BracketLeft, false},
    {0xDC, XK_backslash, Qt::Key_Backslash, false},
    {0xDD, XK_bracketright, Qt::Key_BracketRight, false},
    {0xDE, XK_apostrophe, Qt::Key_Apostrophe, false},
}};

// The same keys as Qt names them with Shift held on a US keyboard.
constexpr std::array<std::pair<Qt::Key, Qt::Key>, 21> kShiftedKeys = {{
    {Qt::Key_Exclam, Qt::Key_1},
    {Qt::Key_At, Qt::Key_2},
    {Qt::Key_NumberSign, Qt::Key_3},
    {Qt::Key_Dollar, Qt::Key_4},
    {Qt::Key_Percent, Qt::Key_5},
    {Qt::Key_AsciiCircum, Qt::Key_6},
    {Qt::Key_Ampersand, Qt::Key_7},
    {Qt::Key_Asterisk, Qt::Key_8},
    {Qt::Key_ParenLeft, Qt::Key_9},
    {Qt::Key_ParenRight, Qt::Key_0},
    {Qt::Key_Colon, Qt::Key_Semicolon},
    {Qt::Key_Plus, Qt::Key_Equal},
    {Qt::Key_Less, Qt::Key_Comma},
    {Qt::Key_Underscore, Qt::Key_Minus},
    {Qt::Key_Greater, Qt::Key_Period},
    {Qt::Key_Question, Qt::Key_Slash},
    {Qt::Key_AsciiTilde, Qt::Key_QuoteLeft},
    {Qt::Key_BraceLeft, Qt::Key_BracketLeft},
    {Qt::Key_Bar, Qt::Key_Backslash},
    {Qt::Key_BraceRight, Qt::Key_BracketRight},
    {Qt::Key_QuoteDbl, Qt::Key_Apostrophe},
}};

// With the Russian layout active Qt names a letter key by its Cyrillic letter; the virtual key
// code is the key's place on the keyboard, as the Latin layout names it.
constexpr std::array<std::pair<char16_t, uint8_t>, 33> kCyrillicKeys = {{
    {u'Й', 'Q'},  {u'Ц', 'W'},  {u'У', 'E'},  {u'К', 'R'},  {u'Е', 'T'},  {u'Н', 'Y'}, {u'Г', 'U'},
    {u'Ш', 'I'},  {u'Щ', 'O'},  {u'З', 'P'},  {u'Х', 0xDB}, {u'Ъ', 0xDD}, {u'Ф', 'A'}, {u'Ы', 'S'},
    {u'В', 'D'},  {u'А', 'F'},  {u'П', 'G'},  {u'Р', 'H'},  {u'О', 'J'},  {u'Л', 'K'}, {u'Д', 'L'},
    {u'Ж', 0xBA}, {u'Э', 0xDE}, {u'Я', 'Z'},  {u'Ч', 'X'},  {u'С', 'C'},  {u'М', 'V'}, {u'И', 'B'},
    {u'Т', 'N'},  {u'Ь', 'M'},  {u'Б', 0xBC}, {u'Ю', 0xBE}, {u'Ё', 0xC0},
}};

// F1 to F24 are contiguous codes, so an F key is found by its offset: 0x70 + 23 = 0x87 for F24,
// and 0x7B is F12.
constexpr uint8_t kVirtualKeyF1 = 0x70;
constexpr uint8_t kVirtualKeyF24 = 0x87;

// Linear search of kOtherKeys by virtual key, returning the first row or null. Letters, digits and
// F keys are not in the table and return null.
const TKeyEntry* OtherKey(uint8_t virtualKey) {
    for (const TKeyEntry& entry : kOtherKeys)
        if (entry.VirtualKey == virtualKey)
            return &entry;
    return nullptr;
}

// The virtual key code of a Qt key (Shift already taken back to the unshifted key); 0 when none.
uint8_t VirtualKeyOf(Qt::Key key, bool keypad) {
    // Qt names a letter key by its character code. Upper-casing lets a lower-case Cyrillic key
    // match the table, and the Cyrillic check runs first so those keys get their Latin position
    // code.
    const char32_t upper = QChar::toUpper(static_cast<char32_t>(key));
    for (const auto& [letter, code] : kCyrillicKeys)
        if (upper == letter)
            return code;
    // Qt::Key_0..9 and Key_A..Z have the same values as the ASCII codes used as virtual keys.
    // Keypad digits are excluded here and take their own 0x60..0x69 codes from the table.
    if (!keypad && ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z)))
        return static_cast<uint8_t>(key);
    // For example, Qt::Key_F3 becomes 0x70 + 2 = 0x72.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return static_cast<uint8_t>(kVirtualKeyF1 + (key - Qt::Key_F1));
    // The Keypad flag must match as well, so Qt::Key_Minus gives 0xBD from the main keyboard and
    // 0x6D from the keypad.
    for (const TKeyEntry& entry : kOtherKeys)
        if (entry.Key == key && entry.Keypad == keypad)
            return entry.VirtualKey;
    return 0;
}

// unique_ptr deleter for the key symbol table, which has its own release call.
struct TKeySymbolsFree {
    void operator()(xcb_key_symbols_t* symbols) const { xcb_key_symbols_free(symbols); }
};
// unique_ptr deleter for the malloc-allocated replies and keycode lists that xcb hands to the
// caller.
struct TMallocFree {
    void operator()(void* memory) const { std::free(memory); }
};

// Null when there is no QGuiApplication or the platform is not X11, because nativeInterface then
// yields null. Register treats either case as "nothing to grab".
xcb_connection_t* X11Connection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr)
        return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

// The xcb list ends with XCB_NO_SYMBOL, or is null when no key produces the keysym. Repeated
// keycodes are dropped so each physical key is grabbed only once.
std::vector<xcb_keycode_t> KeyCodesOf(xcb_key_symbols_t* symbols, xcb_keysym_t keysym) {
    std::vector<xcb_keycode_t> codes;
    std::unique_ptr<xcb_keycode_t, TMallocFree> list(xcb_key_symbols_get_keycode(symbols, keysym));
    for (const xcb_keycode_t* code = list.get(); code != nullptr && *code != XCB_NO_SYMBOL; ++code)
        if (std::find(codes.begin(), codes.end(), *code) == codes.end())
            codes.push_back(*code);
    return codes;
}

// The modifier bit that Num Lock sets on this server (often Mod2), 0 when it has none.
uint16_t NumLockMask(xcb_connection_t* connection, xcb_key_symbols_t* symbols) {
    const std::vector<xcb_keycode_t> numLock = KeyCodesOf(symbols, XK_Num_Lock);
    std::unique_ptr<xcb_get_modifier_mapping_reply_t, TMallocFree> mapping(
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
    // A failed reply or a layout without Num Lock gives 0. Register then grabs only the Caps Lock
    // variants.
    if (!mapping || numLock.empty())
        return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier)
        for (int i = 0; i < perModifier; ++i)
            if (std::find(numLock.begin(), numLock.end(), codes[modifier * perModifier + i]) != numLock.end())
                return static_cast<uint16_t>(1u << modifier);
    return 0;
}

// Maps the stored high bits to X core modifiers, with Alt as Mod1. For example, 0xC043 gives
// Control (4) | Mod1 (8) = 0x0C.
uint16_t XModifiers(uint16_t code) {
    uint16_t mask = 0;
    if (code & kMvHotKeyShift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (code & kMvHotKeyCtrl)
        mask |= XCB_MOD_MASK_CONTROL;
    if (code & kMvHotKeyAlt)
        mask |= XCB_MOD_MASK_1;
    return mask;
}

} // namespace

// Keypad codes map to the XK_KP_* symbols through the table. For example, 'C' (0x43) gives XK_a +
// 2 = XK_c.
uint32_t VirtualKeyToKeysym(uint8_t virtualKey) {
    if (virtualKey >= '0' && virtualKey <= '9')
        return XK_0 + (virtualKey - '0');
    if (virtualKey >= 'A' && virtualKey <= 'Z')
        return XK_a + (virtualKey - 'A'); // the grab finds the key by its unshifted symbol
    if (virtualKey >= kVirtualKeyF1 && virtualKey <= kVirtualKeyF24)
        return XK_F1 + (virtualKey - kVirtualKeyF1);
    const TKeyEntry* entry = OtherKey(virtualKey);
    return entry != nullptr ? entry->Keysym : 0;
}

// The inverse of HotKeyFromQt for every key it accepts. A keypad row adds Qt::KeypadModifier so
// the round trip picks the same row again. An unknown low byte still keeps its modifiers but has
// Qt::Key_unknown.
QKeyCombination HotKeyToQt(uint16_t code) {
    const auto virtualKey = static_cast<uint8_t>(code & 0xFF);
    Qt::KeyboardModifiers modifiers;
    if (code & kMvHotKeyShift)
        modifiers |= Qt::ShiftModifier;
    if (code & kMvHotKeyCtrl)
        modifiers |= Qt::ControlModifier;
    if (code & kMvHotKeyAlt)
        modifiers |= Qt::AltModifier;
    Qt::Key key = Qt::Key_unknown;
    if ((virtualKey >= '0' && virtualKey <= '9') || (virtualKey >= 'A' && virtualKey <= 'Z'))
        key = static_cast<Qt::Key>(virtualKey);
    else if (virtualKey >= kVirtualKeyF1 && virtualKey <= kVirtualKeyF24)
        key = static_cast<Qt::Key>(Qt::Key_F1 + (virtualKey - kVirtualKeyF1));
    else if (const TKeyEntry* entry = OtherKey(virtualKey); entry != nullptr) {
        key = entry->Key;
        if (entry->Keypad)
            modifiers |= Qt::KeypadModifier;
    }
    return QKeyCombination(modifiers, key);
}

// Meta is not carried into the code. Keypad is not a stored bit; it only decides which virtual key
// the key gets.
uint16_t HotKeyFromQt(QKeyCombination combination) {
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    Qt::Key key = combination.key();
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    // Shifted symbols are folded back to their key only off the keypad, since keypad * and + are
    // keys of their own. For example, Shift+! (Qt::Key_Exclam) becomes Key_1 and gives 0x31 |
    // 0x2000 = 0x2031.
    if (!keypad)
        for (const auto& [shifted, plain] : kShiftedKeys)
            if (key == shifted)
                key = plain;
    const uint8_t virtualKey = VirtualKeyOf(key, keypad);
    if (virtualKey == 0)
        return 0;
    uint16_t code = virtualKey;
    if (modifiers.testFlag(Qt::ShiftModifier))
        code |= kMvHotKeyShift;
    if (modifiers.testFlag(Qt::ControlModifier))
        code |= kMvHotKeyCtrl;
    if (modifiers.testFlag(Qt::AltModifier))
        code |= kMvHotKeyAlt;
    return code;
}

// Code 0 has virtual key 0, which no branch of HotKeyToQt knows, so it yields Key_unknown and an
// empty string. NativeText gives the platform's own spelling of the combination.
std::string HotKeyText(uint16_t code) {
    const QKeyCombination combination = HotKeyToQt(code);
    if (combination.key() == Qt::Key_unknown)
        return {};
    return QKeySequence(combination).toString(QKeySequence::NativeText).toStdString();
}

TMvHotKey::TMvHotKey(QObject* parent) : QObject(parent) {}

// Grabs are released first. The filter is removed only if it was installed and the application
// object still exists to remove it from.
TMvHotKey::~TMvHotKey() {
    Unregister();
    if (FFiltering && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool TMvHotKey::Register(uint16_t code) {
    Unregister();
    // Stored before any check, so Code() reports the request even when the grab fails.
    FCode = code;
    xcb_connection_t* connection = X11Connection();
    const uint32_t keysym = VirtualKeyToKeysym(static_cast<uint8_t>(code & 0xFF));
    if (connection == nullptr || keysym == 0)
        return false;
    std::unique_ptr<xcb_key_symbols_t, TKeySymbolsFree> symbols(xcb_key_symbols_alloc(connection));
    if (!symbols)
        return false;
    const std::vector<xcb_keycode_t> keyCodes = KeyCodesOf(symbols.get(), keysym);
    // The masks are set before grabbing because nativeEventFilter compares each press against
    // them.
    FModifierMask = XModifiers(code);
    const uint16_t numLock = NumLockMask(connection, symbols.get());
    // Lock bits are stripped from every incoming press. For example, Ctrl+Alt with Num Lock on
    // arrives as 0x1C, and 0x1C & ~(0x02 | 0x10) = 0x0C.
    FIgnoredMask = static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numLock);
    // The key must work whatever Caps Lock and Num Lock say, so each of their states is grabbed.
    const std::array<uint16_t, 4> lockStates = {0, XCB_MOD_MASK_LOCK, numLock,
                                                static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numLock)};
    struct TPending {
        TGrab Grab;
        xcb_void_cookie_t Cookie;
    };
    std::vector<TPending> pending;
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem > 0;
         xcb_screen_next(&screens))
        for (const xcb_keycode_t keyCode : keyCodes)
            for (size_t i = 0; i < lockStates.size(); ++i) {
                if (i > 0 && lockStates[i] == lockStates[i - 1])
                    continue; // no Num Lock modifier: the states repeat
                const auto modifiers = static_cast<uint16_t>(FModifierMask | lockStates[i]);
                const TGrab grab{screens.data->root, keyCode, modifiers};
                // All requests are sent before any reply is checked, so their round trips overlap
                // rather than waiting one by one.
                pending.push_back(
                    {grab, xcb_grab_key_checked(connection, 0, grab.Root, grab.Modifiers, grab.KeyCode,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)});
            }
    // With no keycodes or no screens nothing was requested, and that counts as failure.
    bool taken = pending.empty();
    for (const TPending& request : pending) {
        std::unique_ptr<xcb_generic_error_t, TMallocFree> error(
            xcb_request_check(connection, request.Cookie));
        // Grabs that did succeed are still recorded in FGrabs, so the Unregister below can release
        // them after any single failure.
        if (error)
            taken = true; // another program holds the key
        else
            FGrabs.push_back(request.Grab);
    }
    if (taken) {
        Unregister();
        return false;
    }
    // The filter is installed once and left in place. While FGrabs is empty it passes every event
    // through untouched.
    if (!FFiltering) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        FFiltering = true;
    }
    return true;
}

// FCode is kept, so Code() still reports the last request after this call.
void TMvHotKey::Unregister() {
    if (FGrabs.empty())
        return;
    xcb_connection_t* connection = X11Connection();
    if (connection != nullptr) {
        for (const TGrab& grab : FGrabs)
            xcb_ungrab_key(connection, grab.KeyCode, grab.Root, grab.Modifiers);
        // The ungrabs are unchecked requests; flushing sends them now rather than leaving them in
        // the output buffer.
        xcb_flush(connection);
    }
    // Cleared even without a connection, so Grabbed() turns false in every case.
    FGrabs.clear();
}

bool TMvHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (FGrabs.empty() || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The high bit of response_type only marks an event delivered by SendEvent, so it is masked
    // off before comparing the type.
    if ((event->response_type & 0x7F) != XCB_KEY_PRESS)
        return false;
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
    // Only the low 8 bits hold keyboard modifiers; button state lies above them. The result must
    // equal the grabbed mask exactly, so pressing an extra modifier such as Shift does not trigger
    // the key.
    const auto state = static_cast<uint16_t>(press->state & 0xFF & ~FIgnoredMask);
    if (state != FModifierMask)
        return false;
    // Key code and root together identify one of this object's grabs, since X reports a grabbed
    // press on the grab window (the root).
    const bool ours = std::any_of(FGrabs.begin(), FGrabs.end(), [press](const TGrab& grab) {
        return grab.KeyCode == press->detail && grab.Root == press->event;
    });
    if (!ours)
        return false;
    emit Activated();
    // Returning true consumes the press so Qt does not deliver it anywhere else.
    return true;
}

} // namespace mv
