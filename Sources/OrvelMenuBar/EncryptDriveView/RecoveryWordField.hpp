#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace orvel::orvel_menu_bar {

class PasteBlockedTextField;

// The entry of one word of a recovery phrase that the user re-types to
// confirm it: a PasteBlockedTextField over a two-way binding of the word
// typed so far, labelled "Word <n>" by the encrypt-drive view. The word must
// be typed: paste keys are swallowed by the field, and any single edit that
// would add more than one character at once (a paste from the context menu
// or the middle button, a drop, an input method committing several) is
// undone. Characters are counted as user-perceived characters (extended
// grapheme clusters). Deleting any number of characters, and replacing a
// selection by one, are kept.
//
// Used as the bridge of a view value: make the coordinator, make the field
// (which owns a coordinator of its own), and update the field whenever the
// view is drawn again. Main thread only.
class RecoveryWordField {
public:
    // The word as its owner holds it: `get` reads it, `set` stores an edit.
    struct Binding {
        std::function<std::string()> get;
        std::function<void(const std::string&)> set;
    };

    // The field's delegate: applies the one-character rule to every edit the
    // user makes (not to texts the program sets).
    class Coordinator final : public QObject {
    public:
        explicit Coordinator(Binding text, QObject* parent = nullptr);

        // The edit just made in `control`: when it adds more than one
        // character to the binding's word, the control gets the word back and
        // the binding is left alone; otherwise the binding stores the new
        // text. Anything but a text field changes nothing.
        void controlTextDidChange(QObject* control) const;

        const Binding text;
    };

    RecoveryWordField(Binding text, std::string label);

    // A coordinator over this field's binding.
    std::unique_ptr<Coordinator> makeCoordinator() const;

    // A new field showing the binding's word, with its own coordinator
    // (owned by the field) as delegate, `label` as placeholder and spoken
    // name, in the regular fixed-pitch body font.
    PasteBlockedTextField* makeView(QWidget* parent = nullptr) const;

    // Gives the field the binding's word, only when it shows another text.
    void updateView(PasteBlockedTextField& field) const;

    const Binding text;
    const std::string label;
};

}  // namespace orvel::orvel_menu_bar
