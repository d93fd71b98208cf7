/*
 * Checks that the restore banner shows what the store's restore phase calls for, from its texts
 * and layout to the click on undo. A phase written to the store just queues a redraw on the main
 * executor; publish() writes the phase and runs that queue, and tests that measure the drawn
 * banner call host.relayout() before they read any geometry. Undo goes the other way: the store is
 * in a running phase as soon as the click returns, and the banner empties at the next redraw. The
 * widget tests share a fixture that sets up the offscreen application before their widgets are
 * made, while the table of contents at the top works without a widget.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/RestoreFeedbackBanner.hpp"
#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/WidthHost.hpp"

namespace restore_feedback_banner_tests {

using orvel::orvel_menu_bar::RestoreFeedbackBanner;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

// Serves both as the checkpoint a restore saves and as the label an undo goes back to, so the
// expected titles and sentences are built from it instead of being spelled out again.
constexpr const char* checkpoint = "before-restore @ 2026-12-18T09:30:00Z";

// Sets neither the selection nor the removal flag, so both keep the defaults of RestoreIntent.
sm::RestoreIntent wholeProject(std::string target, std::string label) {
    sm::RestoreIntent intent;
    intent.repoID = "r1";
    intent.targetSnapshotID = std::move(target);
    intent.targetLabel = std::move(label);
    intent.presentCheckpointName = checkpoint;
    return intent;
}

// With an ID and a label the result offers an undo; with std::nullopt for both it has a message
// and no undo. The time label ends up in that message: "9:30 AM" gives "Restored to 9:30 AM."
sm::RestoreSuccess success(std::optional<std::string> checkpointID, std::optional<std::string> checkpointLabel) {
    sm::RestoreSuccess s;
    s.repoID = "r1";
    s.restored = "snap-3";
    s.checkpointID = std::move(checkpointID);
    s.checkpointLabel = std::move(checkpointLabel);
    s.timeLabel = "9:30 AM";
    return s;
}

std::string symbolOf(const RestoreFeedbackBanner& banner) {
    // The symbol's name is read from a dynamic property of the label, since a drawn picture can't
    // be compared by name. If the property is missing, Qt returns an invalid value that converts
    // to an empty string, so the comparison with a real symbol name fails.
    return banner.symbolLabel()->property("symbolName").toString().toStdString();
}

// Hosts the view alone at the dropdown's width, laid out for its content.
using Host = orvel::test_support::WidthHost;

// Gives each test its own store and executors, so no phase or queued redraw carries over from one
// test to the next.
class RestoreFeedbackBannerTest : public ::testing::Test {
protected:
    // Widgets need a QApplication. The fixture's members are built before SetUp runs and the test
    // body after it, so banners have to be made in the body and not as members here.
    void SetUp() override { orvel::test_support::offscreenApplication(); }

    // Publishes the phase and runs the banner's redraw.
    void publish(sm::RestorePhase phase) {
        // The write alone leaves the banner as it was, because the redraw waits on the main
        // executor; without runAll() a test would look at the previous phase. Layout is not part
        // of this, hence the separate host.relayout() in the tests that measure.
        fixture.store->restorePhase.set(std::move(phase));
        fixture.main->runAll();
    }

    // As a member it outlives the locals of the test body, so the store is still there when the
    // host and the banner go.
    StoreFixture fixture;
};

// What the banner shows for each kind of feedback, the undo button only for
// a success whose undo names a checkpoint to go back to.
TEST(RestoreFeedbackBannerContent, FollowsTheFeedbackStyle) {
    const std::string undoTitle = std::string("Undo (back to ") + checkpoint + ")";
    struct Case {
        const char* name;
        std::optional<sm::RestoreFeedback> feedback;
        std::optional<RestoreFeedbackBanner::Content> expected;
    };
    // The success without an undo intent still carries the label "a checkpoint", which shows that
    // a label by itself brings up no button. Where there is a button, its spoken sentence is the
    // title followed by where the files go back to.
    const std::vector<Case> cases{
        {"no feedback", std::nullopt, std::nullopt},
        {"success with undo",
         sm::RestoreFeedback{"Restored.", sm::RestoreFeedback::Success{wholeProject("ckpt-7", checkpoint), checkpoint}},
         RestoreFeedbackBanner::Content{"clock.badge.checkmark", "Restored.", undoTitle,
                                        undoTitle + ". Put files back to " + checkpoint + "."}},
        {"success whose undo has no target",
         sm::RestoreFeedback{"Restored.", sm::RestoreFeedback::Success{wholeProject("", checkpoint), checkpoint}},
         RestoreFeedbackBanner::Content{"clock.badge.checkmark", "Restored.", std::nullopt, std::nullopt}},
        {"success without undo",
         sm::RestoreFeedback{"Restored.", sm::RestoreFeedback::Success{std::nullopt, "a checkpoint"}},
         RestoreFeedbackBanner::Content{"clock.badge.checkmark", "Restored.", std::nullopt, std::nullopt}},
        {"not synced", sm::RestoreFeedback{"Not yet.", sm::RestoreFeedback::NotSynced{}},
         RestoreFeedbackBanner::Content{"arrow.triangle.2.circlepath", "Not yet.", std::nullopt, std::nullopt}},
        {"failure", sm::RestoreFeedback{"It failed.", sm::RestoreFeedback::Failure{}},
         RestoreFeedbackBanner::Content{"exclamationmark.bubble", "It failed.", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // content() is static and works from the feedback alone, so no store, redraw or
        // application is involved.
        EXPECT_EQ(RestoreFeedbackBanner::content(c.feedback), c.expected);
    }
}

// Each phase of the restore flow as drawn, with its screenshot and its
// accessibility elements.
TEST_F(RestoreFeedbackBannerTest, DrawsEachPhaseOfTheStore) {
    // The label has spaces before it and a line break after it, yet the expected title holds the
    // bare checkpoint name: the surrounding white space must be gone by the time the button is
    // drawn.
    const auto undone = success("ckpt-7", std::string("  ") + checkpoint + "\n");
    // Taken from the model, so the case checks that the banner passes the message on unchanged,
    // not how it is worded.
    const auto undoneText = undone.message();
    const std::string undoTitle = std::string("Undo (back to ") + checkpoint + ")";
    const std::string undoSentence = undoTitle + ". Put files back to " + checkpoint + ".";
    const std::string notSyncedText(sm::RestoreCopy::notSynced);
    struct Case {
        const char* name;
        sm::RestorePhase phase;
        std::string symbol;  // empty: the banner draws nothing
        std::string message;
        std::string undo;  // empty: no undo button
        std::vector<AccessibleElement> tree;
    };
    // The trees list what a screen reader finds. Phases without feedback leave the banner's own
    // element alone, so hidden labels and buttons must not appear, and the symbol adds no name of
    // its own.
    const std::vector<Case> cases{
        {"idle", sm::RestorePhase::idle(), "", "", "", {{QAccessible::Client, ""}}},
        {"confirming", sm::RestorePhase::confirming(wholeProject("snap-3", "9:30 AM"), "9:30 AM"), "", "", "",
         {{QAccessible::Client, ""}}},
        {"running", sm::RestorePhase::running(wholeProject("snap-3", "9:30 AM"), "9:30 AM"), "", "", "",
         {{QAccessible::Client, ""}}},
        {"succeeded-with-undo", sm::RestorePhase::succeeded(undone), "clock.badge.checkmark", undoneText, undoTitle,
         {{QAccessible::Client, ""},
          {QAccessible::Client, ""},
          {QAccessible::StaticText, undoneText},
          {QAccessible::Button, undoSentence}}},
        {"succeeded-without-undo", sm::RestorePhase::succeeded(success(std::nullopt, std::nullopt)),
         "clock.badge.checkmark", "Restored to 9:30 AM.", "",
         {{QAccessible::Client, ""}, {QAccessible::Client, ""}, {QAccessible::StaticText, "Restored to 9:30 AM."}}},
        {"not-synced", sm::RestorePhase::notSynced(notSyncedText), "arrow.triangle.2.circlepath", notSyncedText, "",
         {{QAccessible::Client, ""}, {QAccessible::Client, ""}, {QAccessible::StaticText, notSyncedText}}},
        {"failed", sm::RestorePhase::failed("Restore failed. Your files were not changed."), "exclamationmark.bubble",
         "Restore failed. Your files were not changed.", "",
         {{QAccessible::Client, ""},
          {QAccessible::Client, ""},
          {QAccessible::StaticText, "Restore failed. Your files were not changed."}}},
    };
    // One banner goes through all the cases in order, so leftovers show up too: the success
    // without undo comes right after the one with undo and must hide the button again.
    auto* banner = new RestoreFeedbackBanner(fixture.store);
    Host host(banner);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.phase);
        host.relayout();
        EXPECT_EQ(banner->isShowingFeedback(), !c.symbol.empty());
        // isVisibleTo() asks whether the label would show if the banner did, so the answer doesn't
        // depend on the state of the window around it.
        EXPECT_EQ(banner->messageLabel()->isVisibleTo(banner), !c.symbol.empty());
        if (c.symbol.empty()) {
            EXPECT_EQ(banner->height(), 0) << "an empty banner takes no room";
        } else {
            EXPECT_EQ(symbolOf(*banner), c.symbol);
            EXPECT_EQ(banner->messageLabel()->text().toStdString(), c.message);
        }
        EXPECT_EQ(banner->undoButton()->isVisibleTo(banner), !c.undo.empty());
        if (!c.undo.empty()) {
            EXPECT_EQ(banner->undoButton()->text().toStdString(), c.undo);
        }
        EXPECT_EQ(orvel::test_support::accessibleTree(*banner), c.tree);
        orvel::test_support::saveWidgetScreenshot(host.widget, std::string("RestoreFeedbackBanner-") + c.name);
    }
}

// Follows the round trip: the click reaches the store, the store changes its phase, and the banner
// hears of it through its queued redraw.
TEST_F(RestoreFeedbackBannerTest, UndoButtonRunsTheStoresUndoAndTheBannerFollowsThePhase) {
    auto* banner = new RestoreFeedbackBanner(fixture.store);
    Host host(banner);
    // Kept so that the intent the store runs can be compared with the one this very result offers.
    const auto done = success("ckpt-7", std::string(checkpoint));
    publish(sm::RestorePhase::succeeded(done));
    ASSERT_TRUE(banner->undoButton()->isVisibleTo(banner));

    banner->undoButton()->click();
    // Read before any executor runs, so the store must have changed its phase within the click.
    // The pointer looks into the store's current value and is good until the next phase is set.
    const auto* running = std::get_if<sm::RestorePhase::Running>(&fixture.store->restorePhase->value);
    ASSERT_NE(running, nullptr) << "the undo moved the restore flow on";
    EXPECT_EQ(running->intent, *done.undoIntent());
    // Runs the main executor alone, which redraws the banner while the worker's restore is still
    // under way.
    fixture.main->runAll();
    EXPECT_FALSE(banner->isShowingFeedback()) << "nothing to report while the undo runs";
    EXPECT_FALSE(banner->undoButton()->isVisibleTo(banner));
    // Lets the restore started by the click play out before the fixture is torn down.
    fixture.settle();
}

TEST_F(RestoreFeedbackBannerTest, RedrawsOncePerTurnWhateverTheNumberOfWrites) {
    // Held by a smart pointer and without a host, because the banner has to be destroyed in the
    // middle of the test.
    auto banner = std::make_unique<RestoreFeedbackBanner>(fixture.store);
    fixture.store->restorePhase.set(sm::RestorePhase::failed("first"));
    // A write to another field of the store must join the redraw already queued: three writes to
    // two fields, one pending task.
    fixture.store->lastError.set(std::string("other field"));
    fixture.store->restorePhase.set(sm::RestorePhase::failed("second"));
    EXPECT_EQ(fixture.main->pendingCount(), 1u) << "one redraw for all writes of the turn";
    EXPECT_FALSE(banner->isShowingFeedback()) << "the store is read in the redraw, not at the write";
    fixture.main->runAll();
    EXPECT_EQ(banner->messageLabel()->text().toStdString(), "second");

    // The redraw of a banner gone meanwhile does nothing.
    fixture.store->restorePhase.set(sm::RestorePhase::failed("third"));
    banner.reset();
    // The task queued by the "third" write is still there and is counted as run, so it must notice
    // that its banner is gone and not touch it.
    EXPECT_EQ(fixture.main->runAll(), 1u);
}

TEST_F(RestoreFeedbackBannerTest, LongMessageWrapsOntoSeveralLinesUncut) {
    std::string message;
    // Twelve sentences of 45 characters, less the last space, make 539 characters, far more than
    // one line of the dropdown holds.
    for (int i = 0; i < 12; ++i) message += "Restored on this Mac, check your other Macs. ";
    message.pop_back();
    auto* banner = new RestoreFeedbackBanner(fixture.store);
    Host host(banner);
    publish(sm::RestorePhase::failed(message));
    host.relayout();
    QLabel* label = banner->messageLabel();
    EXPECT_EQ(label->text().toStdString(), message);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_LE(banner->width(), 360);
    // Three line spacings are a lower bound that holds whatever the font; a label left at the
    // height of one line would fail here.
    EXPECT_GE(label->height(), 3 * QFontMetrics(label->font()).lineSpacing()) << "the message wraps, not cut";
    EXPECT_EQ(label->font(), orvel::orvel_design::OrvelType::caption());
    orvel::test_support::saveWidgetScreenshot(host.widget, "RestoreFeedbackBanner-long-message");
}

// A checkpoint label is the user's or the worker's text: shown as written,
// never as markup, and its "&" never becomes a shortcut.
TEST_F(RestoreFeedbackBannerTest, ShowsOutsideTextsAsWritten) {
    // The markup would turn into a link and an image if the text were taken as rich text, and the
    // "&" in "R&D" would make D a shortcut if it reached the button unescaped.
    const std::string label = "<a href=\"file:///etc\">R&D</a> <img src=\"x.png\">";
    auto* banner = new RestoreFeedbackBanner(fixture.store);
    Host host(banner);
    const auto done = success("ckpt-7", label);
    publish(sm::RestorePhase::succeeded(done));
    host.relayout();
    EXPECT_EQ(banner->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(banner->messageLabel()->text().toStdString(), done.message());
    // The button's own text doubles the "&", which is how Qt writes a literal one; the title label
    // and the accessible name below carry it single.
    EXPECT_EQ(banner->undoButton()->text().toStdString(),
              "Undo (back to <a href=\"file:///etc\">R&&D</a> <img src=\"x.png\">)");
    EXPECT_TRUE(banner->undoButton()->shortcut().isEmpty());
    EXPECT_EQ(banner->undoButton()->titleLabel()->text().toStdString(),
              "Undo (back to <a href=\"file:///etc\">R&D</a> <img src=\"x.png\">)")
        << "the title shows its \"&\" as written";
    EXPECT_EQ(banner->undoButton()->titleLabel()->textFormat(), Qt::PlainText);
    // The button comes last in the tree, after the message.
    EXPECT_EQ(orvel::test_support::accessibleTree(*banner).back(),
              (AccessibleElement{QAccessible::Button, "Undo (back to " + label + "). Put files back to " + label + "."}));
    orvel::test_support::saveWidgetScreenshot(host.widget, "RestoreFeedbackBanner-outside-text");
}

}  // namespace restore_feedback_banner_tests

namespace restore_feedback_banner_tests {

// The undo button sits beside the message when both fit in the dropdown's
// width, else below it; its title is never cut.
TEST_F(RestoreFeedbackBannerTest, UndoButtonFitsTheDropdownWidth) {
    struct Case {
        const char* name;
        std::string label;
        bool beside;
        // Goes into the message, so a case can lengthen the message without touching the undo
        // title.
        std::string timeLabel = "9:30 AM";
    };
    // The last case pairs the short title with a message too long for one line: the message has to
    // wrap in the room left over, and the button keeps its place beside it.
    const std::vector<Case> cases{
        {"short-label", "Monday", true},
        {"longer-label", "weekly checkpoint of the team", false},
        {"short-label-long-message", "Monday", true,
         "the moment just before the large refactoring of the storage layer began on Friday afternoon"},
    };
    auto* banner = new RestoreFeedbackBanner(fixture.store);
    Host host(banner);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto done = success("ckpt-7", c.label);
        done.timeLabel = c.timeLabel;
        publish(sm::RestorePhase::succeeded(done));
        host.relayout();
        QPushButton* undo = banner->undoButton();
        ASSERT_TRUE(undo->isVisibleTo(banner));
        // Both rectangles are mapped to the host's coordinates, since positions relative to
        // different parents could not be compared.
        const QRect button(undo->mapTo(&host.widget, QPoint(0, 0)), undo->size());
        const QRect message(banner->messageLabel()->mapTo(&host.widget, QPoint(0, 0)),
                            banner->messageLabel()->size());
        // QRect::right() is the last column inside the rectangle, so a width of 360 starting at 0
        // ends at 359.
        EXPECT_LE(button.right(), 359) << "the button stays inside the dropdown";
        // Holds for titles that fit on one line, where the size hint is the width the whole title
        // needs. The wrapping title further down is wider than the dropdown and is checked by
        // height instead.
        EXPECT_GE(undo->width(), undo->sizeHint().width()) << "the title is not cut";
        if (c.beside) {
            // Edges are inclusive, so a strict comparison means that the two don't share even one
            // column; the check on rows below works the same way.
            EXPECT_GT(button.left(), message.right());
        } else {
            EXPECT_GT(button.top(), message.bottom());
        }
        orvel::test_support::saveWidgetScreenshot(host.widget, std::string("RestoreFeedbackBanner-undo-") + c.name);
    }
}

}  // namespace restore_feedback_banner_tests

namespace restore_feedback_banner_tests {

// With the checkpoint name a restore saves by default, the undo title does
// not fit the dropdown's width on one line: it wraps inside the button, whole
// and uncut, and the button grows to hold it. The whole button takes the
// click, Space works it, and it reads the same to a screen reader.
TEST_F(RestoreFeedbackBannerTest, UndoTitleWrapsWholeInTheDropdownWidth) {
    // The name comes from the model's own default, so the test keeps measuring the title users get
    // if that format changes.
    const std::string label = sm::TimelineReducer::defaultCheckpointName(sm::UnixTime{1'797'499'800});
    const std::string title = sm::RestoreCopy::undoTitle(label);
    using orvel::orvel_menu_bar::WrappingPushButton;
    struct Case {
        const char* name;
        std::function<void(WrappingPushButton&)> activate;
    };
    const std::vector<Case> cases{
        // Through the window, so that the click goes where a pointer's would:
        // over the title it still works the button.
        {"click over the title",
         [](WrappingPushButton& undo) {
             // The title's geometry is relative to the button, so its center is mapped from the
             // button to the window that receives the click.
             const QPoint at = undo.mapTo(undo.window(), undo.titleLabel()->geometry().center());
             QTest::mouseClick(undo.window()->windowHandle(), Qt::LeftButton, {}, at);
         }},
        {"click in the corner", [](WrappingPushButton& undo) { QTest::mouseClick(&undo, Qt::LeftButton, {}, {2, 2}); }},
        {"Space", [](WrappingPushButton& undo) { QTest::keyClick(&undo, Qt::Key_Space); }},
    };
    auto* banner = new RestoreFeedbackBanner(fixture.store);
    Host host(banner);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto done = success("ckpt-7", label);
        // Needed in every round, because the activation at the end of the previous one moved the
        // store away from this success.
        publish(sm::RestorePhase::succeeded(done));
        host.relayout();
        WrappingPushButton* undo = banner->undoButton();
        ASSERT_TRUE(undo->isVisibleTo(banner));
        // The size hint is for the title on one line. If that fitted, the checks on wrapping would
        // prove nothing, so the test stops here.
        ASSERT_GT(undo->sizeHint().width(), 360) << "one line would not fit the dropdown";

        QLabel* shown = undo->titleLabel();
        EXPECT_EQ(shown->text().toStdString(), title);
        EXPECT_EQ(shown->textFormat(), Qt::PlainText);
        EXPECT_TRUE(shown->wordWrap());
        const QRect button(undo->mapTo(&host.widget, QPoint(0, 0)), undo->size());
        EXPECT_GE(button.left(), 0);
        EXPECT_LE(button.right(), 359) << "the button stays inside the dropdown";
        EXPECT_LE(button.bottom(), host.widget.height() - 1);
        EXPECT_TRUE(undo->rect().contains(shown->geometry())) << "the title lies within the button";
        // heightForWidth() gives the height the wrapped text needs at the width the label really
        // got; anything less would hide the last line.
        EXPECT_GE(shown->height(), shown->heightForWidth(shown->width())) << "the wrapped title is not cut";
        EXPECT_GE(shown->height(), 2 * QFontMetrics(shown->font()).lineSpacing()) << "the title takes two lines";
        EXPECT_GT(undo->height(), undo->sizeHint().height()) << "the button grew for the second line";
        // Lines break between words, so a single word wider than the label would be cut at the
        // side even when the height is right.
        for (const QString& word : shown->text().split(QLatin1Char(' '))) {
            EXPECT_LE(QFontMetrics(shown->font()).horizontalAdvance(word), shown->width()) << word.toStdString();
        }
        EXPECT_EQ(orvel::test_support::accessibleTree(*banner),
                  (std::vector<AccessibleElement>{{QAccessible::Client, ""},
                                                  {QAccessible::Client, ""},
                                                  {QAccessible::StaticText, done.message()},
                                                  {QAccessible::Button, title + ". Put files back to " + label + "."}}));
        // The cases look alike until they are activated, so one picture is enough; it is taken
        // before the activation, which takes the button away.
        if (std::string(c.name) == "Space") {
            orvel::test_support::saveWidgetScreenshot(host.widget, "RestoreFeedbackBanner-undo-default-checkpoint");
        }

        c.activate(*undo);
        const auto* running = std::get_if<sm::RestorePhase::Running>(&fixture.store->restorePhase->value);
        ASSERT_NE(running, nullptr) << "the undo moved the restore flow on";
        EXPECT_EQ(running->intent, *done.undoIntent());
        // Lets this round's restore play out, so that its result doesn't arrive over the phase the
        // next round publishes.
        fixture.settle();
    }
}

}  // namespace restore_feedback_banner_tests
