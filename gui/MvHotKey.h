// The window's global hot key. The stored code is 16 bits: the low byte a virtual key code as the
// settings file has always kept it, $2000 Shift, $4000 Ctrl, $8000 Alt. On X11 the key is grabbed on
// the root window, so it works whichever program has the focus; elsewhere (Wayland, no display)
// there is no such thing and the key does nothing.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QKeyCombination>
#include <QObject>

#include <cstdint>
#include <string>
#include <vector>

namespace mv {

inline constexpr uint16_t kMvHotKeyShift = 0x2000;
inline constexpr uint16_t kMvHotKeyCtrl = 0x4000;
inline constexpr uint16_t kMvHotKeyAlt = 0x8000;
inline constexpr uint16_t kMvHotKeyModifiers = kMvHotKeyShift | kMvHotKeyCtrl | kMvHotKeyAlt;
inline constexpr uint16_t kMvDefaultHotKey = 0xC043; // Ctrl+Alt+C

// The X keysym of a virtual key code, 0 for a key this program does not know.
uint32_t VirtualKeyToKeysym(uint8_t virtualKey);
// The Qt key and modifiers of a code; Qt::Key_unknown when the key is not known.
QKeyCombination HotKeyToQt(uint16_t code);
// The code of a Qt key with modifiers (Shift, Ctrl, Alt; a keypad key keeps its own code);
// 0 when the key has no virtual key code here.
uint16_t HotKeyFromQt(QKeyCombination key);
// "Ctrl+Alt+C"; empty for 0 or an unknown key.
std::string HotKeyText(uint16_t code);

class TMvHotKey : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TMvHotKey(QObject* parent = nullptr);
    ~TMvHotKey() override; // releases the key

    // Releases the previous key, then grabs code. False when there is nothing to grab (0, an
    // unknown key, not X11) or another program holds the key; the key then simply does nothing.
    bool Register(uint16_t code);
    void Unregister();
    // The code last asked for, whether or not it could be grabbed.
    uint16_t Code() const { return FCode; }
    bool Grabbed() const { return !FGrabs.empty(); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    void Activated();

private:
    struct TGrab {
        uint32_t Root;
        uint8_t KeyCode;
        uint16_t Modifiers;
    };
    uint16_t FCode = 0;
    uint16_t FModifierMask = 0; // the X modifiers of FCode
    uint16_t FIgnoredMask = 0;  // Caps Lock and Num Lock
    std::vector<TGrab> FGrabs;
    bool FFiltering = false;
};

} // namespace mv
