/*
 * Drives the timeline scrubber through a test fixture and checks it from three sides: the visible
 * widget parts, the named elements a screen reader meets, and the state left in the shared store.
 * Tests seed the store with projects and a milestone window, open the view, send input, settle
 * queued work, then compare. Input enters at the view or the track and comes back as store state
 * that the view redraws, so many tests assert both the stored selection and the drawn thumb
 * fraction. Time is driven by hand: coasting, the line-diff pause and the relative-time refresh
 * move only when a test advances them. Two tests also reach the view through the dropdown's
 * overlay panel.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ContentDiffArea.hpp"
#include "OrvelMenuBar/TimelineScrubberView/DeletedFileSearch.hpp"
#include "OrvelMenuBar/TimelineScrubberView/MilestoneList.hpp"
#include "OrvelMenuBar/TimelineScrubberView/RestoreBar.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineTrack.hpp"
#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TimelineFixtures.hpp"
#include "TestSupport/TimelineScrubberFixture.hpp"

namespace timeline_scrubber_view_tests {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::MilestoneListView;
using orvel::orvel_menu_bar::TimelineScrubberView;
using orvel::orvel_menu_bar::TimelineTrack;
using orvel::test_support::AccessibleElement;
using orvel::test_support::TimelineScrubberFixture;
using orvel::test_support::accessibleElements;
using orvel::test_support::scrubberMilestone;
using orvel::test_support::scrubberMilestones;
using orvel::test_support::scrubberProject;
using orvel::test_support::visibleParts;
using Parts = std::vector<std::string>;
using Elements = std::vector<AccessibleElement>;

// Short names for the two roles that fill most of the expected element lists; the slider and the
// text field are written out where they occur.
constexpr auto Static = QAccessible::StaticText;
constexpr auto Button = QAccessible::Button;

const std::string backRow = "borderless button \"Back\"";
const std::string clockImage = "image";
// Five entries in widget order. The last two literals have no comma between them, so they are one
// caption; adding a comma there would make a sixth part and break the comparisons that include
// this section.
const std::string searchParts[] = {
    "symbol arrow.uturn.backward.circle success",
    "label \"Deleted-file history\" headline",
    "field \"Search deleted-file history\"",
    "button \"Find\"",
    "label \"Search a filename or fragment. Restore is offered when the record names the version from before the "
    "file was deleted.\" caption2 secondary",
};

// Appends the pieces in the order given, so the result can be compared directly with a list in
// widget order. An empty piece adds nothing, and duplicates are kept.
template <class T>
std::vector<T> joined(std::initializer_list<std::vector<T>> pieces) {
    std::vector<T> all;
    for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
}
// With the element type named here and in joinElements, a piece can be a bare braced list such as
// {"label ..."} beside a piece returned by a helper.
Parts join(std::initializer_list<Parts> pieces) { return joined<std::string>(pieces); }
Elements joinElements(std::initializer_list<Elements> pieces) { return joined<AccessibleElement>(pieces); }
Parts searchSection() { return Parts(std::begin(searchParts), std::end(searchParts)); }
// The loading label stands between the back button and the clock image, and only when asked for.
// Cases therefore pass true exactly where the store's loading flag is set, not whenever the body
// text says that history is loading.
Parts heading(const std::string& name, bool loading = false) {
    Parts parts{backRow};
    if (loading) parts.push_back("label \"loading\u2026\" caption2 secondary");
    parts.push_back(clockImage);
    parts.push_back("label \"Timeline \u2014 " + name + "\" title");
    return parts;
}

// Spoken counterpart of heading, with the same name and loading arguments. It expects no element
// for the clock image, and the title is replaced by a longer sentence, so the two lists differ in
// length.
Elements headingElements(const std::string& name, bool loading = false) {
    Elements elements{{Button, "Back to repo list"}};
    if (loading) elements.push_back({Static, "Loading more milestones"});
    elements.push_back({Static, "Timeline for " + name +
                                    ". Inspect historical points, restore one file or folder, or restore the whole "
                                    "project to an earlier point."});
    return elements;
}

// The elements a screen reader meets, less the containers that carry no
// name of their own.
Elements namedElements(QWidget& view) {
    // The order of the accessible tree is kept, so comparing the result also checks the reading
    // order, not just which names are present.
    Elements named;
    for (const AccessibleElement& element : accessibleElements(view)) {
        if (!element.name.empty()) named.push_back(element);
    }
    return named;
}

// Four elements against the five visible parts of the same section: the leading symbol has no
// entry here. The field's spoken name also differs from its visible text, so a change to one does
// not carry over to the other.
const Elements searchElements = {
    {Static, "Deleted-file history"},
    {QAccessible::EditableText, "Search historical deletion records"},
    {Button, "Find"},
    {Static,
     "Search a filename or fragment. Restore is offered when the record names the version from before the file was "
     "deleted."},
};

// The states of the content, each with its widget tree and its elements,
// and a screenshot.
TEST(TimelineScrubberView, EachContentStateShowsItsPartsAndElements) {
    // One row of the table. The arrange function runs before the view is opened, so it shapes what
    // the view finds when it appears. loadPending comes last with a default, so only the case that
    // needs it has to spell it out.
    struct Case {
        const char* name;
        std::function<void(TimelineScrubberFixture&)> arrange;
        Parts parts;
        Elements elements;
        // The first load (started as the view appears) has not answered.
        bool loadPending = false;
    };
    const std::string atPresent = "label \"You're at the present. Scrub back to inspect an earlier point.\" caption secondary";
    const std::vector<Case> cases = {
        {"scrubber-no-window",
         [](TimelineScrubberFixture&) {},
         join({heading("Atlas"), {"label \"Loading history\u2026\" caption secondary"}}),
         joinElements({headingElements("Atlas"), {{Static, "Loading history\u2026"}}}), true},
        {"scrubber-empty-loading",
         [](TimelineScrubberFixture& t) {
             // An empty window is not the same as no window: with one present the deleted-file
             // search is shown as well. The loading flag then decides between "Loading history…"
             // and "No history yet for this project."
             t.showWindow("atlas", {});
             t.f.store->timelineLoading.set(true);
         },
         join({heading("Atlas", true), {"label \"Loading history\u2026\" caption secondary"}, searchSection()}),
         joinElements({headingElements("Atlas", true), {{Static, "Loading history\u2026"}}, searchElements})},
        {"scrubber-empty",
         [](TimelineScrubberFixture& t) { t.showWindow("atlas", {}); },
         join({heading("Atlas"), {"label \"No history yet for this project.\" caption secondary"}, searchSection()}),
         joinElements({headingElements("Atlas"), {{Static, "No history yet for this project."}}, searchElements})},
        {"scrubber-present",
         [](TimelineScrubberFixture& t) {
             // No selected index is given and the view is expected on the last milestone, m1,
             // drawn as "You are here" with the thumb at 1. m0 has a file count of 3 but no paths,
             // which is why its row shows a count. The label left of the track is the time of the
             // oldest loaded milestone, m0, not of the selected one.
             t.showWindow("atlas", {scrubberMilestone("m0", 120, 3), scrubberMilestone("m1", 5, std::nullopt,
                                                                                     sm::RecallFidelity::near)});
         },
         join({heading("Atlas"),
               {"milestone list",
                "  circle.fill secondaryText \"Milestone m0\" \"2h ago\" \"\u00b7 3 files\"",
                "  location.fill live \"You are here\" semibold \"5m ago\" chevron.right",
                "symbol location.fill live", "label \"You are here\" headline",
                "label \"Nov 14, 2023, 10:08\u202fPM\" caption secondary",
                "label \"\u00b7 recall: near\" caption2 secondary", "label \"Changed files\" headline",
                "symbol questionmark.folder secondary",
                "label \"Preview unavailable. This daemon did not provide measured changed-file paths for the "
                "selected milestone.\" caption secondary",
                "label \"Content diff\" headline", "symbol questionmark.text.page secondary",
                "label \"Content diff unavailable. This daemon supplied no measured content for the selected "
                "milestone.\" caption secondary",
                "label \"8:13\u202fPM\" caption2 secondary", "track 1 accent", "label \"Now\" caption2 secondary",
                atPresent},
               searchSection()}),
         joinElements({headingElements("Atlas"),
               {{Button, "Milestone m0, 2h ago, 3 files changed; recalls exactly."},
                {Button, "You are here \u2014 the present, 5m ago. Your live working state."},
                {Static, "You are here \u2014 the present, 5m ago. Your live working state."},
                {Static, "Changed files"},
                {Static, "Changed-file preview unavailable because the daemon supplied no measured paths."},
                {Static, "Content diff"},
                {Static, "Content diff unavailable because the daemon supplied no measured content."},
                {Static, "8:13\u202fPM"},
                {QAccessible::Slider, "Timeline scrubber for Atlas. Drag or use the trackpad to move through "
                                      "history; left and right arrows fine-step."},
                {Static, "Now"},
                {Static, "You're at the present. Scrub back to inspect an earlier point."}},
               searchElements})},
        {"scrubber-partly-loaded",
         [](TimelineScrubberFixture& t) {
             // Two milestones of 120 are loaded and more pages remain, so the newest loaded one,
             // m1, is an ordinary row and not "You are here", and the track ends in "2/120"
             // instead of "Now". Index 0 is selected, which puts the thumb at 0 and offers the
             // restore buttons. The measured path notes.md gives both the "1 file" count and the
             // row under "Changed files".
             t.showWindow("atlas",
                          {scrubberMilestone("m0", 180, std::vector<std::string>{"notes.md"},
                                             std::vector<sm::MilestonePathChange>{{"notes.md",
                                                                                   sm::MilestoneChangeStatus::modified}}),
                           scrubberMilestone("m1", 60, std::nullopt)},
                          120, std::string("page-2"), 0);
         },
         join({heading("Atlas"),
               {"milestone list",
                "  circle.fill primaryText \"Milestone m0\" semibold \"3h ago\" \"\u00b7 1 file\" chevron.right",
                "  circle.fill secondaryText \"Milestone m1\" \"1h ago\"",
                "  ellipsis primaryText \"2 of 120 loaded\"", "symbol clock accent",
                "label \"Milestone m0\" headline", "label \"Nov 14, 2023, 7:13\u202fPM\" caption secondary",
                "label \"\u00b7 recall: exact\" caption2 secondary", "label \"\u00b7 1 file\" caption2 secondary",
                "label \"Changed files\" headline", "symbol doc.text accent", "label \"notes.md\" monoCaption",
                "borderless button \"Restore this file\" caption", "label \"Content diff\" headline",
                "symbol questionmark.text.page secondary",
                "label \"Content diff unavailable. This daemon supplied no measured content for the selected "
                "milestone.\" caption secondary",
                "label \"7:13\u202fPM\" caption2 secondary", "track 0 accent", "label \"2/120\" caption2 secondary",
                "button \"Restore everything to this point\""},
               searchSection()}),
         joinElements({headingElements("Atlas"),
               {{Button, "Milestone m0, 3h ago, 1 file changed; recalls exactly."},
                {Button, "Milestone m1, 1h ago; recalls exactly."},
                {Static, "2 of 120 loaded"},
                {Static, "Milestone m0, 3h ago, 1 file changed; recalls exactly."},
                {Static, "Changed files"},
                {Static, "notes.md"},
                {Button, "Restore this file notes.md"},
                {Static, "Content diff"},
                {Static, "Content diff unavailable because the daemon supplied no measured content."},
                {Static, "7:13\u202fPM"},
                {QAccessible::Slider, "Timeline scrubber for Atlas. Drag or use the trackpad to move through "
                                      "history; left and right arrows fine-step."},
                {Static, "2/120"},
                {Button, "Restore everything to this point: Milestone m0, 7:13\u202fPM. Your files will be set to how "
                         "they were at 7:13\u202fPM. Your current work is saved first as a checkpoint, so you can "
                         "undo this."}},
               searchElements})},
    };
    // Each case gets a new fixture, so no window, flag or scripted answer carries over. The trace
    // adds the case name to failure messages, which otherwise would point at the same few lines
    // for all the cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineScrubberFixture t;
        // Listed before the view opens so that the heading can show the name "Atlas"; for an
        // unlisted project the title falls back to the identifier.
        t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
        c.arrange(t);
        // A pending case passes false so that the view is examined before the load started by its
        // appearance is answered. The other cases are examined after the work has settled.
        auto& view = t.open("atlas", !c.loadPending);
        EXPECT_EQ(visibleParts(view), c.parts);
        EXPECT_EQ(namedElements(view), c.elements);
        EXPECT_GE(view.height(), TimelineScrubberView::minimumViewHeight);
        orvel::test_support::saveWidgetScreenshot(t.host->widget, c.name);
    }
}

// Presses, moves and releases on a widget with the given event times.
void pointer(QWidget& widget, QEvent::Type type, double x, unsigned long ms) {
    // Qt's mouse events carry two button values: the button that caused the event and the buttons
    // still held after it. A move has no causing button but the left one held; a release is caused
    // by the left button and leaves none held.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    // The x is local to the widget and may lie outside it. The event is sent straight to the
    // widget without any hit test, so a drag to -0.5 or 1.6 of the width still arrives, much as it
    // would with the mouse grabbed.
    const QPointF local(x, widget.height() / 2.0);
    QMouseEvent event(type, local, widget.mapToGlobal(local), button, held, Qt::NoModifier);
    // The event time is set by hand because release speed depends on it: the same distance over a
    // shorter time is a faster flick. Without it the speed would not be under the test's control.
    event.setTimestamp(ms);
    QApplication::sendEvent(&widget, &event);
}

// Sends one key press without modifiers and tells whether a receiver accepted it. QApplication
// offers an ignored key press to the parent widgets in turn, so true can also mean that an
// ancestor of the widget took the key.
bool press(QWidget& widget, int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    // A new QKeyEvent starts out accepted. Clearing that first means a true result comes from a
    // widget that took the key and not from the initial state.
    event.ignore();
    QApplication::sendEvent(&widget, &event);
    return event.isAccepted();
}

// visualRect gives viewport coordinates, and an item view receives its mouse input through the
// viewport, so both events go there and not to the list widget itself. The press and the release
// share one point, which makes them a click and not a drag.
void clickRow(MilestoneListView& list, int row) {
    const QPoint at = list.visualRect(list.model()->index(row, 0)).center();
    QMouseEvent down(QEvent::MouseButtonPress, at, list.viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, list.viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &up);
}

// The first dereference reads the store's current value, the arrow goes through the optional
// inside it. A window must therefore be present; calling this with none set is undefined
// behaviour.
std::int64_t selectedIndex(const TimelineScrubberFixture& t) { return (*t.f.store->timelineWindow)->selectedIndex(); }

// Whether a load starts depends on whose window the store holds when the view appears: none or
// another project's gives one load, this project's gives none.
TEST(TimelineScrubberView, AppearingWithoutThisProjectsWindowStartsOneLoadAndOffersNothingMeanwhile) {
    struct Case {
        const char* name;
        std::optional<std::string> windowOf;  // the store's window before the view appears
        std::size_t loads;
    };
    const std::vector<Case> cases = {
        {"no window", std::nullopt, 1},
        {"this project's window", std::string("atlas"), 0},
        {"another project's window", std::string("borealis"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineScrubberFixture t;
        t.f.store->repos.set({scrubberProject("atlas", "Atlas"), scrubberProject("borealis", "Borealis")});
        if (c.windowOf) t.showWindow(*c.windowOf, scrubberMilestones(3), 3, std::nullopt, 0);
        // The load answers with this project's two milestones.
        t.f.scripted->script("timeline.milestones", orvel::test_support::milestonePage("a", 2));
        // Opened without settling, so the checks that follow see the view while the load is still
        // unanswered. For a view that already has its own window, the scripted answer simply goes
        // unused.
        auto& view = t.open("atlas", false);
        if (c.windowOf == std::optional<std::string>("borealis")) {
            // Borealis's milestones are not drawn under Atlas's title, and
            // nothing of them can be restored from here.
            EXPECT_EQ(visibleParts(view), join({heading("Atlas"), {"label \"Loading history\u2026\" caption secondary"}}));
            EXPECT_FALSE(view.restoreBar()->isVisibleTo(&view));
            // Both restore calls are made directly on the view, although the bar is hidden. The
            // phase staying idle shows that the view itself declines while the window belongs to
            // another project, and that this does not rest on the button being out of reach.
            view.restoreEverything();
            view.restoreFile("m0");
            EXPECT_EQ(*t.f.store->restorePhase, sm::RestorePhase::idle());
        }
        t.settle();
        // Opening again, or redrawing, starts nothing more.
        view.render();
        // Hiding and showing the host makes the view appear a second time. By then the window is
        // this project's, so the count below must not grow.
        t.host->widget.hide();
        t.host->widget.show();
        t.settle();
        const auto loads = t.f.scripted->calls("timeline.milestones");
        // Requires the exact number of loads for the case, then checks that each one asked for
        // this project. For the case that starts with its own window the list is empty and the
        // loop after it does nothing. A failing ASSERT leaves the whole test function, so later
        // cases would not run.
        ASSERT_EQ(loads.size(), c.loads);
        for (const auto& load : loads) EXPECT_EQ(load.arguments.at("repoID"), "atlas");
        ASSERT_TRUE(t.f.store->timelineWindow->has_value());
        EXPECT_EQ((*t.f.store->timelineWindow)->repoID(), "atlas");
        EXPECT_TRUE(view.milestonePanel()->isVisibleTo(&view));
    }
}

TEST(TimelineScrubberView, TitleNamesTheListedProjectOrItsIdentifierAndTheTrackTheWindowsName) {
    // The project list is left empty here on purpose of the first half: title and spoken label
    // then have only the identifier "atlas" to show.
    TimelineScrubberFixture t;
    t.showWindow("atlas", scrubberMilestones(2));
    auto& view = t.open("atlas");
    // Not listed: the identifier, in the title and its spoken label.
    EXPECT_EQ(view.header()->title(), "Timeline \u2014 atlas");
    EXPECT_EQ(namedElements(*view.header()), headingElements("atlas"));
    EXPECT_EQ(view.track()->accessibleName().toStdString(),
              "Timeline scrubber for atlas. Drag or use the trackpad to move through history; left and right arrows "
              "fine-step.");
    // The track's own label is there for assistive technologies only.
    QAccessibleInterface* track = QAccessible::queryAccessibleInterface(view.track());
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->text(QAccessible::Description).toStdString(), "Timeline position");
    // The accessible description is compared against the visible parts to show that it is not
    // drawn anywhere in the view.
    const Parts shown = visibleParts(view);
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [](const std::string& part) {
        return part.find("Timeline position") != std::string::npos;
    }));
    // Listed later under a name: the title follows; the track keeps the
    // window's name.
    t.f.store->repos.set({scrubberProject("atlas", "Atlas & Co")});
    // The name contains an ampersand, which many Qt controls read as a mnemonic marker. Both the
    // header's title and the label's own text are expected to hold it once and unchanged.
    t.settle();
    EXPECT_EQ(view.header()->title(), "Timeline \u2014 Atlas & Co");
    EXPECT_EQ(view.header()->titleLabel()->text().toStdString(), "Timeline \u2014 Atlas & Co");
    EXPECT_EQ(view.track()->accessibleName().toStdString(),
              "Timeline scrubber for atlas. Drag or use the trackpad to move through history; left and right arrows "
              "fine-step.");
}

TEST(TimelineScrubberView, KeysOnTheTrackStepThroughLoadedMilestonesAndStopAtTheEnds) {
    struct Case {
        const char* name;
        std::int64_t from;
        int key;
        std::int64_t to;
    };
    // Four milestones are loaded, so the indexes run from 0 to 3. At either end the step is held
    // there: it neither wraps round nor leaves the range.
    const std::vector<Case> cases = {
        {"left steps back", 2, Qt::Key_Left, 1},
        {"right steps on", 1, Qt::Key_Right, 2},
        {"left at the first milestone", 0, Qt::Key_Left, 0},
        {"right at the last loaded one", 3, Qt::Key_Right, 3},
        {"up does nothing", 2, Qt::Key_Up, 2},
        {"down does nothing", 2, Qt::Key_Down, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineScrubberFixture t;
        t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
        t.showWindow("atlas", scrubberMilestones(4), 4, std::nullopt, c.from);
        auto& view = t.open("atlas");
        // This is a copy of the motion, not a reference, so it keeps the value from before the key
        // press for the comparison below.
        const auto before = *t.f.store->timelineMotion;
        EXPECT_TRUE(press(*view.track(), c.key));
        t.settle();
        EXPECT_EQ(selectedIndex(t), c.to);
        // Up and Down are accepted like the other keys, but must leave the stored motion exactly
        // as it was, not merely the selected index.
        if (c.key == Qt::Key_Up || c.key == Qt::Key_Down) {
            EXPECT_EQ(*t.f.store->timelineMotion, before);
        }
        // Four milestones have three gaps between them, so index 1 sits at 1/3 and index 3 at 1.
        EXPECT_DOUBLE_EQ(view.track()->fraction(), static_cast<double>(c.to) / 3.0);
    }
}

TEST(TimelineScrubberView, PointerOnTheTrackScrubsTheStoreAndAStillReleaseSettles) {
    // Positions are fractions of the track's width, so the cases do not depend on the size the
    // layout gives the track. Values below 0 or above 1 stand for a pointer dragged off either
    // end.
    struct Step {
        QEvent::Type type;
        double at;  // a fraction of the track's width
        unsigned long ms;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::int64_t selected;
        std::optional<double> shownFraction;  // the thumb, when it follows the pointer
    };
    // With 11 milestones the thumb fraction times 10 gives the index: 0.5 is milestone 5. Out of
    // range, -0.5 is held to 0 and 1.6 to 1, giving milestones 0 and 10. In the last case 0.52
    // lies at 5.2, so the nearest is 5, and after the release the thumb rests at 0.5 and no longer
    // under the pointer.
    const std::vector<Case> cases = {
        {"a press at the leading edge", {{QEvent::MouseButtonPress, 0, 0}}, 0, 0.0},
        {"a press in the middle", {{QEvent::MouseButtonPress, 0.5, 0}}, 5, 0.5},
        {"dragged past the leading edge", {{QEvent::MouseButtonPress, 0.3, 0}, {QEvent::MouseMove, -0.5, 16}}, 0, 0.0},
        {"dragged past the trailing edge", {{QEvent::MouseButtonPress, 0.3, 0}, {QEvent::MouseMove, 1.6, 16}}, 10,
         1.0},
        {"a still release snaps to the nearest milestone",
         {{QEvent::MouseButtonPress, 0.52, 0}, {QEvent::MouseButtonRelease, 0.52, 400}}, 5, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineScrubberFixture t;
        t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
        t.showWindow("atlas", scrubberMilestones(11), 11, std::nullopt, 2);
        auto& view = t.open("atlas");
        TimelineTrack& track = *view.track();
        // Makes sure the track has been laid out; with a width near zero all the fractions would
        // fall on almost the same x.
        ASSERT_GT(track.width(), 100);
        for (const Step& step : c.steps) pointer(track, step.type, step.at * track.width(), step.ms);
        t.settle();
        EXPECT_EQ(selectedIndex(t), c.selected);
        // No case may leave a coast running: the first four never release, and the last holds
        // still for 400 ms before its release, which leaves no speed to coast with.
        EXPECT_EQ(t.f.store->timelineMomentumTask, nullptr);
        if (c.shownFraction) {
            EXPECT_NEAR(track.fraction(), *c.shownFraction, 1e-9);
        }
    }
}

TEST(TimelineScrubberView, AFlickCoastsToItsEndWithTheViewAttachedAndARowClickCancelsIt) {
    // The same flick is run twice. Left alone it must match the motion model exactly; with a click
    // midway it must stop on the clicked row and stay there.
    for (const bool clickMidway : {false, true}) {
        SCOPED_TRACE(clickMidway ? "a row clicked midway" : "left alone");
        TimelineScrubberFixture t;
        t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
        t.showWindow("atlas", scrubberMilestones(41), 41, std::nullopt, 0);
        auto& view = t.open("atlas");
        TimelineTrack& track = *view.track();
        const double width = track.width();
        // 0 to a quarter of the track in 100 ms: 2.5 track widths a second.
        pointer(track, QEvent::MouseButtonPress, 0, 1000);
        // Both moves cover an eighth of the width in 50 ms, so the speed is 2.5 widths a second
        // whichever stretch is measured. The release carries the time of the last move, so no rest
        // before it lowers the speed.
        pointer(track, QEvent::MouseMove, width / 8, 1050);
        pointer(track, QEvent::MouseMove, width / 4, 1100);
        pointer(track, QEvent::MouseButtonRelease, width / 4, 1100);
        t.settle();
        ASSERT_NE(t.f.store->timelineMomentumTask, nullptr) << "the release coasts";
        ASSERT_EQ((*t.f.store->timelineMotion)->phase, sm::TimelineScrubMotion::Phase::coasting);
        EXPECT_NEAR((*t.f.store->timelineMotion)->velocity, 2.5, 1e-9);

        // The coast as the motion model runs it alone.
        sm::TimelineScrubUpdate expected{**t.f.store->timelineWindow, **t.f.store->timelineMotion};
        int frames = 0;
        // The limit of 1000 frames ends the loop even if the motion never stops coasting.
        while (expected.motion.phase == sm::TimelineScrubMotion::Phase::coasting && frames < 1000) {
            expected = sm::TimelineScrubMotionReducer::advance(expected, 1.0 / 60.0);
            ++frames;
        }
        // The click comes at frame 10, so the coast has to last well beyond that for the click to
        // land in the middle of it.
        ASSERT_GT(frames, 20);

        // Runs five frames more than the model needs. They show that nothing moves once the coast
        // has ended, and after a click the many remaining frames show that no leftover tick moves
        // the selection off row 3.
        for (int frame = 0; frame < frames + 5; ++frame) {
            if (clickMidway && frame == 10) {
                clickRow(*view.milestonePanel()->list(), 3);
                t.settle();
                EXPECT_EQ(t.f.store->timelineMomentumTask, nullptr) << "the click ends the coast";
                EXPECT_EQ(selectedIndex(t), 3);
            }
            t.f.advance(orvel::orvel_menu_bar::SyncStore::timelineFrameInterval);
            // Settling after each frame lets the view redraw the new thumb position while the
            // coast is still running. If drawing it counted as a scrub, the coast would be
            // disturbed and the result would drift from the model.
            t.settle();
        }
        EXPECT_EQ(t.f.store->timelineMomentumTask, nullptr);
        if (clickMidway) {
            EXPECT_EQ(selectedIndex(t), 3);
            // Row 3 of 41 milestones lies at 3/40, or 0.075, so the thumb has moved to the clicked
            // row and does not stay where the coast had brought it.
            EXPECT_NEAR(view.track()->fraction(), 3.0 / 40.0, 1e-9);
        } else {
            // Every frame ran: the shown value never fed back into the store.
            EXPECT_EQ(**t.f.store->timelineWindow, expected.window);
            EXPECT_EQ(**t.f.store->timelineMotion, expected.motion);
            EXPECT_DOUBLE_EQ(view.track()->fraction(), expected.motion.fraction);
            // Guards against the store and the model agreeing on a coast that hardly moved: the
            // release was at a quarter of the track, index 10, and the end must lie beyond 25.
            EXPECT_GT(selectedIndex(t), 25);
        }
    }
}

TEST(TimelineScrubberView, AValueSetThroughTheTracksElementScrubsTheStore) {
    TimelineScrubberFixture t;
    t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
    t.showWindow("atlas", scrubberMilestones(5), 5, std::nullopt, 4);
    auto& view = t.open("atlas");
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(view.track());
    ASSERT_NE(element, nullptr);
    // Checked before use because queryAccessibleInterface and valueInterface both return null
    // where there is nothing to offer, and the lines below call through them.
    ASSERT_NE(element->valueInterface(), nullptr);
    EXPECT_DOUBLE_EQ(element->valueInterface()->currentValue().toDouble(), 1.0);
    // Five milestones have four gaps, so 0.25 is exactly index 1. The value read back afterwards
    // is the same 0.25, with no snapping to hide a wrong conversion.
    element->valueInterface()->setCurrentValue(0.25);
    t.settle();
    EXPECT_EQ(selectedIndex(t), 1);
    EXPECT_DOUBLE_EQ(element->valueInterface()->currentValue().toDouble(), 0.25);
}

// Three ways of going straight to a milestone in the dropdown's timeline:
// clicking its row, "Inspect point…" of a deleted file, and a value set
// through the track's element. Each is a drag there and a release on the
// spot: the selection settles, so after the pause the worker is asked for
// that milestone's line diff, once, and the diff area shows it.
TEST(TimelineScrubberView, GoingStraightToAMilestoneShowsItsLineDiff) {
    struct Case {
        const char* name;
        std::function<void(TimelineScrubberView&, TimelineScrubberFixture&)> jump;
    };
    // Each way of jumping ends at index 1, which is why one scripted diff for m1 serves them all:
    // row 1, the last milestone before the deletion, and 0.25 of four gaps.
    const std::vector<Case> cases = {
        {"timeline-row-click", [](TimelineScrubberView& view, TimelineScrubberFixture&) {
             clickRow(*view.milestonePanel()->list(), 1);
         }},
        {"timeline-inspect-point", [](TimelineScrubberView& view, TimelineScrubberFixture& t) {
             // Deleted between m1 (4 minutes old) and m2 (3 minutes old).
             const double now = orvel::test_support::scrubberClockMillis / 1000.0;
             const sm::GhostHit deleted{"notes.md", "hash-notes", "kill1", "delete", sm::UnixTime{now - 3.5 * 60},
                                        std::string("live1")};
             t.f.store->ghostRepoID.set(std::string("atlas"));
             t.f.store->ghostQuery.set(std::string("notes"));
             t.f.store->ghostHits.set({deleted});
             // Settled before the call below so that the view has taken in the new search results
             // when it is asked to inspect one of them by id and path.
             t.f.settle();
             view.deletedFileSearch()->inspect(deleted.id(), deleted.path);
         }},
        {"timeline-track-element", [](TimelineScrubberView& view, TimelineScrubberFixture&) {
             QAccessible::queryAccessibleInterface(view.track())->valueInterface()->setCurrentValue(0.25);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineScrubberFixture t;
        // The last argument turns line diffs on for the project, which this test depends on.
        t.f.store->repos.set({scrubberProject("atlas", "Atlas", true, /*lineDiff=*/true)});
        t.showWindow("atlas", scrubberMilestones(5), 5, std::nullopt, 4);
        t.f.store->overlay.set(orvel::orvel_menu_bar::SyncStore::Overlay::timeTravel("atlas"));
        orvel::orvel_menu_bar::RepoListViewEnvironment environment;
        // The environment is given the scrubber before the dropdown is built from it. The locale
        // and time zone are set as well, so that times in the view do not depend on the machine
        // running the test.
        orvel::orvel_menu_bar::installTimelineScrubber(environment, TimelineScrubberFixture::usEnglishUTC());
        environment.availableHeight = [] { return 1000; };
        orvel::orvel_menu_bar::RepoListView dropdown(t.f.store, environment);
        dropdown.show();
        t.f.settle();
        // The panel comes back as a general type; the cast both reaches the scrubber's own methods
        // and proves that the time-travel overlay is shown by it.
        auto* view = dynamic_cast<TimelineScrubberView*>(dropdown.overlayPanel());
        ASSERT_NE(view, nullptr);
        sm::MilestoneLineDiff diff = orvel::test_support::lineDiffFor("m1");
        diff.files[0].added = 1;
        diff.files[0].removed = 1;
        diff.files[0].hunks = {{3, 3, 3, 3,
                                {{sm::LineDiffLineKind::context, "## Chapter one", 3, 3},
                                 {sm::LineDiffLineKind::remove, "It was a dark night.", 4, std::nullopt},
                                 {sm::LineDiffLineKind::add, "It was a stormy night.", std::nullopt, 4},
                                 {sm::LineDiffLineKind::context, "The end.", 5, 5}}}};
        t.f.scripted->script("timeline.lineDiff", diff);

        c.jump(*view, t);
        t.f.settle();
        ASSERT_EQ(selectedIndex(t), 1);
        // An idle motion is the condition for the diff request that follows: a jump that left the
        // motion dragging or coasting would not count as settled.
        EXPECT_EQ((*t.f.store->timelineMotion)->phase, sm::TimelineScrubMotion::Phase::idle) << "settled";
        EXPECT_EQ(t.f.store->timelineMomentumTask, nullptr);
        EXPECT_EQ(t.f.scripted->callCount("timeline.lineDiff"), 0u) << "nothing before the pause";

        t.f.advance(orvel::orvel_menu_bar::SyncStore::lineDiffDebounceInterval);
        // Exactly one request, and for m1: a request for the milestone selected at the start would
        // show up here as a second call or a different id.
        const auto requests = t.f.scripted->calls("timeline.lineDiff");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].arguments.value("snapshotID", ""), "m1");
        ASSERT_EQ(t.f.store->timelineLineDiff->presentationCase, sm::TimelineLineDiffPresentation::Case::ready);
        const auto parts = visibleParts(*view);
        EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [](const std::string& part) {
            return part.find("It was a stormy night.") != std::string::npos;
        }))
            << "the diff area shows the milestone's lines";
        // The dropdown as it then looks, once its layout has caught up.
        for (int round = 0; round < 5; ++round) {
            QApplication::processEvents();
            t.f.settle();
        }
        orvel::test_support::saveWidgetScreenshot(dropdown, c.name);
        // Later steps ask for nothing more.
        t.f.advance(orvel::orvel_menu_bar::SyncStore::lineDiffDebounceInterval * 5);
        EXPECT_EQ(t.f.scripted->callCount("timeline.lineDiff"), 1u);
    }
}

