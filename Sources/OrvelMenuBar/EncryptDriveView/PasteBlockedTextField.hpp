#pragma once

#include <QLineEdit>
#include <QString>

class QEvent;
class QKeyEvent;

namespace orvel::orvel_menu_bar {

// A one-line text field that takes no paste from the keyboard: every paste
// key (the platform's paste bindings, and always Ctrl+V, Shift+Insert and
// the Paste key) is swallowed, whatever further modifiers are held with it.
// Pastes by other routes (the context menu, the middle button, a drop) are
// left to the field's owner, which undoes them by the one-character rule
// (RecoveryWordField). No state of its own.
class PasteBlockedTextField : public QLineEdit {
public:
    explicit PasteBlockedTextField(QWidget* parent = nullptr);
    explicit PasteBlockedTextField(const QString& text, QWidget* parent = nullptr);

    // Whether the key of `event` is a paste key: its key and at least the
    // modifiers of one of the paste bindings (the keypad flag not counted).
    static bool isPasteKey(const QKeyEvent& event);

protected:
    // Claims the paste keys before the window's shortcuts see them, so that
    // they reach keyPressEvent and end there.
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace orvel::orvel_menu_bar
