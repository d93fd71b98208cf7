// The panel's lifetime: back closes it, and the tasks of a closed panel do
// nothing.

#include <gtest/gtest.h>

#include <QTest>

#include <optional>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBarTests/RecoverView/RecoverViewTesting.hpp"

namespace recover_view_tests {

TEST(RecoverView, BackClosesThePanelAndStopsTheTimeline) {
    Panel p;
    ASSERT_EQ(*p.f.store->overlay, SyncStore::Overlay::recover("a"));
    QTest::mouseClick(p.view->findChild<orvel::orvel_menu_bar::OverlayHeader*>()->backButton(), Qt::LeftButton);
    EXPECT_EQ(*p.f.store->overlay, std::nullopt);
}

// A search or redraw posted by a panel that closed before it ran does
// nothing: the panel's field is gone with it.
TEST(RecoverView, TasksOfAClosedPanelDoNothing) {
    Panel p;
    QTest::keyClicks(p.field(), "old");
    QTest::keyClick(p.field(), Qt::Key_Return);
    p.f.store->ghostQuery.set("x");
    // The search, the panel's redraw and its restore confirmation's.
    EXPECT_EQ(p.f.main->pendingCount(), 3u);
    p.view.reset();
    p.f.settle();
    EXPECT_EQ(p.f.scripted->callCount("ghost.find"), 0u);
    EXPECT_EQ(*p.f.store->ghostQuery, "x");
}

}  // namespace recover_view_tests