TEST(TimelineScrubberView, RelativeTimesAreRefreshedEverySixtySecondsFromTheStoresClock) {
    TimelineScrubberFixture t;
    t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
    // Ages are in minutes, so 0.5 is the "30s ago" below.
    t.showWindow("atlas", {scrubberMilestone("m0", 3), scrubberMilestone("m1", 0.5)});
    auto& view = t.open("atlas");
    const auto times = [&] {
        std::vector<std::string> shown;
        for (const auto& line : view.milestonePanel()->list()->lines().rows()) shown.push_back(line.relativeTime);
        return shown;
    };
    EXPECT_EQ(times(), (std::vector<std::string>{"3m ago", "30s ago"}));
    // The clock moves on; the times wait for the next refresh, even through
    // a redraw the store asks for.
    t.f.clock->advance(std::chrono::minutes(2));
    t.f.store->timelineLoading.set(false);
    t.settle();
    EXPECT_EQ(times(), (std::vector<std::string>{"3m ago", "30s ago"}));
    t.f.advance(std::chrono::seconds(59));
    EXPECT_EQ(times(), (std::vector<std::string>{"3m ago", "30s ago"}));
    // This completes the 60 seconds. The ages are now 3 + 2 and 0.5 + 2 minutes, shown as "5m ago"
    // and "2m ago": the half minute is dropped. The 60 seconds run on the timer do not add to the
    // ages.
    t.f.advance(std::chrono::seconds(1));
    EXPECT_EQ(times(), (std::vector<std::string>{"5m ago", "2m ago"}));
    t.f.clock->advance(std::chrono::minutes(60));
    // A second full interval shows that the refresh repeats. The ages are 65 and 62.5 minutes, and
    // both read "1h ago".
    t.f.advance(std::chrono::seconds(60));
    EXPECT_EQ(times(), (std::vector<std::string>{"1h ago", "1h ago"}));
    // A view that is gone leaves no refresh behind.
    t.close();
    EXPECT_EQ(t.f.timer->pendingCount(), 0u);
}

