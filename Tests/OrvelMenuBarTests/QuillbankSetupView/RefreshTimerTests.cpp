// The refresh timer: a tick reconnects only a failed signed-in store,
// refreshes the state but not the teams, and a window off screen
// refreshes nothing.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// A timer tick reconnects only a signed-in store with an error, and not
// when by the time the reconnect runs the live subscription has recovered.
TEST_F(SetupWindow, TimerTickReconnectsOnlyAFailedSignedInStore) {
    struct Case {
        const char* name;
        bool signedIn;
        bool live;        // the store holds a subscription token
        bool errorAtTick; // lastError when the tick reads it
        bool recovers;    // lastError gone before the reconnect task runs
        bool reconnects;
    };
    const Case cases[] = {
        {"signed in, live, error stays", true, true, true, false, true},
        {"signed in, live, recovered", true, true, true, true, false},
        {"signed in, not live, error gone", true, false, true, true, true},
        {"signed out with an error", false, true, true, false, false},
        {"signed in without an error", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        SetupWindowFixture g;
        if (c.signedIn) g.signIn();
        if (c.live) g.store.scripted->script("sync.status", std::vector<sm::RepoStatus>{});
        auto view = g.makeView();
        view->show();
        g.settle();
        ASSERT_EQ(static_cast<bool>(g.store.store->token), c.live);
        g.store.store->lastError.set(c.errorAtTick ? std::optional<std::string>("Worker not running") : std::nullopt);
        g.settle();
        const auto listings = g.store.scripted->callCount("sync.status");

        g.store.timer->advance(std::chrono::seconds(2));
        ASSERT_TRUE(g.store.main->runNext()) << "the tick's refresh";
        if (c.recovers) g.store.store->lastError.set(std::nullopt);
        g.settle();
        EXPECT_EQ(g.store.scripted->callCount("sync.status") > listings, c.reconnects);
    }
}

// The tick refreshes the sign-in state, permissions and trusted state, but
// leaves the teams alone.
TEST_F(SetupWindow, TimerTickRefreshesStateButNotTeams) {
    auto view = f.makeView();
    view->show();
    f.settle();
    const auto probes = f.permissionProbes;
    f.store.timer->advance(std::chrono::milliseconds(1999));
    f.settle();
    EXPECT_EQ(f.permissionProbes, probes) << "nothing before two seconds";
    f.signIn();
    f.store.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(f.permissionProbes, probes + 1);
    EXPECT_TRUE(view->authStatus.isSignedIn);
    EXPECT_TRUE(f.teamsClients.empty());
    f.store.advance(std::chrono::seconds(2));
    EXPECT_EQ(f.permissionProbes, probes + 2);

    view.reset();
    f.store.advance(std::chrono::seconds(2));
    EXPECT_EQ(f.permissionProbes, probes + 2) << "a closed window's timer is gone";
}

// A window off screen refreshes nothing: closed (and so deleted) or only
// hidden, its ticks start no permission probe and no reconnect, even for a
// signed-in store whose worker failed (which every tick would reconnect).
// A hidden window that is shown again refreshes again.
TEST_F(SetupWindow, OffScreenWindowStopsRefreshing) {
    enum class Away { close, hide };
    for (const Away away : {Away::close, Away::hide}) {
        SCOPED_TRACE(away == Away::close ? "closed" : "hidden");
        OrvelMenuBarApp::reset();
        SetupWindowFixture g;
        g.signIn();
        QPointer<QuillbankSetupView> view = g.makeView().release();
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
        g.settle();
        g.store.store->lastError.set("Worker not running");
        g.settle();
        g.store.advance(std::chrono::seconds(2));
        const auto reconnects = g.store.scripted->callCount("sync.status");
        ASSERT_GT(reconnects, 0u) << "a tick on screen reconnects the failed store";
        const auto probes = g.permissionProbes;

        // A tick already posted when the window goes, and work under way.
        g.store.timer->advance(std::chrono::seconds(2));
        view->checkForUpdate(true);
        view->refreshPermissions();
        if (away == Away::close) {
            view->close();
        } else {
            view->hide();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(view.isNull(), away == Away::close);
        g.settle();
        for (int i = 0; i < 5; ++i) g.store.advance(std::chrono::seconds(2));
        EXPECT_EQ(g.store.scripted->callCount("sync.status"), reconnects) << "no reconnects off screen";
        EXPECT_EQ(g.permissionProbes, probes + 1) << "only the probe started before it went";
        if (away == Away::hide) {
            EXPECT_FALSE(view->refreshTimer);
            const auto hiddenProbes = g.permissionProbes;
            view->show();
            g.settle();
            const auto shownProbes = g.permissionProbes;
            g.store.advance(std::chrono::seconds(2));
            EXPECT_GT(g.permissionProbes, shownProbes) << "shown again, the ticks resume";
            EXPECT_GT(shownProbes, hiddenProbes);
            delete view.data();
        }
    }
}

}  // namespace quillbank_setup_view_tests
