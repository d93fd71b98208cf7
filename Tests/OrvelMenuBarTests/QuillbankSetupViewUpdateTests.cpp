// The setup window's update check: what it publishes, the Version row, the
// Update button and the prompt.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"

namespace quillbank_setup_view_update_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::QuillbankAvailableUpdate;
using orvel::orvel_menu_bar::QuillbankSetupView;
using orvel::test_support::SetupWindowFixture;

// Runs a real setup view against a fixture that answers the update request, then reads the outcome
// from three places: the view's public fields, its child widgets and the addresses the fake
// desktop was asked to open. Tests choose the reply with nextUpdate and updateError, or write the
// view's fields directly and call fieldsChanged() so the widgets follow. A check only starts when
// asked for; settle() lets it finish, so assertions before settle() see the running state and
// those after it see the result.
const QuillbankAvailableUpdate update13{"1.3", "9", "https://drive.example.com/downloads/Quillbank-1.3.dmg",
                                        std::string("ab12"), {"Faster sync"}};
// Differs from update13 in each field, with the optional one absent and the list empty, so neither
// can pass for the other in a comparison.
const QuillbankAvailableUpdate update14{"1.4", "11", "https://drive.example.com/downloads/Quillbank-1.4.dmg",
                                        std::nullopt, {}};

class SetupWindowUpdate : public ::testing::Test {
protected:
    // GoogleTest constructs the fixture object first, so f and view already exist when this reset
    // runs; TearDown likewise runs before they are destroyed.
    void SetUp() override { OrvelMenuBarApp::reset(); }
    void TearDown() override { OrvelMenuBarApp::reset(); }

    QPushButton* updateButton() { return view->findChild<QPushButton*>(QStringLiteral("update")); }
    // Null when no prompt exists. Look it up again after a dismissal rather than keeping the
    // pointer, because the box is deleted later through the event loop.
    QMessageBox* prompt() { return view->findChild<QMessageBox*>(QStringLiteral("update-prompt")); }
    QPushButton* promptButton(const char* title) {
        for (QAbstractButton* b : prompt()->buttons()) {
            if (b->text() == QString::fromLatin1(title)) return static_cast<QPushButton*>(b);
        }
        ADD_FAILURE() << "no button " << title;
        return nullptr;
    }

    SetupWindowFixture f;
    // Built from f, so it must stay declared after it: members are initialized in declaration
    // order and destroyed in reverse, which lets the view go before the fixture it came from.
    std::unique_ptr<QuillbankSetupView> view = f.makeView();
};