TEST(TimelineScrubberView, ListAndViewKeepTheirHeightsWhateverTheHistory) {
    TimelineScrubberFixture t;
    t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
    // The total equals the number loaded, so the row count below is the milestones alone.
    t.showWindow("atlas", scrubberMilestones(10'000), 10'000, std::nullopt, 0);
    auto& view = t.open("atlas");
    MilestoneListView& list = *view.milestonePanel()->list();
    // With 10,000 rows the list stops at its maximum height and scrolls; with one row, further
    // down, it shrinks below that and the scroll bar goes. The second window is set on the open
    // view, so the height has to follow a change of history too.
    EXPECT_EQ(list.height(), MilestoneListView::maximumListHeight);
    EXPECT_TRUE(list.verticalScrollBar()->isVisible());
    EXPECT_EQ(list.model()->rowCount(), 10'000);
    EXPECT_GE(view.height(), TimelineScrubberView::minimumViewHeight);

    t.showWindow("atlas", scrubberMilestones(1));
    EXPECT_LT(list.height(), MilestoneListView::maximumListHeight);
    EXPECT_FALSE(list.verticalScrollBar()->isVisible());
}

TEST(TimelineScrubberView, ReturnWhereNoControlTakesItIsFindOnce) {
    TimelineScrubberFixture t;
    t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
    t.showWindow("atlas", scrubberMilestones(3), 3, std::nullopt, 1);
    auto& view = t.open("atlas");
    view.deletedFileSearch()->field()->setText(QStringLiteral("notes"));
    // Two empty answers are queued, one for each of the two searches expected below.
    t.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{});
    t.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{});
    // Return on the track, which takes no Return, reaches the view: "Find".
    EXPECT_TRUE(press(*view.track(), Qt::Key_Return));
    t.settle();
    ASSERT_EQ(t.f.scripted->calls("ghost.find").size(), 1u);
    // Return in the field is its submit, and nothing else.
    view.deletedFileSearch()->field()->setText(QStringLiteral(" notes "));
    view.deletedFileSearch()->field()->setFocus();
    EXPECT_TRUE(press(*view.deletedFileSearch()->field(), Qt::Key_Return));
    t.settle();
    const auto searches = t.f.scripted->calls("ghost.find");
    // The count would be three if Return in the field were both submitted there and passed on to
    // the view. The second query keeps its surrounding spaces, so the text is sent as typed and
    // not trimmed.
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0].arguments.at("query"), "notes");
    EXPECT_EQ(searches[1].arguments.at("query"), " notes ");
    EXPECT_EQ(*t.f.store->ghostQuery, " notes ");
}

