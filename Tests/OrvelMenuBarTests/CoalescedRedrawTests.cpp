#include <gtest/gtest.h>

#include <memory>

#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Published.hpp"

namespace orvel::orvel_menu_bar::coalesced_redraw_tests {

// Any number of requests and announcements before the main executor runs
// make one redraw; the next turn may make another; none after the owner is
// gone or the connection dropped.
TEST(CoalescedRedraw, ManyRequestsInOneTurnMakeOneRedrawAndNoneAfterItIsGone) {
    const auto main = std::make_shared<sync_model::ManualMainExecutor>();
    sync_model::ChangeSignal signal;
    int redraws = 0;
    auto redraw = std::make_unique<CoalescedRedraw>(main, [&] { ++redraws; });
    auto connection = redraw->observe(signal);

    redraw->request();
    signal.send();
    redraw->request();
    EXPECT_EQ(main->pendingCount(), 1u);
    main->runAll();
    EXPECT_EQ(redraws, 1);

    signal.send();
    main->runAll();
    EXPECT_EQ(redraws, 2);

    signal.send();
    redraw.reset();
    main->runAll();
    EXPECT_EQ(redraws, 2) << "a redraw posted before the owner went does nothing";
    signal.send();
    EXPECT_EQ(main->pendingCount(), 0u) << "an announcement after the owner went posts nothing";
}

// A redraw may destroy its owner (a window closed by what it draws).
TEST(CoalescedRedraw, ARedrawThatDestroysItsOwnerIsSafe) {
    const auto main = std::make_shared<sync_model::ManualMainExecutor>();
    std::unique_ptr<CoalescedRedraw> redraw;
    int redraws = 0;
    redraw = std::make_unique<CoalescedRedraw>(main, [&] {
        ++redraws;
        redraw.reset();
    });
    redraw->request();
    main->runAll();
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(redraw, nullptr);
}

}  // namespace orvel::orvel_menu_bar::coalesced_redraw_tests
