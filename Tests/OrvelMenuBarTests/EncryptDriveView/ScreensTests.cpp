// What each step of the panel shows: its screen's elements as assistive
// technology reads them, which controls are enabled, the design's text
// styles, and the Advanced disclosure.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBarTests/EncryptDriveView/EncryptDriveViewTesting.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace encrypt_drive_view_tests {

using orvel::orvel_design::OrvelType;
using orvel::test_support::AccessibleElement;
using R = QAccessible::Role;

// Every step's screen: its elements as assistive technology walks them (texts
// byte for byte, spoken names), which controls are enabled, the text styles,
// and a screenshot of each.
TEST_F(EncryptDriveViewTest, EachStepShowsItsScreenWithItsTextsSpokenNamesAndStyles) {
    // Built from Brand::productName(), so the expected sentence follows the product's name instead
    // of repeating it here.
    const std::string saveIt = "Save a recovery kit. " + sm::Brand::productName() + " does not keep a copy.";
    // Heads the expected list of every row. The spoken name is longer than the visible text, which
    // is checked apart as "Back" at the end of the loop.
    const AccessibleElement back{R::Button, "Back to repo list"};
    struct Case {
        const char* name;
        // Brings a fresh Panel from the intro to the row's step; the checks run right after it, so
        // it has to leave the panel exactly on that step.
        std::function<void(Panel&)> arrange;
        const char* screen;
        std::vector<AccessibleElement> elements;  // of the screen, below the header
        std::vector<std::pair<const char*, bool>> enabled;
    };
    // Lists the key screen in walking order for its two forms. With typing false it gives 12
    // elements; with typing true 16, because the key field and its button replace one label and
    // the opened Advanced content adds three more.
    const auto keyScreen = [&](bool typing) {
        std::vector<AccessibleElement> elements = {
            {R::StaticText, "Recovery key"},
            {R::StaticText, "Keep this key. It will be required for recovery. Recovery isn't available on this Mac yet."},
            {R::StaticText, saveIt},
            {R::StaticText,
             "The words alone are not a recovery kit. Keep the kit with the key. Recovery isn't available on this "
             "Mac yet."},
        };
        if (typing) {
            elements.push_back({R::EditableText, "Recovery key"});
            elements.push_back({R::Button, "Use this recovery key"});
        } else {
            // The label that shows the phrase is expected under this name and not under its words,
            // so the list has the same entry twice: the title first, the phrase here.
            elements.push_back({R::StaticText, "Recovery key"});
        }
        elements.push_back({R::Button, "Copy recovery kit"});
        elements.push_back({R::Button, "Save recovery kit as a PDF"});
        elements.push_back({R::StaticText, "Enter word 1 and word 2."});
        elements.push_back({R::EditableText, "Word 1"});
        elements.push_back({R::EditableText, "Word 2"});
        // A disclosure: a button, open or folded.
        elements.push_back({R::Button, "Advanced"});
        // What Advanced holds is expected in the tree just while it is open, and the row that
        // types its own key is the one that opens it.
        if (typing) {
            elements.push_back({R::Grouping, ""});
            elements.push_back(
                {R::StaticText,
                 "A key you type is sealed with the same protection. It needs a capital letter, a lowercase letter, "
                 "and a space or symbol, and at least 12 characters."});
            elements.push_back({R::Button, "Type my own recovery key"});
        }
        elements.push_back({R::Button, "Continue after confirming the recovery key"});
        return elements;
    };
    const std::vector<Case> cases = {
        {"encrypt-drive-intro",
         [](Panel&) {},
         "intro",
         {{R::StaticText, "Encrypt this Drive"},
          {R::StaticText,
           "Encrypt this Drive \u00b7 end-to-end. The server stores only ciphertext \u2014 no one but your Macs can "
           "read your files."},
          {R::StaticText,
           "A Drive encrypted before this version has no sealed recovery copy. This Mac can\u2019t make a kit for "
           "it, and a recovery key can\u2019t open it."},
          {R::Button, "Turn on encryption for this Drive"}},
         {{"turnOn", true}}},
        {"encrypt-drive-provisioning",
         [](Panel& p) {
             // p.settle() would also let the worker answer, and the panel would leave this step.
             // Running the main queue and Qt's events by hand stops it while the request is still
             // pending.
             p.button("turnOn")->click();
             // The preparation is asked for, not answered.
             p.f.main->runAll();
             QApplication::processEvents();
             p.f.main->runAll();
         },
         "provisioning",
         {},
         {}},
        {"encrypt-drive-recovery-key", [](Panel& p) { p.prepare(); }, "recoveryKey", keyScreen(false),
         {{"copyKit", true}, {"saveKit", true}, {"continue", false}}},
        {"encrypt-drive-recovery-key-custom",
         [](Panel& p) {
             // Advanced is opened first because keyScreen(true) expects its content in the tree.
             // Choosing to type a key leaves the panel without a kit, hence the disabled copy,
             // save and continue of this row.
             p.prepare();
             p.child<QToolButton>("advanced")->click();
             p.button("typeOwn")->click();
             p.settle();
         },
         "recoveryKey", keyScreen(true),
         {{"copyKit", false}, {"saveKit", false}, {"continue", false}, {"useKey", true}}},
        {"encrypt-drive-start-fresh",
         [](Panel& p) {
             // The refusal has to be scripted before the press, since the press is what asks the
             // worker. This particular refusal leads to the start-fresh screen and not to the
             // failed one.
             p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
             p.button("turnOn")->click();
             p.settle();
         },
         "startFresh",
         {{R::StaticText, "Start fresh to encrypt"},
          {R::StaticText,
           "Encrypting starts this Drive fresh \u2014 files currently in it will be cleared (they\u2019re not lost "
           "from other Macs if already synced). Continue?"},
          {R::Button, "Clear this Drive folder and encrypt it"},
          {R::Button, "Cancel"}},
         {{"clearAndEncrypt", true}, {"cancel", true}}},
        {"encrypt-drive-done",
         [](Panel& p) {
             p.prepare();
             p.typeWords();
             p.worker->recovery.scriptProvision({"ok", "scope-1"});
             p.button("continue")->click();
             p.settle();
         },
         "done",
         {{R::StaticText, "Your Drive is encrypted"},
          {R::StaticText,
           "This Mac unlocks automatically via Keychain. The macOS Keychain \u201cAlways Allow\u201d prompt may "
           "appear once."},
          {R::Button, "Done"}},
         {{"doneButton", true}}},
        {"encrypt-drive-failed",
         [](Panel& p) {
             // The worker's answer is a bare code; the row expects a readable sentence on the
             // screen in its place.
             p.worker->recovery.scriptPrepareFailure(
                 std::make_exception_ptr(sm::DaemonProtocolError::daemonError("recovery_passphrase_weak")));
             p.button("turnOn")->click();
             p.settle();
         },
         "failed",
         {{R::StaticText, "Encryption didn\u2019t finish"},
          {R::StaticText, "Choose a longer recovery key. This one is too easy to guess."},
          {R::Button, "Back"}},
         {{"failedBack", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // Fixed word positions keep the table's prompt and labels.
        c.arrange(p);
        QWidget* screen = p.child(c.screen);
        ASSERT_EQ(p.view->shownScreen(), screen);
        for (const char* other : {"intro", "provisioning", "recoveryKey", "startFresh", "done", "failed"}) {
            // Checks both directions at once: the row's screen is visible and the other five are
            // not.
            EXPECT_EQ(p.shows(other), std::string(other) == c.screen) << other;
        }
        // The whole panel: the header's one control, then the screen.
        std::vector<AccessibleElement> expected = {back};
        // The row's own element list is empty and stays unused here; the screen is expected as a
        // single element, without the unnamed group that precedes the other screens.
        if (std::string(c.screen) == "provisioning") {
            // One element combining the indicator and its text.
            expected.push_back({R::StaticText, "Encrypting Drive"});
        } else {
            expected.push_back({R::Grouping, ""});
            expected.insert(expected.end(), c.elements.begin(), c.elements.end());
        }
        // A copy of what the walk found, so the renaming below changes the test's list and leaves
        // the panel's names alone.
        std::vector<AccessibleElement> shown = orvel::test_support::accessibleElements(*p.view);
        if (std::string(c.screen) == "recoveryKey") {
            // The word positions are drawn at random: name them 1 and 2 here.
            const auto& confirmation = p.flow().confirmation().value();
            // Renames what was shown rather than what is expected, so the table can be written
            // with fixed positions. A label for a position that was not drawn keeps its name and
            // fails the comparison.
            for (auto& element : shown) {
                if (element.name == confirmation.prompt()) {
                    element.name = "Enter word 1 and word 2.";
                } else if (element.name == EncryptDriveView::wordLabel(confirmation.firstIndex)) {
                    element.name = "Word 1";
                } else if (element.name == EncryptDriveView::wordLabel(confirmation.secondIndex)) {
                    element.name = "Word 2";
                }
            }
        }
        // Compares order and count as well as names, so an element added to a screen fails here
        // until the table lists it.
        EXPECT_EQ(shown, expected);
        for (const auto& [name, enabled] : c.enabled) EXPECT_EQ(p.button(name)->isEnabled(), enabled) << name;
        EXPECT_EQ(p.button("back")->text().toStdString(), "Back");
        orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
}

// Runs on the key screen, with the worker's phrase shown and Advanced still folded. Fonts are
// compared with the design's as whole values, so a changed size or weight fails as well as a
// changed family.
TEST_F(EncryptDriveViewTest, TextsUseTheDesignsStyles) {
    Panel p;
    p.prepare();
    const auto fontOf = [&](const char* name) { return p.child(name)->font(); };
    // Searched inside keyTitle, so a label of the same name elsewhere in the panel cannot answer
    // for it. The symbol below is found the same way.
    EXPECT_EQ(p.child("keyTitle")->findChild<QLabel*>(QStringLiteral("title"))->font(), OrvelType::headline());
    EXPECT_EQ(fontOf("keepKeyText"), OrvelType::caption());
    EXPECT_EQ(fontOf("saveItText"), OrvelType::caption());
    EXPECT_EQ(fontOf("recoveryKeyText"), OrvelType::monoBody());
    // The field for a typed key is not on screen at this point, but findChild also finds hidden
    // widgets, so its style can be checked without opening it.
    EXPECT_EQ(fontOf("customKey"), OrvelType::monoBody());
    EXPECT_EQ(fontOf("prompt"), OrvelType::body());
    // Compares the family alone, which leaves the word fields free to use another size than the
    // key.
    EXPECT_EQ(fontOf("firstWord").family(), OrvelType::monoBody().family());
    EXPECT_EQ(p.child("keyTitle")->findChild<QLabel*>(QStringLiteral("symbol"))->property("symbol").toString(),
              QStringLiteral("key"));
    EXPECT_EQ(p.text("recoveryKeyText"), workerPhrase);
    EXPECT_TRUE(p.child<QLabel>("recoveryKeyText")->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(p.child<QLineEdit>("customKey")->placeholderText().toStdString(), "Recovery key");
    EXPECT_EQ(p.button("saveKit")->text().toStdString(), "Save recovery kit (PDF)");
    EXPECT_EQ(p.child<QToolButton>("advanced")->text().toStdString(), "Advanced");
    EXPECT_FALSE(p.shows("advancedContent"));
    EXPECT_EQ(p.button("typeOwn")->text().toStdString(), "I\u2019ll type my own");
}

// "Advanced" is a disclosure for assistive technologies: one button, folded
// at first, whose press opens and then folds what it holds.
TEST_F(EncryptDriveViewTest, AdvancedIsADisclosureThatOpensAndFolds) {
    Panel p;
    p.prepare();
    // Qt owns the returned interface, so the test must not delete it. It stays usable while the
    // button lives.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(p.child("advanced"));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), R::Button);
    EXPECT_EQ(element->text(QAccessible::Name).toStdString(), "Advanced");
    // The content must not hang below the button; a child here would make the disclosure more than
    // one element.
    EXPECT_EQ(element->childCount(), 0);
    ASSERT_NE(element->actionInterface(), nullptr);
    // The loop value is the state wanted after the press: the first pass goes from folded to open,
    // the second from open to folded.
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "opened" : "folded again");
        EXPECT_TRUE(element->state().expandable);
        EXPECT_EQ(element->state().expanded, !open);
        // Pressed through the accessibility action and not with click(), so the road an assistive
        // technology takes is the one tested.
        element->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        p.settle();
        EXPECT_EQ(element->state().expanded, open);
        EXPECT_EQ(p.shows("advancedContent"), open);
        EXPECT_EQ(p.shows("typeOwn"), open);
    }
}

}  // namespace encrypt_drive_view_tests