TEST(TimelineScrubberView, BackEndsTheCoastAndReturnsToTheListAndTheDropdownShowsTheScrubber) {
    TimelineScrubberFixture t;
    t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
    t.showWindow("atlas", scrubberMilestones(41), 41, std::nullopt, 0);
    t.f.store->overlay.set(orvel::orvel_menu_bar::SyncStore::Overlay::timeTravel("atlas"));
    auto& view = t.open("atlas");
    // The scrub puts the thumb at 0.2 and the momentum starts a coast from there, set up through
    // the store directly because the way it began does not matter here.
    t.f.store->scrubTimeline(0.2);
    t.f.store->startTimelineMomentum(2.0);
    t.settle();
    ASSERT_NE(t.f.store->timelineMomentumTask, nullptr);
    // Going back must do two separate things: stop the coast, so that no frame keeps moving a
    // timeline that has been left, and clear the overlay, so that the list returns.
    view.header()->backButton()->click();
    t.settle();
    EXPECT_EQ(t.f.store->timelineMomentumTask, nullptr);
    EXPECT_EQ((*t.f.store->timelineMotion)->phase, sm::TimelineScrubMotion::Phase::idle);
    EXPECT_FALSE(t.f.store->overlay->has_value());
    // The store keeps the window.
    EXPECT_TRUE(t.f.store->timelineWindow->has_value());

    // The dropdown's panel for the time-travel overlay is this view.
    t.close();
    orvel::orvel_menu_bar::RepoListViewEnvironment environment;
    orvel::orvel_menu_bar::installTimelineScrubber(environment, TimelineScrubberFixture::usEnglishUTC());
    orvel::orvel_menu_bar::RepoListView dropdown(t.f.store, environment);
    dropdown.show();
    // Here the overlay is set after the dropdown is already showing, so the panel has to appear in
    // answer to the change and not as part of the first display.
    t.f.store->overlay.set(orvel::orvel_menu_bar::SyncStore::Overlay::timeTravel("atlas"));
    t.settle();
    auto* panel = dynamic_cast<TimelineScrubberView*>(dropdown.overlayPanel());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->repoID, "atlas");
    EXPECT_EQ(panel->header()->title(), "Timeline \u2014 Atlas");
}

}  // namespace timeline_scrubber_view_tests
