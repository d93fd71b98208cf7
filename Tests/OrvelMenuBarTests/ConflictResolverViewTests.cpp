/*
 * Tests the panel that resolves a project's conflict, from what it draws to what each choice does
 * to the store. Panel hosts a ConflictResolverView over a StoreFixture; choose() clicks an option
 * by its title, and the tests then read the view's pending() choice and the store's published
 * values. "Keep mine" and "Take theirs" are only staged in the view until "Stage resolution"
 * records them as lastConflictResolution and closes the overlay. A prior version instead becomes a
 * restore proposal in restorePhase, which a dialog confirms or cancels. Work posted to the main
 * executor needs runMain() or settle() before its effect is checked.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/ConflictResolverView.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/RepoListView/RestoreFeedbackBanner.hpp"
#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace conflict_resolver_view_tests {

using orvel::orvel_menu_bar::ConflictResolverView;
using orvel::orvel_menu_bar::DisplayTime;
using orvel::orvel_menu_bar::RestoreConfirmation;
using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::WrappingPushButton;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

// Compared as whole sentences, because they tell the user that staging neither applies the choice
// nor makes a checkpoint.
const std::string keepMineText =
    "Stage your version for resolution. Compatibility controls do not yet apply or checkpoint this choice.";
const std::string takeTheirsText =
    "Stage the incoming version for resolution. Compatibility controls do not yet apply or checkpoint this choice.";

// The ID is fixed at "a" whatever the name. A test that needs a second project has to change
// repoID on the copy it gets.
sm::RepoStatus listed(sm::RepoSyncState state, const std::string& name = "Atlas") {
    sm::RepoStatus repo;
    repo.repoID = "a";
    repo.name = name;
    repo.localPath = "/home/u/atlas";
    repo.state = std::move(state);
    return repo;
}

sm::TimelineMilestone milestone(const std::string& id, const std::string& label, double seconds) {
    sm::TimelineMilestone::Fields fields;
    fields.snapshotID = id;
    fields.label = label;
    fields.timestamp = sm::UnixTime{seconds};
    return sm::TimelineMilestone(std::move(fields));
}

// Three prior versions, oldest first, an hour apart.
const double firstVersionAt = 1'765'000'000;
// The times fall at 05:46, 06:46 and 07:46 UTC, which is where the dialog titles below get "06:46"
// for s2. The panel lists the versions the other way round, newest first, so s1 becomes the last
// button.
const std::vector<sm::TimelineMilestone> threeVersions = {
    milestone("s1", "Morning draft", firstVersionAt),
    milestone("s2", "After review & fixes", firstVersionAt + 3600),
    milestone("s3", "Before lunch", firstVersionAt + 7200),
};

// Builds a conflict over notes.md with fixed sides. The heads "local-head" and "peer-head" come
// back as the kept or taken version of a staged choice, so the tests can tell which side was used.
// Only the run ID of the local side varies; the incoming side has run r-42.
sm::ItemConflict conflictWith(std::vector<sm::TimelineMilestone> versions,
                              std::optional<std::string> mineRun = std::nullopt) {
    return sm::ItemConflict(
        "a:conflict", "notes.md",
        sm::ConflictSide{sm::ConflictSide::Origin::mine,
                         sm::ConflictProvenance{"This Mac", std::move(mineRun), "local-head", sm::UnixTime{firstVersionAt}},
                         "Your local edit"},
        sm::ConflictSide{sm::ConflictSide::Origin::theirs,
                         sm::ConflictProvenance{"Studio iMac", "r-42", "peer-head", sm::UnixTime{firstVersionAt}},
                         "Incoming peer change"},
        std::move(versions));
}

// The panels write times in British English, in UTC, whatever the machine's
// locale and zone.
DisplayTime britishUtc() { return {QLocale(QLocale::English, QLocale::UnitedKingdom), QTimeZone::utc()}; }

// The panel for project "a" hosted alone at the dropdown's width, over a
// store listing the project in `state`. With `conflict`, the panel reads that
// conflict (which the test may change) instead of the store's.
struct Panel {
    // Sets up the store before the view: the project is listed, the overlay is opened, and
    // settle() lets both take effect. The overlay matters to later tests, which check whether an
    // action closed it. A repoID other than "a" gives a panel for a project the store does not
    // list.
    explicit Panel(sm::RepoSyncState state = sm::RepoSyncState::conflict(1),
                   std::optional<sm::ItemConflict> conflict = std::nullopt, std::string repoID = "a",
                   DisplayTime time = britishUtc()) {
        orvel::test_support::offscreenApplication();
        f.store->repos.set({listed(std::move(state))});
        f.store->openResolveConflicts(repoID);
        f.settle();
        if (conflict) {
            // The view's reader and the test share this one value. Writing through `shown` changes
            // what the panel reads next, but does not by itself redraw it, which leaves a moment
            // when the buttons are out of date.
            shown = std::make_shared<std::optional<sm::ItemConflict>>(std::move(conflict));
            view = std::make_unique<ConflictResolverView>(
                f.store, repoID, [shown = shown](const std::string&) { return *shown; }, nullptr, std::move(time));
        } else {
            view = std::make_unique<ConflictResolverView>(f.store, repoID, nullptr, std::move(time));
        }
        // The width is fixed before the panel is shown, so that titles wrap at the dropdown's 360
        // points from the first layout on.
        view->setFixedWidth(360);
        view->show();
        f.settle();
    }

    std::vector<std::string> optionTitles() const {
        std::vector<std::string> titles;
        // Button text is returned as stored, with "&" written "&&" since Qt takes a single one as
        // a mnemonic marker. Titles passed to choose() need the same doubling.
        for (QPushButton* button : view->optionButtons()) titles.push_back(button->text().toStdString());
        return titles;
    }
    void choose(const std::string& title) {
        for (QPushButton* button : view->optionButtons()) {
            if (button->text().toStdString() == title) {
                QTest::mouseClick(button, Qt::LeftButton);
                // Returns straight after the click, because a click can make the panel replace or
                // remove its option buttons, and walking on could touch one that is gone.
                return;
            }
        }
        // Reports the missing title but lets the test go on, so later checks in the same test may
        // fail as a result of it.
        ADD_FAILURE() << "no option " << title;
    }
    // Makes the panel as tall as its content needs at its width, as the
    // dropdown does.
    // The height wanted can grow once the wrapped titles have their width,
    // so it is asked again after each resize.
    void fitHeight() {
        // Resizes at least once, then stops as soon as the height wanted is the height it has.
        // Five passes bound the loop in case the layout does not come to rest. The panel only
        // grows, as the current height is the lower limit.
        for (int pass = 0; pass < 5; ++pass) {
            const int wanted = std::max(view->height(), view->heightForWidth(view->width()));
            if (pass > 0 && wanted == view->height()) break;
            orvel::test_support::resizeShownWindow(*view, view->width(), wanted);
        }
    }
    // Runs the main executor only: a restore asked of the worker stays running.
    void runMain() { f.main->runAll(); }
    // True only if all four staging parts are visible. This is not the opposite of
    // stagingHidden(): with only some of them visible both return false, so a half-drawn section
    // fails either check.
    bool stagingShown() const {
        return view->stagingLabel()->isVisible() && view->stageButton()->isVisible() &&
               view->cancelStagingButton()->isVisible() &&
               view->findChild<QWidget*>(QStringLiteral("staging-divider"))->isVisible();
    }
    bool stagingHidden() const {
        return !view->stagingLabel()->isVisible() && !view->stageButton()->isVisible() &&
               !view->cancelStagingButton()->isVisible() &&
               !view->findChild<QWidget*>(QStringLiteral("staging-divider"))->isVisible();
    }

    // Declared before the view, so the view is destroyed first and can still reach the fixture
    // while it goes.
    StoreFixture f;
    std::shared_ptr<std::optional<sm::ItemConflict>> shown;
    std::unique_ptr<ConflictResolverView> view;
};

std::string str(const QString& text) { return text.toStdString(); }

// Begins with a space because the product name is put in front of it when it is compared.
const std::string explanation =
    " never auto-discards a conflict. You can keep your version, take the incoming version, or restore the whole "
    "project to an earlier point. A restore saves your current work as a checkpoint first.";

// What the panel draws for each kind of project, with a screenshot of each.
TEST(ConflictResolverView, DrawsTheProjectsConflictOrItsAbsence) {
    struct Case {
        const char* name;
        std::string repoID;
        sm::RepoSyncState state;
        std::optional<sm::ItemConflict> conflict;  // none: the store's
        std::string title;
        std::vector<std::string> options;  // empty: "No conflict to resolve for this repo."
    };
    // An unknown project falls back to its ID in the title and has no conflict to show. The
    // store's own conflict brings no prior versions, so even a count of 2 gives just the two
    // sides. Given versions follow newest first.
    const std::vector<Case> cases = {
        {"conflict-none", "a", sm::RepoSyncState::live(), std::nullopt, "Resolve conflicts \u2014 Atlas", {}},
        {"conflict-unknown-project", "zeta-7", sm::RepoSyncState::conflict(1), std::nullopt,
         "Resolve conflicts \u2014 zeta-7", {}},
        {"conflict-from-store", "a", sm::RepoSyncState::conflict(2), std::nullopt, "Resolve conflicts \u2014 Atlas",
         {"Keep mine", "Take theirs"}},
        {"conflict-three-prior-versions", "a", sm::RepoSyncState::conflict(1), conflictWith(threeVersions),
         "Resolve conflicts \u2014 Atlas",
         {"Keep mine", "Take theirs", "Restore \u201c" "Before lunch\u201d",
          "Restore \u201c" "After review && fixes\u201d", "Restore \u201c" "Morning draft\u201d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p(c.state, c.conflict, c.repoID);
        EXPECT_EQ(p.view->header()->title(), c.title);
        EXPECT_EQ(str(p.view->explanationLabel()->text()), sm::Brand::productName() + explanation);
        EXPECT_EQ(p.view->noConflictLabel()->isVisible(), c.options.empty());
        EXPECT_EQ(str(p.view->noConflictLabel()->text()), "No conflict to resolve for this repo.");
        EXPECT_EQ(p.optionTitles(), c.options);
        // Whether any option is expected decides the visibility of every other part of the
        // conflict, the restore banner included, so that a panel without a conflict shows only its
        // explanation and the one-line message.
        const bool shown = !c.options.empty();
        EXPECT_EQ(p.view->mineRow()->isVisible(), shown);
        EXPECT_EQ(p.view->theirsRow()->isVisible(), shown);
        EXPECT_EQ(p.view->findChild<QWidget*>(QStringLiteral("sides-divider"))->isVisible(), shown);
        EXPECT_EQ(p.view->banner()->isVisible(), shown);
        EXPECT_FALSE(p.view->restoringRow()->isVisible());
        EXPECT_TRUE(p.stagingHidden());
        EXPECT_FALSE(p.view->confirmation()->isPresented());
        orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
}

TEST(ConflictResolverView, SideRowsReadAsOneSentence) {
    struct Case {
        const char* name;
        std::optional<std::string> mineRun;
        std::string mineText;
        std::string mineSpoken;
    };
    // An empty run ID must read like a missing one, otherwise the row would end in an empty "(run
    // )". The visible text stays the same in all three cases; only the spoken name carries the
    // device and the run.
    const std::vector<Case> cases = {
        {"no run id", std::nullopt, "Yours: Your local edit", "Yours: Your local edit, This Mac"},
        {"empty run id", std::string(), "Yours: Your local edit", "Yours: Your local edit, This Mac"},
        {"run id", std::string("r-7"), "Yours: Your local edit", "Yours: Your local edit, This Mac (run r-7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p(sm::RepoSyncState::conflict(1), conflictWith({}, c.mineRun));
        EXPECT_EQ(str(p.view->mineRow()->findChild<QLabel*>(QStringLiteral("side-text"))->text()), c.mineText);
        EXPECT_EQ(str(p.view->mineRow()->accessibleName()), c.mineSpoken);
        EXPECT_EQ(str(p.view->mineRow()->findChild<QLabel*>(QStringLiteral("symbol"))->property("symbolName").toString()),
                  "person.fill");
        EXPECT_EQ(str(p.view->theirsRow()->accessibleName()), "Incoming: Incoming peer change, Studio iMac (run r-42)");
        EXPECT_EQ(
            str(p.view->theirsRow()->findChild<QLabel*>(QStringLiteral("symbol"))->property("symbolName").toString()),
            "person.2.fill");
    }
    // The store's own conflict.
    Panel store;
    // The conflict the store makes itself has no run IDs, and names the peer only as "another
    // device".
    EXPECT_EQ(str(store.view->mineRow()->accessibleName()), "Yours: Your local edit, This Mac");
    EXPECT_EQ(str(store.view->theirsRow()->accessibleName()), "Incoming: Incoming peer change, another device");
}

TEST(ConflictResolverView, OptionsAreNamedForTheFileAndWhatTheyDo) {
    Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
    const std::string restoreTail =
        ". Restore the whole project to this point. Your current work is saved first as a checkpoint.";
    // Spoken names keep a single "&", unlike the button text, since accessible names here are
    // plain text. Each also names the file, and a prior version explains that the whole project is
    // restored, not just that file.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Keep mine for notes.md", "person.fill"},
        {"Take theirs for notes.md", "person.2.fill"},
        {"Restore \u201c" "Before lunch\u201d for notes.md" + restoreTail, "clock.arrow.circlepath"},
        {"Restore \u201c" "After review & fixes\u201d for notes.md" + restoreTail, "clock.arrow.circlepath"},
        {"Restore \u201c" "Morning draft\u201d for notes.md" + restoreTail, "clock.arrow.circlepath"},
    };
    const auto buttons = p.view->optionButtons();
    // Asserted rather than expected, because the loop below indexes both lists by the same number.
    ASSERT_EQ(buttons.size(), expected.size());
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(str(buttons[index]->accessibleName()), expected[index].first);
        EXPECT_EQ(str(buttons[index]->property("symbolName").toString()), expected[index].second);
    }
}

// Each option reads as a row: its symbol centred in an 18-point frame, the
// title 8 points after it, wrapping whole inside the dropdown's width however
// long the label from outside is.
TEST(ConflictResolverView, OptionRowsFrameTheSymbolAndWrapTheTitleWhole) {
    // The two labels wrap for different reasons: this one has spaces to break at and an "&" to
    // keep as written, while the 60 letters of `run` have no space and must break inside the word.
    const std::string longLabel = "Checkpoint before the big refactor of the sync engine & all of its tests, late";
    const std::string run(60, 'x');
    // The long label is 60 seconds newer than the run of letters, so it comes before it in the
    // expected titles although it is given second.
    Panel p(sm::RepoSyncState::conflict(1),
            conflictWith({milestone("s1", run, firstVersionAt), milestone("s2", longLabel, firstVersionAt + 60)}));
    const std::vector<std::string> titles = {"Keep mine", "Take theirs", "Restore \u201c" + longLabel + "\u201d",
                                             "Restore \u201c" + run + "\u201d"};
    // Without this the panel may be too short for the wrapped titles, and the checks on cut lines
    // would measure a squeezed layout.
    p.fitHeight();
    const auto buttons = p.view->optionButtons();
    ASSERT_EQ(buttons.size(), titles.size());
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        SCOPED_TRACE(titles[index]);
        auto* button = dynamic_cast<WrappingPushButton*>(buttons[index]);
        ASSERT_NE(button, nullptr);
        QLabel* symbol = button->symbolLabel();
        QLabel* title = button->titleLabel();
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(symbol->width(), 18);
        EXPECT_EQ(symbol->alignment(), Qt::AlignCenter);
        EXPECT_FALSE(symbol->pixmap().isNull());
        // QRect::right() is the last column inside the rectangle, hence the extra 1. A symbol at x
        // 0 and 18 wide has right() 17, so a title at x 26 gives 26 - 17 - 1 = 8.
        EXPECT_EQ(title->x() - symbol->geometry().right() - 1, 8) << "8 points from symbol to title";
        EXPECT_EQ(symbol->geometry().center().y(), title->geometry().center().y());

        QString drawn = title->text();
        // The drawn title may hold zero-width spaces as places to break a long word. They are
        // invisible, so they are taken out before the text is compared.
        drawn.remove(QChar(u'\u200b'));
        EXPECT_EQ(str(drawn), titles[index]) << "the title is drawn whole, its \"&\" as written";
        // A label comes from outside the panel, so markup in it must appear as written instead of
        // being interpreted.
        EXPECT_EQ(title->textFormat(), Qt::PlainText);
        const QRect row(button->mapTo(p.view.get(), QPoint(0, 0)), button->size());
        // The panel is 360 wide and its columns run from 0 to 359, and right() names a column that
        // still belongs to the row.
        EXPECT_LE(row.right(), 359) << "the row stays inside the dropdown";
        EXPECT_TRUE(button->rect().contains(title->geometry()));
        const QRect room = title->contentsRect();
        // Lays the text out again with the label's own font, alignment and wrapping, in a
        // rectangle far taller than needed. The result is therefore the full height of the text,
        // which must fit in the space the label really has.
        const QRect lines = QFontMetrics(title->font())
                                .boundingRect(QRect(0, 0, room.width(), 100'000),
                                              static_cast<int>(title->alignment()) | Qt::TextWordWrap, title->text());
        EXPECT_LE(lines.width(), room.width());
        EXPECT_LE(lines.height(), room.height()) << "no line of the title is cut";
        // Only the two prior versions have long titles; "Keep mine" and "Take theirs" fit on one
        // line.
        if (index >= 2) {
            EXPECT_GE(title->height(), 2 * QFontMetrics(title->font()).lineSpacing()) << "a long title wraps";
        }
    }
    // As laid out above: a fresh layout from the screenshot helper would
    // size the panel for its hint rather than for its width.
    orvel::test_support::saveTestArtifact(p.view->grab().toImage(), "conflict-long-option-titles");
}

// The options are elements of the panel's stack like the others: 10 points
// apart from each other, and from the divider above them.
TEST(ConflictResolverView, OptionsAreTenPointsApart) {
    Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
    p.fitHeight();
    const auto buttons = p.view->optionButtons();
    ASSERT_EQ(buttons.size(), 5u);
    // Positions are converted to the panel's coordinates, so that widgets with different parents
    // can be compared.
    const auto top = [&p](const QWidget* widget) { return widget->mapTo(p.view.get(), QPoint(0, 0)).y(); };
    const QWidget* divider = p.view->findChild<QWidget*>(QStringLiteral("options-divider"));
    // The gap runs from the lower edge of the divider to the top of the first option. With the
    // divider at 200 and 1 high, the option has to start at 211.
    EXPECT_EQ(top(buttons[0]) - (top(divider) + divider->height()), 10);
    for (std::size_t index = 1; index < buttons.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(top(buttons[index]) - (top(buttons[index - 1]) + buttons[index - 1]->height()), 10);
    }
}

// The whole row takes the click: over the symbol, over the title, and in the
// empty space after it.
TEST(ConflictResolverView, AClickAnywhereOnAnOptionRowChoosesIt) {
    struct Case {
        const char* name;
        // Returns a point in the button's own coordinates, worked out only once the button has
        // been laid out. The two label points are centres, and the other two lie just inside the
        // row's edges.
        std::function<QPoint(const WrappingPushButton&)> at;
    };
    const std::vector<Case> cases = {
        {"over the symbol", [](const WrappingPushButton& b) { return b.symbolLabel()->geometry().center(); }},
        {"over the title", [](const WrappingPushButton& b) { return b.titleLabel()->geometry().center(); }},
        {"at the leading edge", [](const WrappingPushButton& b) { return QPoint(1, b.height() / 2); }},
        {"at the far end of the row", [](const WrappingPushButton& b) { return QPoint(b.width() - 2, b.height() - 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // Index 1 is "Take theirs". The second option is used so that a click handled by the wrong
        // row would show up as keepMine.
        auto* takeTheirs = dynamic_cast<WrappingPushButton*>(p.view->optionButtons().at(1));
        ASSERT_NE(takeTheirs, nullptr);
        EXPECT_GT(takeTheirs->width(), 300) << "the row spans the panel";
        // Through the window, so that the click lands where a pointer's would.
        const QPoint at = takeTheirs->mapTo(takeTheirs->window(), c.at(*takeTheirs));
        // The event goes to the native window, and Qt finds the widget under the point itself.
        // Sending it to the button would pass even if a label on top swallowed the click.
        QTest::mouseClick(takeTheirs->window()->windowHandle(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(p.view->pending());
        EXPECT_EQ(p.view->pending()->actionCase(), sm::ConflictResolutionAction::Case::takeTheirs);
    }
}

// Follows one panel through both choices. The second replaces the first without a cancel between
// them, and cancelling drops the choice before the store has heard of it.
TEST(ConflictResolverView, StagingFollowsTheLastChoiceAndCancelClearsIt) {
    Panel p;
    EXPECT_TRUE(p.stagingHidden());
    p.choose("Keep mine");
    ASSERT_TRUE(p.stagingShown());
    EXPECT_EQ(str(p.view->stagingLabel()->text()), keepMineText);
    ASSERT_TRUE(p.view->pending());
    EXPECT_EQ(p.view->pending()->actionCase(), sm::ConflictResolutionAction::Case::keepMine);
    EXPECT_EQ(p.view->pending()->keepVersion(), "local-head");
    // The expected name is built from the fixture's clock after the choice was made, so the check
    // relies on that clock not moving in between.
    EXPECT_EQ(p.view->pending()->presentCheckpointName(),
              sm::TimelineReducer::defaultCheckpointName(sm::UnixTime::fromMilliseconds(
                  static_cast<double>(p.f.clock->wallMillis()))));

    p.choose("Take theirs");
    ASSERT_TRUE(p.stagingShown());
    EXPECT_EQ(str(p.view->stagingLabel()->text()), takeTheirsText);
    EXPECT_EQ(str(p.view->stagingLabel()->accessibleName()), takeTheirsText);
    EXPECT_EQ(p.view->pending()->takeVersion(), "peer-head");
    orvel::test_support::saveWidgetScreenshot(*p.view, "conflict-staged-take-theirs");

    QTest::mouseClick(p.view->cancelStagingButton(), Qt::LeftButton);
    EXPECT_TRUE(p.stagingHidden());
    EXPECT_FALSE(p.view->pending());
    // Nothing was recorded or sent.
    p.f.settle();
    EXPECT_FALSE(p.f.store->lastConflictResolution.value());
    EXPECT_TRUE(p.f.scripted->calls().empty());
}

// "Stage resolution" (the button or Return) records the choice and closes
// the panel; the worker hears nothing, so no file changes.
TEST(ConflictResolverView, StageResolutionRecordsTheChoiceAndClosesThePanel) {
    struct Case {
        const char* name;
        std::function<void(ConflictResolverView&)> stage;
    };
    // Return and Enter stage the choice wherever they are pressed in the panel. Even with the key
    // sent to Cancel the choice is recorded, so Cancel is reached by a click, not by Enter.
    const std::vector<Case> cases = {
        {"button", [](ConflictResolverView& v) { QTest::mouseClick(v.stageButton(), Qt::LeftButton); }},
        {"Return on the panel", [](ConflictResolverView& v) { QTest::keyClick(&v, Qt::Key_Return); }},
        {"Return on an option", [](ConflictResolverView& v) { QTest::keyClick(v.optionButtons()[0], Qt::Key_Return); }},
        {"Enter on Cancel", [](ConflictResolverView& v) { QTest::keyClick(v.cancelStagingButton(), Qt::Key_Enter); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // An error is already present, so that the check below shows staging clears it and does
        // not merely find it empty.
        p.f.store->lastError.set("Earlier failure");
        p.choose("Take theirs");
        // Copied before staging, because the choice held by the panel is not to be relied on once
        // it has been recorded and the overlay closed.
        const auto staged = *p.view->pending();
        c.stage(*p.view);
        p.f.settle();
        EXPECT_EQ(p.f.store->lastConflictResolution.value(), staged);
        EXPECT_FALSE(p.f.store->overlay.value());
        EXPECT_FALSE(p.f.store->lastError.value());
        EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());
        EXPECT_TRUE(p.f.scripted->calls().empty());
    }
    // Without a staged choice Return does nothing.
    Panel p;
    QTest::keyClick(p.view.get(), Qt::Key_Return);
    p.f.settle();
    // The overlay must still be open: a Return with nothing staged may neither record a choice nor
    // close the panel.
    EXPECT_TRUE(p.f.store->overlay.value());
    EXPECT_FALSE(p.f.store->lastConflictResolution.value());
}

// One Return stages the choice exactly once, also when the panel sits in a
// dialog whose own default button handling would take a Return passed on.
TEST(ConflictResolverView, OneReturnStagesOnceWhateverHostsThePanel) {
    struct Case {
        const char* name;
        std::function<QWidget*(ConflictResolverView&)> target;
    };
    const std::vector<Case> cases = {
        {"Return on Stage resolution", [](ConflictResolverView& v) { return static_cast<QWidget*>(v.stageButton()); }},
        {"Return on an option", [](ConflictResolverView& v) { return static_cast<QWidget*>(v.optionButtons()[0]); }},
        {"Return on the panel", [](ConflictResolverView& v) { return static_cast<QWidget*>(&v); }},
    };
    // Each target runs alone and in a dialog. QDialog reacts to an unhandled Return by clicking
    // its default button, which is how one key press could stage twice.
    for (const bool inDialog : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inDialog ? " in a dialog" : " alone"));
            orvel::test_support::offscreenApplication();
            QDialog dialog;  // outlives the panel, which leaves it when it goes
            Panel p;
            if (inDialog) {
                // A widget is hidden when its parent changes, so the dialog is shown only after
                // the panel is in its layout, and the two appear together.
                p.view->setParent(&dialog);
                (new QVBoxLayout(&dialog))->addWidget(p.view.get());
                dialog.show();
            }
            p.choose("Take theirs");
            int staged = 0;
            // Subscribed after the choice, so it counts only what Return causes. The final value
            // would look the same after one or two recordings, which is why the notifications are
            // counted. The subscription is held until the case ends.
            const auto counting = p.f.store->lastConflictResolution.subscribe([&](const auto&) { ++staged; });
            QWidget* target = c.target(*p.view);
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            p.f.settle();
            EXPECT_EQ(staged, 1);
            EXPECT_TRUE(p.f.store->lastConflictResolution.value());
            EXPECT_FALSE(p.f.store->overlay.value());
            EXPECT_TRUE(p.f.scripted->calls().empty());
        }
    }
}

TEST(ConflictResolverView, APriorVersionOpensTheRestoreConfirmation) {
    Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
    // A choice is staged first, so that the checks below show that picking a prior version drops
    // it.
    p.choose("Keep mine");
    ASSERT_TRUE(p.stagingShown());
    p.choose("Restore \u201c" "After review && fixes\u201d");
    EXPECT_FALSE(p.view->pending());
    EXPECT_TRUE(p.stagingHidden());
    // A proposal only: the worker is asked for nothing.
    p.f.settle();
    EXPECT_TRUE(p.f.scripted->calls().empty());

    // The version's short time of day in the panel's locale and zone.
    const std::string time = "06:46";
    // Built field by field and compared as a whole with the proposal in the store. The target
    // label keeps its single "&", as it is the version's own label and not the button's text.
    // willRemove and confirmationName stay at their defaults.
    sm::RestoreIntent intent;
    intent.repoID = "a";
    intent.targetSnapshotID = "s2";
    intent.targetLabel = "After review & fixes";
    intent.presentCheckpointName = sm::TimelineReducer::defaultCheckpointName(
        sm::UnixTime::fromMilliseconds(static_cast<double>(p.f.clock->wallMillis())));
    intent.selection = sm::RestoreSelection::project();
    EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::confirming(intent, time));

    RestoreConfirmation& dialog = *p.view->confirmation();
    ASSERT_TRUE(dialog.isPresented());
    EXPECT_EQ(str(dialog.titleLabel()->text()), "Restore files to " + time + "?");
    EXPECT_EQ(str(dialog.messageLabel()->text()), "Your files will be set to how they were at " + time +
                                                      ". Your current work is saved first as a checkpoint, so you can "
                                                      "undo this.");
    EXPECT_EQ(str(dialog.confirmButton()->text()), "Restore");
    EXPECT_EQ(str(dialog.cancelButton()->text()), "Cancel");
    // The panel's own controls wait under the dialog.
    EXPECT_FALSE(p.view->header()->isEnabled());
    // Both the header and the options are disabled while the dialog is up, so neither Back nor
    // another choice can be used beneath it.
    EXPECT_FALSE(p.view->findChild<QWidget*>(QStringLiteral("options"))->isEnabled());
    orvel::test_support::saveWidgetScreenshot(*p.view, "conflict-restore-confirmation");

    QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    // Cancelling resets the phase through the main executor, so it has to run before the store is
    // idle again and the controls are back.
    p.runMain();
    EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());
    EXPECT_FALSE(dialog.isPresented());
    EXPECT_TRUE(p.stagingHidden());
    EXPECT_TRUE(p.view->header()->isEnabled());
    EXPECT_TRUE(p.f.scripted->calls().empty());
}

// Confirming closes the dialog, and that closing must not count as a cancel, or it would put the
// phase back to idle just after the restore began.
TEST(ConflictResolverView, ConfirmingStartsTheRestoreAndTheDismissalLeavesItRunning) {
    Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
    p.choose("Restore \u201c" "Before lunch\u201d");
    p.runMain();
    ASSERT_TRUE(p.view->confirmation()->isPresented());
    QTest::keyClick(p.view->confirmation()->confirmButton(), Qt::Key_Return);
    // Runs the main executor only. With settle() the worker could also answer, and the phase might
    // have left Running before it is checked.
    p.runMain();
    ASSERT_TRUE(p.f.store->restorePhase->isRunning());
    EXPECT_FALSE(p.view->confirmation()->isPresented());
    EXPECT_TRUE(p.view->restoringRow()->isVisible());
}

TEST(ConflictResolverView, OpensOverAProposalAlreadyWaiting) {
    orvel::test_support::offscreenApplication();
    StoreFixture f;
    f.store->repos.set({listed(sm::RepoSyncState::conflict(1))});
    // The proposal is made before any panel exists, so the view has to read the current phase when
    // it is built and cannot rely on hearing a change.
    f.store->proposeRestore(sm::RestoreIntent{.repoID = "a",
                                              .targetSnapshotID = "s1",
                                              .targetLabel = "Morning draft",
                                              .presentCheckpointName = "before-restore @ 2026-12-18T09:00:00Z",
                                              .selection = sm::RestoreSelection::project(),
                                              .willRemove = false,
                                              .confirmationName = std::nullopt},
                            "9:00");
    f.settle();
    ConflictResolverView view(f.store, "a");
    view.setFixedWidth(360);
    view.show();
    // Checked with no settle() after show(): the dialog is there from the start, with its confirm
    // button focused and the panel's controls disabled.
    EXPECT_TRUE(view.confirmation()->isPresented());
    // Asks the window for its own focus widget, which is known even when the window is not the
    // active one.
    EXPECT_EQ(view.window()->focusWidget(), view.confirmation()->confirmButton());
    EXPECT_FALSE(view.header()->isEnabled());
    QTest::keyClick(view.confirmation()->card(), Qt::Key_Escape);
    f.settle();
    EXPECT_EQ(f.store->restorePhase.value(), sm::RestorePhase::idle());
    EXPECT_TRUE(view.header()->isEnabled());
    EXPECT_TRUE(view.optionButtons()[0]->isEnabled());
}

TEST(ConflictResolverView, AProposalEndsWithThePanelSoAnotherProjectsPanelCannotConfirmIt) {
    Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
    // Two projects are listed so that a panel for "b" can follow the one for "a". The lambda is
    // called on the spot to change the ID that listed() fixes at "a".
    p.f.store->repos.set({listed(sm::RepoSyncState::conflict(1)), [] {
                              sm::RepoStatus other = listed(sm::RepoSyncState::conflict(1), "Borealis");
                              other.repoID = "b";
                              return other;
                          }()});
    p.choose("Restore \u201c" "Before lunch\u201d");
    p.runMain();
    ASSERT_TRUE(p.view->confirmation()->isPresented());
    // Destroying the panel has to withdraw its proposal. The store lives on, so a Confirming phase
    // left there would still be waiting when the next panel opens.
    p.view.reset();
    p.f.settle();
    EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());

    // The next panel, for another project, shows no dialog, and Return there
    // restores nothing.
    p.f.store->openResolveConflicts("b");
    ConflictResolverView other(p.f.store, "b");
    other.setFixedWidth(360);
    other.show();
    p.f.settle();
    EXPECT_FALSE(other.confirmation()->isPresented());
    // Return would confirm if a dialog were open and stage if a choice were pending. Neither is
    // the case here, so nothing may happen.
    QTest::keyClick(&other, Qt::Key_Return);
    p.f.settle();
    EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());
    EXPECT_TRUE(p.f.scripted->calls().empty());
}

TEST(ConflictResolverView, APriorVersionIsNamedByItsShortTimeInThePanelsLocaleAndZone) {
    struct Case {
        const char* name;
        DisplayTime time;
        std::string title;
    };
    // All three cases pick s2, at 06:46 UTC. The locale decides between a 12-hour and a 24-hour
    // form, and the zone shifts the hour: 36000 seconds are ten hours, so 06:46 becomes 16:46.
    const std::vector<Case> cases = {
        {"US English, UTC", {QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()},
         "Restore files to 6:46 AM?"},
        {"British English, UTC", britishUtc(), "Restore files to 06:46?"},
        {"British English, ten hours east", {QLocale(QLocale::English, QLocale::UnitedKingdom), QTimeZone(36000)},
         "Restore files to 16:46?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions), "a", c.time);
        p.choose("Restore \u201c" "After review && fixes\u201d");
        p.runMain();
        ASSERT_TRUE(p.view->confirmation()->isPresented());
        EXPECT_EQ(str(p.view->confirmation()->titleLabel()->text()), c.title);
    }
}

TEST(ConflictResolverView, WhileARestoreRunsNoOtherIsProposed) {
    Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
    sm::RestoreIntent running;
    running.repoID = "a";
    running.targetSnapshotID = "s0";
    running.targetLabel = "Earlier";
    const auto phase = sm::RestorePhase::running(running, "9:00");
    // Set directly in the store, so no worker call stands behind it and the phase holds still
    // while the panel is tried.
    p.f.store->restorePhase.set(phase);
    p.runMain();
    EXPECT_TRUE(p.view->restoringRow()->isVisible());
    EXPECT_EQ(str(p.view->restoringRow()->findChild<QLabel*>(QStringLiteral("restoring-text"))->text()),
              "Restoring\u2026");
    EXPECT_EQ(str(p.view->restoringRow()->accessibleName()), "Restoring files");
    orvel::test_support::saveWidgetScreenshot(*p.view, "conflict-restoring");

    // The option can still be clicked, but the phase afterwards must equal the running one
    // exactly, so the click may not replace it with a proposal of its own.
    p.choose("Restore \u201c" "Morning draft\u201d");
    p.runMain();
    EXPECT_EQ(p.f.store->restorePhase.value(), phase);
    EXPECT_FALSE(p.view->confirmation()->isPresented());
    EXPECT_FALSE(p.view->confirmation()->confirmButton()->isEnabled());
}

TEST(ConflictResolverView, AVersionNoLongerOfferedClearsTheStagedChoiceOnly) {
    for (const char* gone : {"Restore \u201c" "Before lunch\u201d",
                             // The last button, which the redraw after its click removes.
                             "Restore \u201c" "Morning draft\u201d"}) {
        SCOPED_TRACE(gone);
        // Runs once per vanished version. "Morning draft" is the fifth button and the new conflict
        // needs only three, so its own click removes it.
        Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
        p.choose("Keep mine");
        // The conflict now lists other versions than the buttons show.
        *p.shown = conflictWith({milestone("s9", "Other", firstVersionAt)});
        // Clicks a button that is out of date. The panel has to look the version up again in the
        // current conflict, find it missing, drop the staged choice and redraw without proposing a
        // restore.
        p.choose(gone);
        EXPECT_FALSE(p.view->pending());
        p.runMain();
        EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());
        EXPECT_FALSE(p.view->confirmation()->isPresented());
        EXPECT_TRUE(p.stagingHidden());
        // The buttons now follow the changed conflict, so the click has also brought the panel up
        // to date.
        EXPECT_EQ(p.optionTitles(),
                  (std::vector<std::string>{"Keep mine", "Take theirs", "Restore \u201c" "Other\u201d"}));
    }
}

// A click that removes its own button: the button outlives its click, so
// everything else listening to that click still hears it, and it is gone
// once the click is over.
TEST(ConflictResolverView, AnOptionRemovedByItsOwnClickOutlivesTheClick) {
    Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
    *p.shown = conflictWith({});
    QPushButton* last = p.view->optionButtons().back();
    // A QPointer turns null when its object is destroyed, so it can be asked later whether the
    // button still exists, where the raw pointer could not.
    QPointer<QPushButton> watched(last);
    int heard = 0;
    // Qt calls slots in the order they were connected. This one comes after the panel's own, so it
    // runs when the panel has already dropped the button, and the button must still be alive then.
    QObject::connect(last, &QPushButton::clicked, [&heard, &watched] {
        ++heard;
        EXPECT_TRUE(watched);
    });
    QTest::mouseClick(last, Qt::LeftButton);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(p.optionTitles(), (std::vector<std::string>{"Keep mine", "Take theirs"}));
    // After the click the button is out of the list and hidden but not yet destroyed.
    ASSERT_TRUE(watched);
    EXPECT_FALSE(watched->isVisible());
    // Deferred deletions wait for an event loop, which is not running here, so they are delivered
    // by hand. Only then may the button be gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(watched);
}

TEST(ConflictResolverView, AConflictThatGoesAwayTakesTheStagedChoiceWithIt) {
    Panel p;
    p.choose("Keep mine");
    ASSERT_TRUE(p.stagingShown());
    // Turning the project live removes the store's conflict while a choice on it is still staged.
    p.f.store->repos.set({listed(sm::RepoSyncState::live())});
    p.runMain();
    EXPECT_TRUE(p.view->noConflictLabel()->isVisible());
    EXPECT_TRUE(p.view->optionButtons().empty());
    EXPECT_TRUE(p.stagingHidden());
    // With the staging section gone, Return must not record the old choice for a conflict that no
    // longer exists, and the panel stays open.
    QTest::keyClick(p.view.get(), Qt::Key_Return);
    p.f.settle();
    EXPECT_FALSE(p.f.store->lastConflictResolution.value());
    EXPECT_TRUE(p.f.store->overlay.value());
}

TEST(ConflictResolverView, TitleFollowsTheProjectsName) {
    Panel p;
    // The name is changed while the panel is open, so the title has to follow the store. The "&"
    // stays single both in the title and in the spoken name.
    p.f.store->repos.set({listed(sm::RepoSyncState::conflict(1), "Atlas & Co")});
    p.runMain();
    EXPECT_EQ(p.view->header()->title(), "Resolve conflicts \u2014 Atlas & Co");
    // The store's conflict is named by the project.
    EXPECT_EQ(str(p.view->optionButtons()[0]->accessibleName()), "Keep mine for Atlas & Co");
}

TEST(ConflictResolverView, BackReturnsToTheList) {
    Panel p;
    QTest::mouseClick(p.view->header()->backButton(), Qt::LeftButton);
    // The overlay is checked after settling, once the store has had its chance to act on the
    // click.
    p.f.settle();
    EXPECT_FALSE(p.f.store->overlay.value());
}

TEST(ConflictResolverView, KeyboardOrderStartsWithBack) {
    Panel p(sm::RepoSyncState::conflict(1), conflictWith(threeVersions));
    // A staged choice makes the staging buttons visible, so that they take part in the order.
    p.choose("Keep mine");
    std::vector<QWidget*> order;
    QWidget* widget = p.view->header()->backButton();
    // Follows the focus chain from Back until it comes round to Back again. The chain is a ring
    // through the whole window, so widgets that are hidden, take no Tab focus or lie outside the
    // panel are skipped. The limit of 500 steps ends the walk if it does not return.
    for (int step = 0; step < 500 && widget; ++step) {
        if (widget->isVisibleTo(p.view.get()) && widget->focusPolicy() & Qt::TabFocus &&
            p.view->isAncestorOf(widget)) {
            order.push_back(widget);
        }
        widget = widget->nextInFocusChain();
        if (widget == p.view->header()->backButton()) break;
    }
    std::vector<QWidget*> expected = {p.view->header()->backButton()};
    for (QPushButton* button : p.view->optionButtons()) expected.push_back(button);
    expected.push_back(p.view->stageButton());
    expected.push_back(p.view->cancelStagingButton());
    EXPECT_EQ(order, expected);
}

TEST(ConflictResolverView, AccessibilityElements) {
    Panel p;
    p.choose("Take theirs");
    const auto product = sm::Brand::productName();
    // The order is part of the expectation, as it is the order in which the panel is read. The "No
    // conflict" message and the restoring row are absent because they are hidden in this state,
    // and the staging text appears only because a choice was made first.
    const std::vector<AccessibleElement> expected = {
        {QAccessible::Client, ""},
        {QAccessible::Button, "Back to repo list"},
        {QAccessible::StaticText, "Resolve conflicts \u2014 Atlas"},
        {QAccessible::StaticText, product + explanation},
        {QAccessible::StaticText, "Yours: Your local edit, This Mac"},
        {QAccessible::StaticText, "Incoming: Incoming peer change, another device"},
        {QAccessible::Grouping, ""},
        {QAccessible::Button, "Keep mine for Atlas"},
        {QAccessible::Button, "Take theirs for Atlas"},
        // The restore banner, empty while there is no outcome to show.
        {QAccessible::Client, ""},
        {QAccessible::StaticText, takeTheirsText},
        {QAccessible::Grouping, ""},
        {QAccessible::Button, "Stage resolution"},
        {QAccessible::Button, "Cancel"},
    };
    EXPECT_EQ(orvel::test_support::accessibleElements(*p.view), expected);
}

}  // namespace conflict_resolver_view_tests
