#include "OrvelMenuBar/EncryptDriveView/PasteBlockedTextField.hpp"

#include <QEvent>
#include <QKeyCombination>
#include <QKeyEvent>
#include <QKeySequence>
#include <QList>

namespace orvel::orvel_menu_bar {

namespace {

// The one-key bindings of paste: the platform's, plus the keys every
// desktop here pastes with, so that no platform theme leaves one out.
QList<QKeyCombination> pasteKeys() {
    QList<QKeyCombination> keys{QKeyCombination(Qt::ControlModifier, Qt::Key_V),
                                QKeyCombination(Qt::ShiftModifier, Qt::Key_Insert),
                                QKeyCombination(Qt::NoModifier, Qt::Key_Paste)};
    for (const QKeySequence& binding : QKeySequence::keyBindings(QKeySequence::Paste)) {
        if (binding.count() != 1) continue;
        if (!keys.contains(binding[0])) keys << binding[0];
    }
    return keys;
}

}  // namespace

PasteBlockedTextField::PasteBlockedTextField(QWidget* parent) : QLineEdit(parent) {}

PasteBlockedTextField::PasteBlockedTextField(const QString& text, QWidget* parent) : QLineEdit(text, parent) {}

bool PasteBlockedTextField::isPasteKey(const QKeyEvent& event) {
    const Qt::KeyboardModifiers held = event.modifiers() & ~Qt::KeypadModifier;
    for (const QKeyCombination& key : pasteKeys()) {
        const Qt::KeyboardModifiers needed = key.keyboardModifiers();
        if (event.key() == key.key() && (held & needed) == needed) return true;
    }
    return false;
}

bool PasteBlockedTextField::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && isPasteKey(*static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

void PasteBlockedTextField::keyPressEvent(QKeyEvent* event) {
    if (isPasteKey(*event)) {
        // Handled: nothing is pasted, and the key goes no further.
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

}  // namespace orvel::orvel_menu_bar
