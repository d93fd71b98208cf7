#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QFont>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/EncryptDriveView/PasteBlockedTextField.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoveryWordField.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace recovery_word_field_tests {

using orvel::orvel_menu_bar::PasteBlockedTextField;
using orvel::orvel_menu_bar::RecoveryWordField;
using orvel::test_support::AccessibleElement;

// The word as the encrypt-drive view holds it, with every text it stored.
struct BoundWord {
    std::string word;
    std::vector<std::string> stored;
    RecoveryWordField::Binding binding() {
        return {[this] { return word; },
                [this](const std::string& text) {
                    word = text;
                    stored.push_back(text);
                }};
    }
};

// One word field in a shown window, focused, over a word already typed.
class RecoveryWordFieldTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }

    PasteBlockedTextField* show(const std::string& typed) {
        bound.word = typed;
        bound.stored.clear();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        field = RecoveryWordField(bound.binding(), "Word 3").makeView();
        layout->addWidget(field);
        window->show();
        window->activateWindow();
        field->setFocus();
        QApplication::processEvents();
        return field;
    }

    BoundWord bound;
    std::unique_ptr<QWidget> window;
    PasteBlockedTextField* field = nullptr;
};

// Every paste key is swallowed, with any further modifiers held: neither
// the field nor the bound word changes, and nothing is typed instead. The
// keys the platform pastes with do paste into a plain field, so the table
// checks real pastes.
TEST_F(RecoveryWordFieldTest, PasteKeysWithAnyFurtherModifiersPasteNothing) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool pastesIntoAPlainField;
    };
    const std::vector<Case> cases{
        {"Ctrl+V", Qt::Key_V, Qt::ControlModifier, true},
        {"Shift+Insert", Qt::Key_Insert, Qt::ShiftModifier, true},
        {"Shift+Insert on the keypad", Qt::Key_Insert, Qt::ShiftModifier | Qt::KeypadModifier, true},
        {"Ctrl+Shift+V", Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, false},
        {"Ctrl+Alt+V", Qt::Key_V, Qt::ControlModifier | Qt::AltModifier, false},
        {"Ctrl+Meta+V", Qt::Key_V, Qt::ControlModifier | Qt::MetaModifier, false},
        {"Ctrl+Shift+Insert", Qt::Key_Insert, Qt::ControlModifier | Qt::ShiftModifier, false},
        {"Shift+Alt+Insert", Qt::Key_Insert, Qt::ShiftModifier | Qt::AltModifier, false},
        {"the Paste key", Qt::Key_Paste, Qt::NoModifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QGuiApplication::clipboard()->setText(QStringLiteral("abandon"));
        if (c.pastesIntoAPlainField) {
            QLineEdit plain(QStringLiteral("ab"));
            QTest::sendKeyEvent(QTest::Click, &plain, c.key, QString(), c.modifiers);
            EXPECT_EQ(plain.text().toStdString(), "ababandon");
        }
        show("ab");
        QTest::sendKeyEvent(QTest::Click, field, c.key, QString(), c.modifiers);
        EXPECT_EQ(field->text().toStdString(), "ab");
        EXPECT_EQ(bound.word, "ab");
        EXPECT_TRUE(bound.stored.empty());
    }
}

