/*
 * Checks the milestone list from both ends: how one timeline row turns into the text, marker and
 * spoken label of a line, and how the item model behind the list changes as the store moves. The
 * later tests share one path: a fixture puts a window of milestones into the store, the view is
 * opened for that project, the store or list is driven, and the model is read back after the
 * fixture settles. Settling matters, since the model is compared with the store's state after each
 * move. A window that is not fully loaded adds one count line after its milestones, so row numbers
 * and row counts include it.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QSignalSpy>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/TimelineScrubberView/MilestoneList.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberCopy.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TimelineScrubberFixture.hpp"

namespace milestone_list_tests {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::MilestoneListLine;
using orvel::orvel_menu_bar::MilestoneListModel;
using orvel::orvel_menu_bar::TimelineScrubberCopy;
using orvel::test_support::TimelineScrubberFixture;
using orvel::test_support::scrubberMilestones;
using orvel::test_support::scrubberProject;

// The braces fix the order of evaluation from left to right, so "s-" + label is built before label
// is moved into the title. As a call with parentheses the order would not be guaranteed and the
// identifier could be made from an emptied string.
sm::TimelineMilestoneRow row(std::string label, std::optional<std::string> count, sm::RecallFidelity fidelity,
                             bool present, bool selected) {
    return sm::TimelineMilestoneRow{"s-" + label, std::move(label), "4m ago", std::move(count), fidelity, present,
                                    selected};
}

TEST(MilestoneList, EachRowKindGetsItsMarkerTitleCountAndSpokenLabel) {
    using C = orvel::orvel_design::OrvelColors;
    // Pairs one input row with the full expected line. The count is optional because a row without
    // a file count must yield no count text at all, rather than an empty one.
    struct Case {
        const char* name;
        sm::TimelineMilestoneRow row;
        std::string marker;
        orvel::orvel_design::OrvelColor color;
        std::string title;
        std::optional<std::string> count;
        std::string spoken;
    };
    // The present overrides what the row says: "Tip" becomes "You are here", and its spoken label
    // ends with the live state even where the fidelity is near. For the other rows fidelity picks
    // the marker and the closing words, while selection picks the color, so exact rows appear both
    // selected and not.
    const std::vector<Case> cases = {
        {"the present, selected", row("Tip", std::string("3 files"), sm::RecallFidelity::exact, true, true),
         "location.fill", C::live, "You are here", std::string("\u00b7 3 files"),
         "You are here \u2014 the present, 4m ago, 3 files changed. Your live working state."},
        {"the present, not selected", row("Tip", std::nullopt, sm::RecallFidelity::near, true, false),
         "location.fill", C::live, "You are here", std::nullopt,
         "You are here \u2014 the present, 4m ago. Your live working state."},
        {"selected, exact", row("Refactor", std::string("1 file"), sm::RecallFidelity::exact, false, true),
         "circle.fill", C::primaryText, "Refactor", std::string("\u00b7 1 file"),
         "Refactor, 4m ago, 1 file changed; recalls exactly."},
        {"not selected, near", row("Draft", std::string("12 files"), sm::RecallFidelity::near, false, false),
         "circle.dotted", C::secondaryText, "Draft", std::string("\u00b7 12 files"),
         "Draft, 4m ago, 12 files changed; recalls to the nearest milestone."},
        {"no file count", row("Draft", std::nullopt, sm::RecallFidelity::exact, false, false), "circle.fill",
         C::secondaryText, "Draft", std::nullopt, "Draft, 4m ago; recalls exactly."},
    };
    // The spoken label is compared twice, once through the line and once straight from the copy,
    // so the two cannot drift apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MilestoneListLine line = MilestoneListLine::of(c.row);
        EXPECT_EQ(line.kind, MilestoneListLine::Kind::milestone);
        EXPECT_EQ(line.marker, c.marker);
        EXPECT_EQ(line.markerColor, c.color);
        EXPECT_EQ(line.title, c.title);
        EXPECT_EQ(line.selected, c.row.isSelected);
        EXPECT_EQ(line.relativeTime, "4m ago");
        EXPECT_EQ(line.fileCount, c.count);
        EXPECT_EQ(line.spoken, c.spoken);
        EXPECT_EQ(TimelineScrubberCopy::rowSpoken(c.row), c.spoken);
    }
    // Counts in decimal digits without grouping.
    const MilestoneListLine count = MilestoneListLine::loaded(40, 12000);
    EXPECT_EQ(count.kind, MilestoneListLine::Kind::loadedCount);
    EXPECT_EQ(count.marker, "ellipsis");
    EXPECT_EQ(count.title, "40 of 12000 loaded");
    EXPECT_EQ(count.spoken, "40 of 12000 loaded");
    EXPECT_EQ(TimelineScrubberCopy::trackEnd(false, 40, 12000), "40/12000");
    EXPECT_EQ(TimelineScrubberCopy::trackEnd(true, 40, 40), "Now");
    // The count line follows the rows only while pages remain.
    const std::vector<sm::TimelineMilestoneRow> rows = {cases[2].row};
    // With the same single row, a fully loaded window gives one line, and an unfinished one of 1
    // out of 9 ends in the count line.
    EXPECT_EQ(orvel::orvel_menu_bar::milestoneListLines(rows, true, 1, 1).size(), 1u);
    EXPECT_EQ(orvel::orvel_menu_bar::milestoneListLines(rows, false, 1, 9).back(), MilestoneListLine::loaded(1, 9));
}

// What the model told its views while lines were replaced.
struct ModelSignals {
    // The spies record from construction on, so an instance has to be made just before the change
    // under test. A new one per step keeps the signals of earlier steps out of the counts.
    explicit ModelSignals(MilestoneListModel& model)
        : changed(&model, &QAbstractItemModel::dataChanged), inserted(&model, &QAbstractItemModel::rowsInserted),
          removed(&model, &QAbstractItemModel::rowsRemoved), reset(&model, &QAbstractItemModel::modelReset) {}
    // The changed rows, as (first, last) runs.
    std::vector<std::pair<int, int>> changedRuns() {
        std::vector<std::pair<int, int>> runs;
        for (const auto& arguments : changed) {
            // The first two arguments of dataChanged are the top left and bottom right index, so
            // one signal becomes one inclusive run of rows, such as (10, 10) for a single row.
            runs.emplace_back(arguments.at(0).toModelIndex().row(), arguments.at(1).toModelIndex().row());
        }
        return runs;
    }
    QSignalSpy changed;
    QSignalSpy inserted;
    QSignalSpy removed;
    QSignalSpy reset;
};

TEST(MilestoneList, ScrubbingRepaintsOnlyTheRowsThatChangedAndAPageOnlyAddsRows) {
    TimelineScrubberFixture t;
    t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
    auto milestones = scrubberMilestones(100);
    const std::vector<sm::TimelineMilestone> firstHalf(milestones.begin(), milestones.begin() + 50);
    // 50 of 100 milestones are loaded with index 10 selected. The model therefore has 51 rows:
    // milestones at 0 to 49 and the count line at 50.
    t.showWindow("atlas", firstHalf, 100, std::string("page-2"), 10);
    auto& view = t.open("atlas");
    MilestoneListModel& model = view.milestonePanel()->list()->lines();
    ASSERT_EQ(model.rowCount(), 51);

    {
        ModelSignals seen(model);
        // The 100 milestones have indexes 0 to 99, so 20/99 lands on index 20. Row 10 loses the
        // selection and row 20 gains it, which makes two separate runs and leaves the rows between
        // them alone.
        t.f.store->scrubTimeline(20.0 / 99.0);
        t.settle();
        EXPECT_EQ(seen.changedRuns(), (std::vector<std::pair<int, int>>{{10, 10}, {20, 20}}));
        EXPECT_EQ(seen.inserted.count(), 0);
        EXPECT_EQ(seen.removed.count(), 0);
        EXPECT_EQ(seen.reset.count(), 0);
    }
    {
        // A redraw for anything else touches no row.
        ModelSignals seen(model);
        t.f.store->lastError.set(std::string("unrelated"));
        t.settle();
        EXPECT_EQ(seen.changed.count(), 0);
    }
    {
        // The next page: its rows come in before the count line, which
        // changes in place.
        ModelSignals seen(model);
        // The model goes from 51 rows to 100, as the full window has no count line. That is a
        // single insertion of 49 rows, and the one rewritten row is 50, where the count line
        // stood. The selection stays at 20, so no other row may be reported.
        t.showWindow("atlas", milestones, 100, std::nullopt, 20);
        EXPECT_EQ(model.rowCount(), 100);
        EXPECT_EQ(seen.reset.count(), 0);
        EXPECT_EQ(seen.removed.count(), 0);
        EXPECT_EQ(seen.inserted.count(), 1);
        const auto runs = seen.changedRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], std::make_pair(50, 50));
        EXPECT_EQ(model.rowAt(99)->title, "You are here");
    }
}

TEST(MilestoneList, RowsPatchedForANewSelectionMatchRowsMadeAfresh) {
    TimelineScrubberFixture t;
    t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
    auto milestones = scrubberMilestones(60);
    t.showWindow("atlas", std::vector<sm::TimelineMilestone>(milestones.begin(), milestones.begin() + 40), 60,
                 std::string("page-2"), 3);
    auto& view = t.open("atlas");
    // Builds the expected lines from nothing out of the store's current window, using the view's
    // own reference time. With another time the relative texts could differ although the patched
    // rows were right.
    const auto fresh = [&] {
        const auto& window = **t.f.store->timelineWindow;
        const sm::TimelineScrubberViewModel model(window, *t.f.store->timelineLineDiff);
        return orvel::orvel_menu_bar::milestoneListLines(model.rows(view.referenceTime()), window.fullyLoaded(),
                                                         model.loadedCount(), window.total());
    };
    // The moves build on each other, so their order is part of the test. Steps of 100 ask for more
    // than the 60 milestones in either direction, one move repeats an earlier fraction, one lets
    // time pass without touching the selection, and one replaces the window of 40 by all 60.
    const std::vector<std::function<void()>> moves = {
        [&] { t.f.store->scrubTimeline(0.3); },
        [&] { t.f.store->stepTimeline(-1); },
        [&] { t.f.store->scrubTimeline(0.3); },
        [&] { t.f.store->stepTimeline(-100); },
        [&] { t.f.clock->advance(std::chrono::minutes(3)); t.f.advance(std::chrono::seconds(60)); },
        [&] { t.f.store->scrubTimeline(0.6); },
        [&] { t.showWindow("atlas", milestones, 60, std::nullopt, 10); },
        [&] { t.f.store->stepTimeline(100); },
        [&] { t.f.store->stepTimeline(-1); },
    };
    // Comparing after each move, not just at the end, shows which move left a stale row; the trace
    // gives its index.
    for (std::size_t i = 0; i < moves.size(); ++i) {
        SCOPED_TRACE(i);
        moves[i]();
        t.settle();
        EXPECT_EQ(view.milestonePanel()->list()->lines().rows(), fresh());
    }
}

TEST(MilestoneList, ARowClickOrReturnPicksItsMilestoneAndTheCountLinePicksNothing) {
    TimelineScrubberFixture t;
    t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
    // Three milestones of 30 are loaded, so rows 0 to 2 are milestones and row 3 is the count
    // line.
    t.showWindow("atlas", scrubberMilestones(3), 30, std::string("page-2"), 0);
    auto& view = t.open("atlas");
    auto& list = *view.milestonePanel()->list();
    // Makes the row current and then delivers the key straight to the list, so the result does not
    // depend on which widget has the focus. sendEvent returns after the event is handled, which is
    // why the event can live on the stack.
    const auto activate = [&](int row, int key) {
        list.setCurrentIndex(list.model()->index(row, 0));
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&list, &event);
        t.settle();
    };
    activate(2, Qt::Key_Return);
    EXPECT_EQ((*t.f.store->timelineWindow)->selectedIndex(), 2);
    // Fractions spread over the whole history: index 2 of 30.
    EXPECT_DOUBLE_EQ(t.f.store->timelineDisplayFraction(), 2.0 / 29.0);
    activate(1, Qt::Key_Space);
    EXPECT_EQ((*t.f.store->timelineWindow)->selectedIndex(), 1);
    // Taken as a copy before the count line is activated. The selected index alone would not
    // reveal a motion that was started without changing the selection.
    const auto before = *t.f.store->timelineMotion;
    activate(3, Qt::Key_Return);
    EXPECT_EQ((*t.f.store->timelineWindow)->selectedIndex(), 1);
    EXPECT_EQ(*t.f.store->timelineMotion, before);
}

}  // namespace milestone_list_tests
