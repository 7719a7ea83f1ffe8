/*
 * A line edit that captures one key combination as a stored hot key code instead of editing text.
 * Keys meant for the dialog are ignored here at ShortcutOverride and again at key press, so the
 * dialog handles them. Every other press is taken by the field. Modifier keys show a partial
 * "Ctrl+Alt+" prompt until a real key arrives or they are released. HotKeyOfKeyPress turns the key
 * into a code, and SetCode stores it, redraws it and signals a change only when the value differs.
 */
#include "gui/MvHotKeyEdit.h"

#include "gui/MvHotKey.h"
#include "gui/MvVisual.h"

#include <QKeyEvent>

namespace mv {

namespace {

bool IsModifierKey(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
           key == Qt::Key_AltGr;
}

const Qt::KeyboardModifiers kTakenModifiers = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;

// Keys that keep their meaning in a dialog when pressed alone or with Shift.
bool BelongsToDialog(const QKeyEvent& event) {
    if ((event.modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0)
        return false;
    switch (event.key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_F1:
        return true;
    default:
        return false;
    }
}

bool ClearsField(const QKeyEvent& event) {
    return (event.modifiers() & kTakenModifiers) == 0 &&
           (event.key() == Qt::Key_Backspace || event.key() == Qt::Key_Delete);
}

} // namespace

// Meta and other modifiers are masked off before conversion. Keypad is kept so keypad keys get
// their own codes.
uint16_t HotKeyOfKeyPress(int key, Qt::KeyboardModifiers modifiers) {
    const uint16_t code = HotKeyFromQt(
        QKeyCombination(modifiers & (kTakenModifiers | Qt::KeypadModifier), static_cast<Qt::Key>(key)));
    if (code == 0)
        return 0;
    const uint16_t held = code & kMvHotKeyModifiers;
    // For example, F5 or Shift+F5 both become 0x74 | 0x4000 | 0x8000 = 0xC074; Shift is dropped
    // rather than kept alongside Ctrl+Alt.
    if (held == 0 || held == kMvHotKeyShift)
        return static_cast<uint16_t>((code & 0xFF) | kMvHotKeyCtrl | kMvHotKeyAlt);
    return code;
}

TMvHotKeyEdit::TMvHotKeyEdit(QWidget* parent) : QLineEdit(parent) {
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    ShowCode();
}

void TMvHotKeyEdit::SetCode(uint16_t code) {
    const bool changed = code != FCode;
    FCode = code;
    ShowCode();
    if (changed)
        emit CodeChanged(code);
}

void TMvHotKeyEdit::ShowCode() {
    const std::string text = HotKeyText(FCode);
    // "Нет" is shown when the code has no text: 0, or a low byte this program does not know.
    setText(text.empty() ? QStringLiteral("Нет") : ToQ(text));
}

bool TMvHotKeyEdit::event(QEvent* event) {
    // Combinations typed here are the value, not shortcuts or access keys of the dialog.
    if (event->type() == QEvent::ShortcutOverride && !BelongsToDialog(*static_cast<QKeyEvent*>(event))) {
        // Accepting the override makes Qt deliver the combination to keyPressEvent instead of
        // firing a dialog shortcut with the same keys.
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

void TMvHotKeyEdit::keyPressEvent(QKeyEvent* event) {
    if (BelongsToDialog(*event)) {
        // Ignoring passes the key on to the parent, so Tab moves focus and Enter and Escape close
        // the dialog.
        event->ignore();
        return;
    }
    event->accept();
    if (ClearsField(*event)) {
        SetCode(0);
        return;
    }
    if (IsModifierKey(event->key())) {
        // Show what is held so far, as "Ctrl+Alt+".
        QString held;
        if (event->modifiers() & Qt::ControlModifier)
            held += QStringLiteral("Ctrl+");
        if (event->modifiers() & Qt::AltModifier)
            held += QStringLiteral("Alt+");
        if (event->modifiers() & Qt::ShiftModifier)
            held += QStringLiteral("Shift+");
        setText(held);
        return;
    }
    const uint16_t code = HotKeyOfKeyPress(event->key(), event->modifiers());
    // An unknown key changes nothing and only redraws the stored code over any "Ctrl+" prompt.
    if (code != 0)
        SetCode(code);
    else
        ShowCode();
}

void TMvHotKeyEdit::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    // Once the last of Shift, Ctrl and Alt is released without a real key, the prompt gives way to
    // the stored code again.
    if (IsModifierKey(event->key()) && (event->modifiers() & kTakenModifiers) == 0)
        ShowCode();
}

} // namespace mv