// Pastes by the other routes reach the field and are undone by the
// one-character rule when they add more than one character at once; an
// edit that adds one character, however it came, is kept. Characters are
// user-perceived: a letter with a combining accent, or a flag, is one.
TEST_F(RecoveryWordFieldTest, EditsAddingMoreThanOneCharacterAreUndoneWhateverTheirRoute) {
    const auto menuPaste = [](PasteBlockedTextField& target, const QString& text) {
        QGuiApplication::clipboard()->setText(text);
        std::unique_ptr<QMenu> menu(target.createStandardContextMenu());
        QAction* paste = nullptr;
        for (QAction* action : menu->actions())
            if (action->text().startsWith(QStringLiteral("&Paste"))) paste = action;
        ASSERT_NE(paste, nullptr);
        ASSERT_TRUE(paste->isEnabled());
        paste->trigger();
    };
    const auto drop = [](PasteBlockedTextField& target, const QString& text) {
        QMimeData dragged;
        dragged.setText(text);
        const QPoint at(target.width() - 2, target.height() / 2);
        QDragEnterEvent enter(at, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &drop);
        EXPECT_TRUE(drop.isAccepted());
    };
    const auto middleClick = [](PasteBlockedTextField& target, const QString& text) {
        QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
        QTest::mouseClick(&target, Qt::MiddleButton, Qt::NoModifier, QPoint(target.width() - 2, target.height() / 2));
    };
    const auto inputMethod = [](PasteBlockedTextField& target, const QString& text) {
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(&target, &event);
    };
    const auto replaceAll = [](PasteBlockedTextField& target, const QString& text) {
        target.selectAll();
        QTest::keyClicks(&target, text);
    };
    struct Case {
        const char* name;
        std::function<void(PasteBlockedTextField&, const QString&)> edit;
        QString inserted;
        std::string after;  // the field and the word afterwards; "ab" when undone
        bool needsSelection = false;
    };
    const QString decomposed = QString::fromUtf8("e\xCC\x81");  // e + combining acute accent
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    const std::vector<Case> cases{
        {"context menu, a word", menuPaste, QStringLiteral("andon"), "ab"},
        {"context menu, one letter", menuPaste, QStringLiteral("a"), "aba"},
        {"drop, a word", drop, QStringLiteral("andon"), "ab"},
        {"drop, one letter", drop, QStringLiteral("a"), "aba"},
        {"middle button, a word", middleClick, QStringLiteral("andon"), "ab", true},
        {"input method, two letters", inputMethod, QStringLiteral("an"), "ab"},
        {"input method, an accented letter", inputMethod, decomposed, "ab" + decomposed.toStdString()},
        {"input method, a flag", inputMethod, flag, "ab" + flag.toStdString()},
        {"everything replaced by one letter", replaceAll, QStringLiteral("x"), "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsSelection && !QGuiApplication::clipboard()->supportsSelection()) continue;
        show("ab");
        field->end(false);
        const QSignalSpy edits(field, &QLineEdit::textEdited);
        c.edit(*field, c.inserted);
        QApplication::processEvents();
        // The route reached the field as an edit of the user's.
        EXPECT_GE(edits.count(), 1);
        EXPECT_EQ(field->text().toStdString(), c.after);
        EXPECT_EQ(bound.word, c.after);
        // A refused edit stores nothing; a kept one stores its text last.
        if (c.after == "ab") {
            EXPECT_TRUE(bound.stored.empty());
        } else {
            ASSERT_FALSE(bound.stored.empty());
            EXPECT_EQ(bound.stored.back(), c.after);
        }
    }
}

// Typing stores every text on the way; deleting any number of characters,
// clearing, and typing one character over a selection are kept.
TEST_F(RecoveryWordFieldTest, TypingAndDeletingAreStoredAsTheyHappen) {
    show("");
    QTest::keyClicks(field, QStringLiteral("apple"));
    EXPECT_EQ(bound.stored, (std::vector<std::string>{"a", "ap", "app", "appl", "apple"}));

    field->setSelection(1, 2);
    QTest::keyClicks(field, QStringLiteral("x"));
    EXPECT_EQ(bound.word, "axle");

    field->setSelection(0, 3);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(bound.word, "e");

    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    EXPECT_EQ(bound.word, "");
    EXPECT_EQ(bound.stored, (std::vector<std::string>{"a", "ap", "app", "appl", "apple", "axle", "e", ""}));
    EXPECT_EQ(field->text().toStdString(), "");
}

// The label is the placeholder and the spoken name; the word is set in the
// regular fixed-pitch body font; redrawing gives the field the bound word
// only when it shows another text, which is no edit of the user's.
TEST_F(RecoveryWordFieldTest, LabelFontAndRedrawing) {
    show("");
    EXPECT_EQ(field->placeholderText().toStdString(), "Word 3");
    EXPECT_EQ(orvel::test_support::accessibleTree(*field),
              (std::vector<AccessibleElement>{{QAccessible::EditableText, "Word 3"}}));
    EXPECT_EQ(field->font().family(), orvel::orvel_design::OrvelType::monoBody().family());
    EXPECT_EQ(field->font().pointSizeF(), orvel::orvel_design::OrvelType::monoBody().pointSizeF());
    EXPECT_EQ(field->font().weight(), QFont::Normal);
    EXPECT_TRUE(field->font().fixedPitch());

    const RecoveryWordField view(bound.binding(), "Word 3");
    QSignalSpy changes(field, &QLineEdit::textChanged);
    bound.word = "acorn";
    view.updateView(*field);
    view.updateView(*field);
    EXPECT_EQ(field->text().toStdString(), "acorn");
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(bound.stored.empty());

    // The delegate looks at text fields only.
    QObject other;
    view.makeCoordinator()->controlTextDidChange(&other);
    EXPECT_EQ(bound.word, "acorn");
    EXPECT_TRUE(bound.stored.empty());
}

}  // namespace recovery_word_field_tests
