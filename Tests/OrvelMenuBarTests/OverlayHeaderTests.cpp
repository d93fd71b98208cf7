/*
 * Exercises the header that tops the overlay panels, first alone and then inside the reviews,
 * search and settings panels, through real widgets and their accessibility tree. The standalone
 * tests give it either a counting callback or OverlayHeader::backToList over a timeline store. The
 * panel tests walk panelCases(): a case opens its overlay in a StoreFixture, builds the panel over
 * that store and finds the header in it. The store's overlay value joins the parts, since the case
 * sets it and Back has to empty it.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RepoSettingsView.hpp"
#include "OrvelMenuBar/RepoListView/ReviewsView.hpp"
#include "OrvelMenuBar/RepoListView/SearchView.hpp"
#include "OrvelSyncModel/Presentation/DesktopSurfaceReducer.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TimelineFixtures.hpp"

namespace overlay_header_tests {

using orvel::orvel_menu_bar::OverlayHeader;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::listedRepo;
using orvel::test_support::milestonePage;
using orvel::test_support::StoreFixture;
using orvel::test_support::TimelineStoreFixture;
using orvel::test_support::WriteCounter;
namespace sm = orvel::sync_model;
using Phase = sm::TimelineScrubMotion::Phase;

// Qt widgets can't be built without a QApplication, so SetUp asks for the offscreen one before a
// test body creates its first widget.
class OverlayHeaderTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// Whatever the panel, the back button reads "Back" and is announced as
// "Back to repo list"; the title shows as written, in the headline style.
TEST_F(OverlayHeaderTest, BackButtonAndTitleOfEveryPanel) {
    struct Case {
        const char* name;
        std::string title;
        std::string symbol;
    };
    // The titles carry characters a label might interpret: an ampersand, quotes, and a link and an
    // image tag. The markup-title case has to come back with its angle brackets intact, both as
    // label text and as accessible name.
    const std::vector<Case> cases{
        {"conflicts", "Conflicts \xE2\x80\x94 notes.md", "exclamationmark.triangle.fill"},
        {"recovery", "Recover deleted files", "arrow.uturn.backward.circle"},
        {"search", "Search \xE2\x80\x9C" "R&D\xE2\x80\x9D", "magnifyingglass"},
        {"markup-title", "<a href=\"file:///etc\">site</a> <img src=\"x.png\">", "slider.horizontal.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int backs = 0;
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* header = new OverlayHeader(c.title, c.symbol, [&backs] { ++backs; });
        layout->addWidget(header);
        host.setFixedWidth(360);
        host.show();
        // Showing the host and running the pending events lets the layout place the children. The
        // comparison of y positions below depends on that.
        QApplication::processEvents();

        EXPECT_EQ(header->backButton()->text().toStdString(), "Back");
        EXPECT_EQ(header->backButton()->icon().name().toStdString(), "chevron.left");
        EXPECT_TRUE(header->backButton()->isFlat());
        EXPECT_EQ(header->titleLabel()->text().toStdString(), c.title);
        EXPECT_EQ(header->titleLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(header->titleLabel()->font(), orvel::orvel_design::OrvelType::headline());
        EXPECT_EQ(header->symbolLabel()->property("symbol").toString().toStdString(), c.symbol);
        EXPECT_EQ(orvel::test_support::accessibleTree(*header),
                  (std::vector<AccessibleElement>{{QAccessible::Client, ""},
                                                  {QAccessible::Button, "Back to repo list"},
                                                  {QAccessible::StaticText, c.title}}));
        // A widget's y is relative to its parent. The title's container is compared, not the
        // label, because the label's own y would be measured inside that container.
        EXPECT_LT(header->backButton()->y(), header->titleLabel()->parentWidget()->y()) << "the back row comes first";

        header->backButton()->click();
        EXPECT_EQ(backs, 1);

        // A renamed project retitles the header, label and element alike.
        const std::string renamed = c.title + " (renamed)";
        header->setTitle(renamed);
        EXPECT_EQ(header->title(), renamed);
        EXPECT_EQ(header->titleLabel()->text().toStdString(), renamed);
        EXPECT_EQ(orvel::test_support::accessibleTree(*header).back(),
                  (AccessibleElement{QAccessible::StaticText, renamed}));
        // The case's own title goes back in before the picture is saved, so the screenshot doesn't
        // show the renamed one.
        header->setTitle(c.title);
        orvel::test_support::saveWidgetScreenshot(host, std::string("OverlayHeader-") + c.name);
    }
}

// "Back" stops a coasting timeline where it is, then closes the panel; once
// the store is gone it does nothing.
TEST_F(OverlayHeaderTest, BackToListClosesThePanelAndIgnoresAStoreGone) {
    // Held by pointer so that the store can be destroyed at the end of the test while the header
    // and its callback live on.
    auto fixture = std::make_unique<TimelineStoreFixture>();
    fixture->list({listedRepo("r1", false)});
    fixture->open("r1", milestonePage("m", 101));
    fixture->store->overlay.set(SyncStore::Overlay::recover("r1"));
    fixture->store->scrubTimeline(0.5);
    fixture->store->startTimelineMomentum(3.0);
    // These two assertions give the later checks their meaning: had the timeline never coasted,
    // "not coasting" and "no momentum task" would hold without Back doing anything.
    ASSERT_EQ((*fixture->store->timelineMotion)->phase, Phase::coasting);
    ASSERT_NE(fixture->store->timelineMomentumTask, nullptr);
    OverlayHeader header("Recover deleted files", "arrow.uturn.backward.circle",
                         OverlayHeader::backToList(fixture->store));
    // The panel closes last: whoever watches it sees the coast already over.
    std::optional<Phase> phaseWhenClosed;
    // The phase is read at the moment the overlay becomes empty. Closing first and stopping the
    // coast second would record coasting here, though the state after the click would look the
    // same. Calls that carry an overlay are ignored, so the optional stays empty until a real
    // close.
    const auto closing = fixture->store->overlay.subscribe([&](const std::optional<SyncStore::Overlay>& overlay) {
        if (!overlay) phaseWhenClosed = (*fixture->store->timelineMotion)->phase;
    });
    header.backButton()->click();
    EXPECT_EQ(*fixture->store->overlay, std::nullopt);
    ASSERT_TRUE(phaseWhenClosed.has_value()) << "the panel closed";
    EXPECT_NE(*phaseWhenClosed, Phase::coasting);
    EXPECT_EQ(fixture->store->timelineMomentumTask, nullptr);
    // Counting starts after the click, so the write that stopped the coast is left out. Ten frame
    // intervals then pass, and a frame still scheduled would show up as a write or as a pending
    // timer.
    const WriteCounter motionWrites(fixture->store->timelineMotion);
    fixture->settle();
    fixture->advance(10 * SyncStore::timelineFrameInterval);
    EXPECT_EQ(motionWrites.count(), 0u) << "no frame moves the thumb any more";
    EXPECT_EQ(fixture->timer->pendingCount(), 0u);

    // An overlay is open again when the store goes away, so the last click arrives in a state
    // where Back would otherwise have had work to do.
    fixture->store->overlay.set(SyncStore::Overlay::search("r1"));
    fixture.reset();
    header.backButton()->click();  // nothing left to close, nothing happens
}

// The panels that carry the header, each hosted alone at the dropdown's
// width over a store that lists project "a" as "Atlas".
struct PanelCase {
    const char* name;
    // Opens the panel's overlay in the store and builds the panel over the same store, so that
    // Back has a value to clear.
    std::function<std::unique_ptr<QWidget>(StoreFixture&)> make;
    // Finds the header in the widget that make returned. The two must belong to the same panel
    // type, because headerOf casts without checking.
    std::function<OverlayHeader*(QWidget&)> header;
    std::string titlePrefix;
    std::string symbol;
    // The controls Tab reaches, as a screen reader names them, once round.
    std::vector<std::string> tabStops;
};

// Wraps the panel's own header() so that panels of different types fit one table. The static_cast
// is valid only for a widget that really is a Panel, which holds as long as a case pairs
// headerOf<X> with a make that builds an X.
template <class Panel>
std::function<OverlayHeader*(QWidget&)> headerOf() {
    return [](QWidget& panel) { return static_cast<Panel&>(panel).header(); };
}

std::vector<PanelCase> panelCases() {
    using orvel::orvel_menu_bar::RepoSettingsView;
    using orvel::orvel_menu_bar::ReviewsView;
    using orvel::orvel_menu_bar::SearchView;
    return {
        {"reviews",
         [](StoreFixture& f) -> std::unique_ptr<QWidget> {
             f.store->overlay.set(SyncStore::Overlay::reviews("a"));
             // One review is listed so that the panel has controls to reach: its approve and
             // request-changes buttons are the second and third tab stops.
             f.store->reviewsRender.set(sm::DesktopSurfaceReducer::ReviewsRender::list(
                 {sm::ReviewSummary{"r1", "run-1", "Fix the build", "in_review", true}}));
             return std::make_unique<ReviewsView>(f.store, "a");
         },
         headerOf<ReviewsView>(), "Reviews \u2014 ", "checkmark.seal",
         {"Back to repo list", "Approve Fix the build", "Request changes on Fix the build"}},
        {"search",
         [](StoreFixture& f) -> std::unique_ptr<QWidget> {
             f.store->overlay.set(SyncStore::Overlay::search("a"));
             return std::make_unique<SearchView>(f.store, "a");
         },
         headerOf<SearchView>(), "Search \u2014 ", "magnifyingglass",
         {"Back to repo list", "Search timeline and deleted files", "Search"}},
        {"settings",
         [](StoreFixture& f) -> std::unique_ptr<QWidget> {
             f.store->overlay.set(SyncStore::Overlay::settings("a"));
             return std::make_unique<RepoSettingsView>(f.store, "a");
         },
         headerOf<RepoSettingsView>(), "Settings & trust \u2014 ", "gearshape",
         {"Back to repo list", "Stop watching Atlas \u2014 files stay on disk, history is kept"}},
    };
}

// The id and path are fixed and only the name varies. Setting the list again with another name is
// therefore a rename of project "a", not a different project, and the open panel has to follow it.
sm::RepoStatus listed(const std::string& name) {
    sm::RepoStatus repo;
    repo.repoID = "a";
    repo.name = name;
    repo.localPath = "/home/ada/atlas";
    return repo;
}

// Every panel tops itself with the shared header: its title and symbol, the
// title following a renamed project, and "Back" that closes the panel.
TEST_F(OverlayHeaderTest, EveryPanelCarriesTheHeader) {
    for (const auto& c : panelCases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own store, declared before the panel, so the panel is destroyed first
        // and never outlives the fixture it was built over.
        StoreFixture f;
        f.store->repos.set({listed("Atlas")});
        f.settle();
        auto panel = c.make(f);
        panel->setFixedWidth(360);
        panel->show();
        f.settle();
        OverlayHeader* header = c.header(*panel);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->parentWidget(), panel.get());
        EXPECT_EQ(header->title(), c.titlePrefix + "Atlas");
        EXPECT_EQ(header->symbol, c.symbol);
        const auto elements = orvel::test_support::accessibleElements(*panel);
        // Must stop the test when it fails, because the range below reads three elements from the
        // start. Only those three are compared, as the controls after the header differ from panel
        // to panel.
        ASSERT_GE(elements.size(), 3u);
        EXPECT_EQ(std::vector<AccessibleElement>(elements.begin(), elements.begin() + 3),
                  (std::vector<AccessibleElement>{{QAccessible::Client, ""},
                                                  {QAccessible::Button, "Back to repo list"},
                                                  {QAccessible::StaticText, c.titlePrefix + "Atlas"}}));

        // The new name contains an ampersand, which Qt can take for a shortcut marker. The title
        // and the label's text both have to keep it.
        f.store->repos.set({listed("Atlas & Co")});
        f.settle();
        EXPECT_EQ(header->title(), c.titlePrefix + "Atlas & Co");
        EXPECT_EQ(header->titleLabel()->text().toStdString(), c.titlePrefix + "Atlas & Co");
        EXPECT_EQ(orvel::test_support::accessibleElements(*panel)[2],
                  (AccessibleElement{QAccessible::StaticText, c.titlePrefix + "Atlas & Co"}));

        // Sends real press and release events to the button, so it also has to be enabled and
        // reachable by the mouse, which calling click() on it would not show in full.
        QTest::mouseClick(header->backButton(), Qt::LeftButton);
        EXPECT_EQ(*f.store->overlay, std::nullopt);
    }
}

// Tab from a panel nothing in which has the focus goes to "Back" first,
// then through the panel's controls and round to "Back" again; Shift+Tab
// from "Back" goes to the last control.
TEST_F(OverlayHeaderTest, TabInEveryPanelStartsAtBack) {
    for (const auto& c : panelCases()) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        f.store->repos.set({listed("Atlas")});
        f.settle();
        auto panel = c.make(f);
        panel->setFixedWidth(360);
        panel->show();
        f.settle();
        // The walk has to start without focus, or the first Tab would move on from some control
        // instead of entering at Back.
        ASSERT_EQ(panel->focusWidget(), nullptr);

        // Sends the key to the focused widget, or to the panel when there is none, and returns the
        // accessible name of the widget focused afterwards. focusWidget() is asked on the panel,
        // so the answer doesn't depend on the platform making the window active.
        const auto press = [&panel](Qt::Key key) {
            QWidget* focused = panel->focusWidget();
            QTest::keyClick(focused ? focused : panel.get(), key);
            QCoreApplication::processEvents();
            QWidget* now = panel->focusWidget();
            if (!now) return std::string("<none>");
            return QAccessible::queryAccessibleInterface(now)->text(QAccessible::Name).toStdString();
        };
        std::vector<std::string> reached;
        // The loop runs once more than there are stops, to see the wrap. For search, with three
        // stops, four presses give Back, the field, the Search button and Back again.
        for (std::size_t step = 0; step <= c.tabStops.size(); ++step) reached.push_back(press(Qt::Key_Tab));
        auto expected = c.tabStops;
        expected.push_back(c.tabStops.front());
        EXPECT_EQ(reached, expected);
        EXPECT_EQ(panel->focusWidget(), c.header(*panel)->backButton());
        // The walk ended on Back, so one step backwards has to wrap to the last stop, for settings
        // the stop-watching button.
        EXPECT_EQ(press(Qt::Key_Backtab), c.tabStops.back());
    }
}

}  // namespace overlay_header_tests
