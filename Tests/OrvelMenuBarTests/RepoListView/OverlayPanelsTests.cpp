// The panels over the list: each overlay shows only its panel and is read
// alone, a panel this build does not make still leads back, the add-this-Mac
// panel follows the project list, and the drive-key panel's close stops the
// timeline before it returns to the list.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/ConflictResolverView.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RecoverView.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoSettingsView.hpp"
#include "OrvelMenuBar/RepoListView/ReviewsView.hpp"
#include "OrvelMenuBar/RepoListView/SearchView.hpp"
#include "OrvelMenuBar/RepoListView/TransferHistoryView.hpp"
#include "OrvelMenuBarTests/RepoListView/RepoListViewTesting.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TimelineFixtures.hpp"

namespace repo_list_view_tests {

// One view goes through all the overlays without returning to the list in between, so each case
// also checks that the previous panel was replaced.
TEST_F(RepoListViewTest, EachOverlayShowsOnlyItsPanel) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    struct Case {
        Overlay overlay;
        // Receives whatever overlayPanel() returns, so it has to cope with a null pointer. The
        // casts do, and named() tests for it.
        std::function<bool(QWidget*)> isPanel;
    };
    const auto named = [](std::string name) {
        // The name is captured by copy because the parameter is gone by the time the predicate
        // runs.
        return [name](QWidget* w) { return w && w->objectName().toStdString() == name; };
    };
    const std::vector<Case> cases = {
        {Overlay::timeTravel("a"), named("timeline a")},
        {Overlay::resolveConflicts("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::ConflictResolverView*>(w) != nullptr; }},
        {Overlay::recover("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::RecoverView*>(w) != nullptr; }},
        {Overlay::reviews("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::ReviewsView*>(w) != nullptr; }},
        {Overlay::search("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::SearchView*>(w) != nullptr; }},
        {Overlay::settings("a"), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::RepoSettingsView*>(w) != nullptr; }},
        {Overlay::encryptDrive("/home/ada/atlas", "a"), named("encrypt /home/ada/atlas a")},
        {Overlay::encryptDrive("/Volumes/x", std::nullopt), named("encrypt /Volumes/x -")},
        {Overlay::addThisMac("a"), named("add-mac a")},
        {Overlay::addThisMac("gone"), named("no-longer-managed")},
        {Overlay::recoverDriveKey("/Volumes/x"), named("recover-key /Volumes/x")},
        {Overlay::transferHistory(), [](QWidget* w) { return dynamic_cast<orvel::orvel_menu_bar::TransferHistoryView*>(w) != nullptr; }},
    };
    // Screenshot names in the order of the cases. Both encrypt cases and both add-this-Mac cases
    // have names of their own, so neither picture overwrites the other.
    const std::vector<std::string> routeNames = {
        "time-travel", "resolve-conflicts", "recover", "reviews", "search", "settings", "encrypt-drive",
        "encrypt-new-drive", "add-this-mac", "add-this-mac-gone", "recover-drive-key", "transfer-history"};
    // These lists are matched to the cases by position alone, so a new case needs an entry at the
    // same place in each. The size checks stop the test here before at() could throw in the loop.
    ASSERT_EQ(routeNames.size(), cases.size());
    // What each panel is read as first (its back button for the panels of
    // this part, the stand-in's own name for those made elsewhere).
    using E = orvel::test_support::AccessibleElement;
    const E back{QAccessible::Button, "Back to repo list"};
    // Also in the order of the cases: after the timeline come five back buttons, for conflicts,
    // recover, reviews, search and settings, and the last one belongs to the transfer history.
    const std::vector<E> heads = {
        {QAccessible::StaticText, "timeline a"}, back, back, back, back, back,
        {QAccessible::StaticText, "encrypt /home/ada/atlas a"}, {QAccessible::StaticText, "encrypt /Volumes/x -"},
        {QAccessible::StaticText, "add-mac a"}, {QAccessible::StaticText, "This Drive is no longer managed."},
        {QAccessible::StaticText, "recover-key /Volumes/x"}, back};
    ASSERT_EQ(heads.size(), cases.size());
    for (const Case& c : cases) {
        f.store->overlay.set(c.overlay);
        settle();
        // The index tells the kind of overlay, not its arguments.
        SCOPED_TRACE(c.overlay.value.index());
        EXPECT_TRUE(c.isPanel(view->overlayPanel()));
        // isVisibleTo() asks whether a widget would show if the view did, so it looks at what was
        // hidden explicitly between the two and does not depend on the window being on screen.
        EXPECT_TRUE(view->overlayPanel()->isVisibleTo(view.get()));
        EXPECT_FALSE(shown(*view, "header"));
        // Quit and the main list stay alive behind a panel and are hidden, not deleted.
        EXPECT_FALSE(view->quitButton()->isVisibleTo(view.get()));
        EXPECT_FALSE(view->mainList()->isVisibleTo(view.get()));
        // The screenshot's accessibility table: the dropdown reads exactly
        // its panel, nothing of the header, the main list or Quit.
        const std::size_t index = static_cast<std::size_t>(&c - cases.data());
        const auto read = namedElements(*view);
        std::vector<E> panel;
        // The expected list is made from the panel's own tree. Nameless elements are dropped so
        // that it can equal the named elements of the whole dropdown, and anything read from
        // outside the panel would be an extra entry.
        for (auto& element : orvel::test_support::accessibleTree(*view->overlayPanel())) {
            if (!element.name.empty()) panel.push_back(std::move(element));
        }
        EXPECT_EQ(read, panel);
        // Two empty lists would have compared equal above, and front() needs an element.
        ASSERT_FALSE(read.empty());
        EXPECT_EQ(read.front(), heads.at(index));
        orvel::test_support::saveWidgetScreenshot(*view, "dropdown-overlay-" + routeNames.at(index));
    }
    // The loop knew this panel by its object name only. Here its type and its wording are checked
    // as well.
    f.store->overlay.set(Overlay::addThisMac("gone"));
    settle();
    const auto* gone = qobject_cast<QLabel*>(view->overlayPanel());
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->text().toStdString(), "This Drive is no longer managed.");

    // The drive-key panel's close stops the timeline momentum and returns to
    // the main list.
    f.store->overlay.set(Overlay::recoverDriveKey("/Volumes/x"));
    settle();
    // The callback is there only once the panel has been made, hence the settle before this line.
    // Calling an empty std::function would throw.
    ASSERT_TRUE(closeRecover);
    closeRecover();
    settle();
    // A null panel is how the view says that the main list is showing.
    EXPECT_EQ(view->overlayPanel(), nullptr);
    EXPECT_TRUE(view->mainList()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->quitButton()->isVisibleTo(view.get()));
}

// A panel of another part that this build does not make (or that its
// factory declines) still leads back to the main list.
TEST_F(RepoListViewTest, PanelsTheBuildDoesNotMakeLeadBack) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    const std::vector<Overlay> overlays = {Overlay::timeTravel("a"), Overlay::encryptDrive("/home/ada/atlas", "a"),
                                           Overlay::addThisMac("a"), Overlay::recoverDriveKey("/home/ada/atlas")};
    // The two ways a panel can be missing: a factory that is present but returns null, and a
    // factory that was not set at all. The generic lambdas take any arguments, so they need not
    // repeat each factory's signature.
    RepoListViewEnvironment declining = environment;
    declining.timelineScrubber = [](auto...) -> QWidget* { return nullptr; };
    declining.encryptDrive = [](auto...) -> QWidget* { return nullptr; };
    declining.addThisMac = [](auto...) -> QWidget* { return nullptr; };
    declining.recoverDriveKey = [](auto...) -> QWidget* { return nullptr; };
    RepoListViewEnvironment absent;
    // The quit action and the height are carried over into the otherwise default environment, so
    // all its panel factories stay unset.
    absent.quit = environment.quit;
    absent.availableHeight = environment.availableHeight;
    // Both rounds use the same store. Each overlay is closed again before the next one is set, so
    // the second view also starts on the main list.
    for (const RepoListViewEnvironment& made : {declining, absent}) {
        auto view = std::make_unique<RepoListView>(f.store, made);
        view->show();
        settle();
        for (const Overlay& overlay : overlays) {
            // A set timeline factory marks the declining environment, since the absent one has
            // none.
            SCOPED_TRACE(std::to_string(overlay.value.index()) + (made.timelineScrubber ? " declined" : " absent"));
            f.store->overlay.set(overlay);
            settle();
            // The substitute panel is a bare header. The cast also gives null when there is no
            // panel at all, so the assertion covers both.
            auto* header = dynamic_cast<orvel::orvel_menu_bar::OverlayHeader*>(view->overlayPanel());
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(namedElements(*header),
                      (std::vector<orvel::test_support::AccessibleElement>{{QAccessible::Button, "Back to repo list"}}));
            EXPECT_FALSE(shown(*view, "header"));
            // A real click, so the button's connection to the store is tested and not just the
            // store's own change.
            QTest::mouseClick(header->backButton(), Qt::LeftButton);
            settle();
            EXPECT_EQ(*f.store->overlay, std::nullopt);
            EXPECT_TRUE(view->mainList()->isVisibleTo(view.get()));
            EXPECT_TRUE(view->quitButton()->isVisibleTo(view.get()));
        }
    }
    // Here the overlay is set before the view is built, so the view opens directly on the
    // substitute panel.
    f.store->overlay.set(Overlay::timeTravel("a"));
    auto view = std::make_unique<RepoListView>(f.store, absent);
    view->show();
    settle();
    orvel::test_support::saveWidgetScreenshot(*view, "dropdown-overlay-not-in-this-build");
}

// While the add-this-Mac panel shows, it follows the project list: a project
// gone from it shows the notice instead of the flow, and back again.
TEST_F(RepoListViewTest, AddThisMacPanelFollowsTheProjectList) {
    // The second project gives the test something to change while a stays listed, and it keeps the
    // list from becoming empty, which would raise the onboarding sheet, when a is removed.
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern")});
    auto view = shownView();
    f.store->overlay.set(Overlay::addThisMac("a"));
    settle();
    ASSERT_NE(view->overlayPanel(), nullptr);
    EXPECT_EQ(view->overlayPanel()->objectName().toStdString(), "add-mac a");
    QWidget* flow = view->overlayPanel();

    // Another project's change keeps the flow as it is.
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern 2", "/home/ada/bern")});
    settle();
    // The same address means that the flow was not rebuilt. Replacing it on each list change would
    // throw away whatever the user had begun in it.
    EXPECT_EQ(view->overlayPanel(), flow);

    f.store->repos.set({project("b", "Bern", "/home/ada/bern")});
    settle();
    const auto* gone = qobject_cast<QLabel*>(view->overlayPanel());
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->text().toStdString(), "This Drive is no longer managed.");

    // Project a comes back in second place, so it has to be found by id and not by position. The
    // flow is checked by name this time, as the first widget need not have survived the notice.
    f.store->repos.set({project("b", "Bern", "/home/ada/bern"), project("a", "Atlas", "/home/ada/atlas")});
    settle();
    ASSERT_NE(view->overlayPanel(), nullptr);
    EXPECT_EQ(view->overlayPanel()->objectName().toStdString(), "add-mac a");
}

// The drive-key panel's close stops a coasting timeline before it returns
// to the main list.
TEST(RepoListViewRecoverDriveKey, CloseStopsTheTimelineMomentumThenClosesThePanel) {
    // This test has no fixture class, and Qt needs an application object before the first widget
    // is created.
    orvel::test_support::offscreenApplication();
    orvel::test_support::TimelineStoreFixture fixture;
    fixture.list({orvel::test_support::listedRepo("r1", false)});
    fixture.open("r1", orvel::test_support::milestonePage("m", 101));
    fixture.store->scrubTimeline(0.5);
    fixture.store->startTimelineMomentum(3.0);
    // Without this the test could pass on a timeline that was not moving in the first place.
    ASSERT_EQ((*fixture.store->timelineMotion)->phase, sm::TimelineScrubMotion::Phase::coasting);
    fixture.store->overlay.set(Overlay::recoverDriveKey("/Volumes/x"));
    std::function<void()> close;
    RepoListViewEnvironment environment;
    environment.recoverDriveKey = [&close](auto, std::string path, std::function<void()> onClose, QWidget* parent) {
        close = std::move(onClose);
        return stand(parent, "recover-key " + path);
    };
    RepoListView view(fixture.store, environment);
    // The overlay was set first, so the constructor itself has to make the panel: nothing is shown
    // or settled before this check.
    ASSERT_TRUE(close);
    std::optional<sm::TimelineScrubMotion::Phase> phaseWhenClosed;
    // Records the timeline's phase at the moment the overlay becomes empty, which is what proves
    // the order. If the overlay were closed first, the phase seen here would still be coasting. At
    // the time of subscribing an overlay is set, so a call made at once would record nothing.
    const auto closing = fixture.store->overlay.subscribe([&](const std::optional<Overlay>& overlay) {
        if (!overlay) phaseWhenClosed = (*fixture.store->timelineMotion)->phase;
    });
    close();
    // Nothing is settled after close(), so both the stop and the closing must be done by the time
    // it returns.
    EXPECT_EQ(*fixture.store->overlay, std::nullopt);
    // Shows that the subscriber saw the closing, and guards the dereference on the next line.
    ASSERT_TRUE(phaseWhenClosed.has_value());
    EXPECT_NE(*phaseWhenClosed, sm::TimelineScrubMotion::Phase::coasting);
    // No momentum task may be left behind to move the timeline once the panel is closed.
    EXPECT_EQ(fixture.store->timelineMomentumTask, nullptr);
}

}  // namespace repo_list_view_tests