// A successful check publishes its answer (none clears an earlier finding)
// and sets the prompt only when asked and found; a failed check keeps both.
TEST_F(SetupWindowUpdate, CheckPublishesItsAnswer) {
    // before and promptBefore seed the view, throws and answer shape the reply, and available and
    // promptAfter are the expected fields once the check has ended.
    struct Case {
        const char* name;
        std::optional<QuillbankAvailableUpdate> before;
        std::optional<QuillbankAvailableUpdate> promptBefore;
        bool throws;
        std::optional<QuillbankAvailableUpdate> answer;
        bool showPrompt;
        std::optional<QuillbankAvailableUpdate> available;
        std::optional<QuillbankAvailableUpdate> promptAfter;
    };
    // In "error keeps both" the answer is also none, so treating a failure as "nothing newer"
    // would clear update13 and fail the row. In "nothing newer leaves the prompt" the two fields
    // part: the known update goes, the prompt stays.
    const Case cases[] = {
        {"found, prompt asked", std::nullopt, std::nullopt, false, update13, true, update13, update13},
        {"found, no prompt asked", std::nullopt, std::nullopt, false, update13, false, update13, std::nullopt},
        {"nothing newer clears", update13, std::nullopt, false, std::nullopt, true, std::nullopt, std::nullopt},
        {"nothing newer leaves the prompt", update13, update13, false, std::nullopt, true, std::nullopt, update13},
        {"newer replaces", update13, std::nullopt, false, update14, true, update14, update14},
        {"error keeps both", update13, update13, true, std::nullopt, true, update13, update13},
        {"error keeps none", std::nullopt, std::nullopt, true, std::nullopt, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view->availableUpdate = c.before;
        view->updatePrompt = c.promptBefore;
        f.updateError = c.throws;
        f.nextUpdate = c.answer;
        bool done = false;
        view->checkForUpdate(c.showPrompt, [&] { done = true; });
        // The flag is already set when the call returns, before any queued work has run; that is
        // what lets a second request be refused.
        EXPECT_TRUE(view->isCheckingForUpdate);
        f.settle();
        EXPECT_TRUE(done);
        EXPECT_FALSE(view->isCheckingForUpdate);
        EXPECT_EQ(view->availableUpdate, c.available);
        EXPECT_EQ(view->updatePrompt, c.promptAfter);
        // All rows share one view, so a prompt left by this row is closed here before the next row
        // seeds its own state.
        view->updatePrompt.reset();
        view->fieldsChanged();
        f.settle();
    }
}

// Whatever the request throws stays inside the background task: the check
// ends as a failed one, keeping what was known, and the window checks again.
TEST_F(SetupWindowUpdate, AnythingTheRequestThrowsEndsTheCheck) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    // Three unrelated kinds: a handler for std::runtime_error would miss bad_alloc, and one for
    // std::exception would still miss the thrown int, which only a catch-all stops.
    const Case cases[] = {
        {"standard error", [] { throw std::runtime_error("The request timed out."); }},
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"not a standard exception", [] { throw 42; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupWindowFixture g;
        auto env = g.environment();
        bool failing = true;
        // failing is captured by reference, so flipping it below changes what this same function
        // does on the next check.
        env.fetchAvailableUpdate = [&](const std::optional<std::string>&) -> std::optional<QuillbankAvailableUpdate> {
            if (failing) c.fail();
            return update14;
        };
        auto v = g.makeView(env);
        v->availableUpdate = update13;
        bool done = false;
        v->checkForUpdate(false, [&] { done = true; });
        g.settle();
        EXPECT_TRUE(done);
        EXPECT_FALSE(v->isCheckingForUpdate);
        EXPECT_EQ(v->availableUpdate, update13);

        failing = false;
        // Would be dropped if the failed check had left isCheckingForUpdate set, so the new answer
        // also proves the flag was cleared. The completion callback may be omitted.
        v->checkForUpdate(false);
        g.settle();
        EXPECT_EQ(v->availableUpdate, update14) << "a later check runs normally";
    }
}

// A check asked for while one runs is dropped, not queued; the Update
// button is disabled meanwhile and the Version row reads "Checking".
TEST_F(SetupWindowUpdate, SecondCheckWhileRunningIsDropped) {
    f.nextUpdate = update13;
    view->checkForUpdate(true);
    bool secondDone = false;
    view->checkForUpdate(true, [&] { secondDone = true; });
    EXPECT_TRUE(secondDone) << "the dropped check ends at once";
    // Runs only the main queue, so the widgets catch up with the running check while its answer is
    // still outstanding; settle() here would end it.
    f.store.main->runAll();
    EXPECT_FALSE(updateButton()->isEnabled());
    EXPECT_EQ(view->versionText(), "Checking");
    // Qt ignores click() on a disabled button, so this adds no request: one check ran, one was
    // dropped and one click did nothing, giving a count of 1.
    updateButton()->click();
    f.settle();
    EXPECT_EQ(f.updateRequests, 1u);
    EXPECT_TRUE(updateButton()->isEnabled());
    // The first check asked for a prompt and found update13, so one is open and is closed before
    // the test ends.
    view->dismissUpdatePrompt();
    f.settle();
}

// The Version row: the update, "Checking", or the running build.
TEST_F(SetupWindowUpdate, VersionRowTexts) {
    struct Case {
        std::optional<QuillbankAvailableUpdate> available;
        bool checking;
        bool emptyBundle;
        const char* text;
        const char* button;
    };
    // The second row sets both conditions: a known update wins over "Checking", in the row and on
    // the button. The last row shows what a default BundleInfo reads as.
    const Case cases[] = {
        {update13, false, false, "Update 1.3 (9)", "Download Update"},
        {update13, true, false, "Update 1.3 (9)", "Download Update"},
        {std::nullopt, true, false, "Checking", "Update"},
        {std::nullopt, false, false, "1.2 (7)", "Update"},
        {std::nullopt, false, true, "0.0.0 (0)", "Update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto env = f.environment();
        if (c.emptyBundle) env.bundle = orvel::platform::bundle::BundleInfo();
        auto v = f.makeView(env);
        v->availableUpdate = c.available;
        // Set by hand, so no request is running and the text depends on the fields alone.
        v->isCheckingForUpdate = c.checking;
        v->fieldsChanged();
        f.settle();
        EXPECT_EQ(v->versionText(), c.text);
        auto* row = v->findChild<QWidget*>(QStringLiteral("status-version"));
        // The accessible name joins label and value, for example "Version: 1.2 (7)", so a screen
        // reader hears both.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name).toStdString(),
                  std::string("Version: ") + c.text);
        EXPECT_EQ(v->findChild<QPushButton*>(QStringLiteral("update"))->text().toStdString(), c.button);
    }
}

// The Update button checks while no update is known, and opens the known
// update's download otherwise.
TEST_F(SetupWindowUpdate, UpdateButtonChecksOrDownloads) {
    f.nextUpdate = update13;
    updateButton()->click();
    f.settle();
    EXPECT_EQ(f.updateRequests, 1u);
    EXPECT_EQ(view->updatePrompt, update13);
    // Dismissing clears the prompt but keeps availableUpdate, which is why the next click
    // downloads and the request count stays at 1.
    view->dismissUpdatePrompt();
    f.settle();

    updateButton()->click();
    f.settle();
    EXPECT_EQ(f.updateRequests, 1u);
    EXPECT_EQ(f.store.desktop->openedURLs(), std::vector<std::string>{update13.downloadURL});
}

// The prompt: title, message and buttons; Download opens the address, every
// way out clears the prompt, and none touches the known update.
TEST_F(SetupWindowUpdate, PromptButtons) {
    enum class Answer { download, later, escape };
    for (const Answer answer : {Answer::download, Answer::later, Answer::escape}) {
        // A new fixture for each answer, so the list of opened addresses starts empty.
        SetupWindowFixture g;
        auto v = g.makeView();
        g.nextUpdate = update13;
        v->checkForUpdate(true);
        g.settle();
        auto* box = v->findChild<QMessageBox*>(QStringLiteral("update-prompt"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle().toStdString(), "Quillbank update available");
        EXPECT_EQ(box->text().toStdString(),
                  "Version 1.3 (9) is available. Download the new DMG, replace Quillbank in Applications, then open "
                  "it again. If Quillbank asks you to restart your Mac, do that to finish the update.");
        ASSERT_EQ(box->buttons().size(), 2);
        QAbstractButton* download = nullptr;
        QAbstractButton* later = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == QStringLiteral("Download Update")) download = b;
            if (b->text() == QStringLiteral("Later")) later = b;
        }
        // Fatal on failure, because both pointers are dereferenced below.
        ASSERT_TRUE(download && later);
        EXPECT_EQ(box->buttonRole(later), QMessageBox::RejectRole);
        switch (answer) {
            case Answer::download:
                download->click();
                break;
            case Answer::later:
                later->click();
                break;
            case Answer::escape:
                // Calls the dialog's own reject() in place of a key press, so neither button is
                // clicked.
                box->reject();
                break;
        }
        g.settle();
        EXPECT_FALSE(v->updatePrompt);
        EXPECT_EQ(v->availableUpdate, update13);
        EXPECT_EQ(g.store.desktop->openedURLs(),
                  answer == Answer::download ? std::vector<std::string>{update13.downloadURL}
                                             : std::vector<std::string>{});
        // Objects passed to deleteLater() survive until this event is delivered; without it
        // findChild could still return the closed box. The box pointer must not be used
        // afterwards.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(v->findChild<QMessageBox*>(QStringLiteral("update-prompt")), nullptr);
    }
}

// Clearing the prompt from the field closes the open prompt.
TEST_F(SetupWindowUpdate, ClearingThePromptClosesIt) {
    f.nextUpdate = update13;
    view->checkForUpdate(true);
    f.settle();
    ASSERT_NE(prompt(), nullptr);
    EXPECT_TRUE(prompt()->isVisible());
    view->dismissUpdatePrompt();
    f.settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(prompt(), nullptr);
    // Closing from the field presses no button, so it must not count as Download.
    EXPECT_TRUE(f.store.desktop->openedURLs().empty());
}

// A screenshot of the window with an update known.
TEST_F(SetupWindowUpdate, ScreenshotWithUpdate) {
    f.signIn();
    // Makes the view take up the sign-in just made in the fixture before it is drawn.
    view->readSignInState();
    view->availableUpdate = update13;
    view->fieldsChanged();
    f.settle();
    const auto path = orvel::test_support::saveWidgetScreenshot(*view, "setup-update-available");
    // file_size throws when the file does not exist, so a screenshot that was not written fails
    // the test just as an empty one does.
    EXPECT_GT(std::filesystem::file_size(path), 0u);
}

}  // namespace quillbank_setup_view_update_tests
