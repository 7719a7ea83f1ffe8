// A field that takes one key combination for the global hot key. A key pressed without a modifier,
// or with Shift alone, gets Ctrl+Alt instead: such a key would steal ordinary typing everywhere.
// Backspace or Delete alone clears the field; Tab, Enter, Escape and F1 keep their dialog meaning.
#pragma once

#include <QLineEdit>

#include <cstdint>

namespace mv {

class TMvHotKeyEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TMvHotKeyEdit(QWidget* parent = nullptr);

    // The code as the settings keep it (see MvHotKey.h); 0 for none.
    uint16_t Code() const { return FCode; }
    void SetCode(uint16_t code);

signals:
    void CodeChanged(uint16_t code);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void ShowCode();
    uint16_t FCode = 0;
};

// The code the field stores for a key pressed with modifiers; 0 when the key is not one it takes.
uint16_t HotKeyOfKeyPress(int key, Qt::KeyboardModifiers modifiers);

} // namespace mv
