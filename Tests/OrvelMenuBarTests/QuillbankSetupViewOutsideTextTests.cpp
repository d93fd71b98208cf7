// Texts the setup window shows from outside the application (the update
// manifest, the worker's errors, the trusted services hook, the launch
// notice) appear exactly as written: never markup, never a link.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>

#include <functional>
#include <optional>
#include <string>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"

namespace quillbank_setup_view_outside_text_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::QuillbankAvailableUpdate;
using orvel::orvel_menu_bar::QuillbankSetupView;
using orvel::test_support::SetupWindowFixture;
namespace sm = orvel::sync_model;

// Each would draw differently (or offer a link) if taken as markup.
const char* const hostileTexts[] = {
    "<a href=\"file:///usr/bin/xterm\">1.3</a>",
    "<b>bold</b> &amp; <i>tags</i>",
    "<img src=\"file:///etc/passwd\">",
    "https://evil.example.com/<a href=x>x</a>",
};

// Asserts that `label` shows `expected` as it is, with no way to follow a link.
void expectPlain(const QLabel* label, const std::string& expected) {
    // A fatal assertion inside a helper leaves only the helper, so a missing label ends this check
    // while the calling test goes on to its next text.
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), expected);
    // The text comparison cannot settle this, because QLabel::text() returns the source string in
    // each format. A label left at Qt::AutoText would still read "<b>bold</b>" here and yet draw
    // it bold, so the format must be exactly PlainText.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->openExternalLinks());
    // Single bits are tested rather than the whole set of flags, so a label may still let its text
    // be selected.
    EXPECT_FALSE(label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    EXPECT_FALSE(label->textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
}

// The label of the named part that shows `expected`, if any.
const QLabel* labelShowing(QWidget& view, const char* part, const std::string& expected) {
    auto* widget = view.findChild<QWidget*>(QString::fromLatin1(part));
    if (!widget) {
        // ASSERT_NE needs a function returning void, so the failure is recorded by hand. The null
        // that follows is caught by expectPlain.
        ADD_FAILURE() << "no part " << part;
        return nullptr;
    }
    // The search goes through nested children and returns the first exact match. Visibility is not
    // checked, so a hidden label counts too.
    for (const QLabel* label : widget->findChildren<QLabel*>()) {
        if (label->text().toStdString() == expected) return label;
    }
    ADD_FAILURE() << part << " shows no label reading " << expected;
    return nullptr;
}

// The hooks and the launch notice are static in OrvelMenuBarApp and would outlive a test, so they
// are reset on both sides. There is no shared window fixture here: each text gets its own inside
// the loops.
class SetupWindowOutsideText : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt widgets can only be built once an application object exists, so this comes before
        // anything a test makes.
        orvel::test_support::offscreenApplication();
        OrvelMenuBarApp::reset();
    }
    void TearDown() override { OrvelMenuBarApp::reset(); }
};

// Each of the six cases runs with each of the four texts, in a fresh window. `place` plants the
// text and returns the full line expected, fixed words included, which is then used both to find
// the label and to check it.
TEST_F(SetupWindowOutsideText, LabelsShowOutsideTextsAsWritten) {
    struct Case {
        const char* name;
        const char* part;
        // Puts the hostile text where the window reads it; answers what the
        // label must read.
        std::function<std::string(SetupWindowFixture&, QuillbankSetupView&, const std::string&)> place;
    };
    const Case cases[] = {
        {"manifest version", "status-version",
         [](SetupWindowFixture&, QuillbankSetupView& view, const std::string& text) {
             // With "<b>bold</b> &amp; <i>tags</i>" as version the row must read "Update
             // <b>bold</b> &amp; <i>tags</i> (9)", tags and entity intact. The next case plants
             // the text in the build instead.
             view.availableUpdate = QuillbankAvailableUpdate{text, "9", "https://d.example.com/q.dmg", {}, {}};
             return "Update " + text + " (9)";
         }},
        {"manifest build", "status-version",
         [](SetupWindowFixture&, QuillbankSetupView& view, const std::string& text) {
             view.availableUpdate = QuillbankAvailableUpdate{"1.3", text, "https://d.example.com/q.dmg", {}, {}};
             return "Update 1.3 (" + text + ")";
         }},
        {"worker error", "notice-line",
         [](SetupWindowFixture& g, QuillbankSetupView& view, const std::string& text) {
             g.signIn();
             // The view was made before the sign-in, so it has to read the state again before the
             // error is set.
             view.readSignInState();
             g.store.store->lastError.set(text);
             return text;
         }},
        {"trusted services failure", "trusted-row",
         [](SetupWindowFixture&, QuillbankSetupView& view, const std::string& text) {
             view.trustedServiceState = sm::TrustedServiceHostState::failed(text);
             return "Registration failed: " + text;
         }},
        // A host carries no markup tags, but an entity reference is a host
        // name's characters: shown as written it reads "&amp;", not "&".
        {"coordinator host", "header",
         [](SetupWindowFixture& g, QuillbankSetupView& view, const std::string&) {
             // The planted text is ignored here, since the host itself carries the entity. The
             // expected line holds the host without its scheme.
             g.signIn("https://a&amp;b.example.com");
             view.readSignInState();
             return std::string("Connected to a&amp;b.example.com");
         }},
        {"launch notice", "migration-notice",
         [](SetupWindowFixture&, QuillbankSetupView&, const std::string& text) {
             // The notice is set after the window was made, so it has to reach the label through
             // the redraw below.
             OrvelMenuBarApp::launchNotice = text;
             return text;
         }},
    };
    for (const auto& c : cases) {
        for (const char* hostile : hostileTexts) {
            SCOPED_TRACE(std::string(c.name) + ": " + hostile);
            // A launch notice left by the previous round would otherwise already be in place when
            // the next window is made.
            OrvelMenuBarApp::reset();
            SetupWindowFixture g;
            auto view = g.makeView();
            const std::string expected = c.place(g, *view, hostile);
            // Some cases write plain fields of the view, so the redraw is requested here, and
            // settling lets it finish before the labels are read.
            view->fieldsChanged();
            g.settle();
            expectPlain(labelShowing(*view, c.part, expected), expected);
        }
    }
}

TEST_F(SetupWindowOutsideText, UpdatePromptShowsTheManifestVersionAsWritten) {
    for (const char* hostile : hostileTexts) {
        SCOPED_TRACE(hostile);
        SetupWindowFixture g;
        auto view = g.makeView();
        // Version and build both carry the text, so the message must hold it twice, once before
        // and once inside the parentheses.
        g.nextUpdate = QuillbankAvailableUpdate{hostile, hostile, "https://d.example.com/q.dmg", {}, {}};
        view->checkForUpdate(true);
        g.settle();
        auto* box = view->findChild<QMessageBox*>(QStringLiteral("update-prompt"));
        ASSERT_NE(box, nullptr);
        const std::string message =
            sm::QuillbankUpdatePromptCopy::message(std::string(hostile) + " (" + hostile + ")");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text().toStdString(), message);
        // QMessageBox draws its text in an inner label of this name. Checking that label covers
        // the link flags as well as the format.
        expectPlain(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")), message);

        // Replacing the prompt's update keeps it plain.
        view->updatePrompt = QuillbankAvailableUpdate{"2.0", hostile, "https://d.example.com/q.dmg", {}, {}};
        // `box` is still the pointer found above, so the prompt has to be updated in place. A box
        // deleted and remade on redraw would leave the pointer dangling in the checks below.
        view->fieldsChanged();
        g.settle();
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text().toStdString(),
                  sm::QuillbankUpdatePromptCopy::message("2.0 (" + std::string(hostile) + ")"));
        EXPECT_TRUE(g.store.desktop->openedURLs().empty()) << "nothing was opened";
        // The prompt is ended before the view and its fixture go out of scope, so each text starts
        // with no prompt open.
        view->dismissUpdatePrompt();
        g.settle();
    }
}

}  // namespace quillbank_setup_view_outside_text_tests
