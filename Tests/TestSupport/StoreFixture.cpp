#include "TestSupport/StoreFixture.hpp"

#include <utility>

namespace orvel::test_support {

StoreFixture::StoreFixture(Calls calls, std::shared_ptr<sync_model::DaemonClient> givenClient, bool isDemo) {
    if (givenClient) {
        client = std::move(givenClient);
    } else {
        scripted = std::make_shared<ScriptedDaemonClient>();
        client = scripted;
    }
    std::shared_ptr<sync_model::BackgroundExecutor> backgroundExecutor;
    if (calls == Calls::manual) {
        // Calls run on the test's own thread, which could never release a
        // held one: a call nobody scripted fails at once instead.
        if (scripted) scripted->holdUnscriptedCalls(false);
        background = std::make_shared<sync_model::ManualExecutor>();
        backgroundExecutor = background;
    } else {
        pool_ = std::make_shared<sync_model::ThreadPoolExecutor>(4);
        backgroundExecutor = pool_;
    }
    store = orvel_menu_bar::SyncStore::make(client, isDemo,
                                            orvel_menu_bar::StoreRuntime{main, backgroundExecutor, timer, clock, desktop});
}

StoreFixture::~StoreFixture() {
    store.reset();
    // Held calls end first, so the pool can join.
    if (scripted) scripted->closeHeld();
    pool_.reset();
}

std::size_t StoreFixture::settle() {
    std::size_t ran = 0;
    for (;;) {
        std::size_t round = main->runAll();
        if (background) round += background->runAll();
        if (round == 0) return ran;
        ran += round;
    }
}

bool StoreFixture::runMain(std::size_t count, std::chrono::milliseconds realTimeLimit) {
    const bool arrived = main->waitForPending(count, realTimeLimit);
    main->runAll();
    return arrived;
}

void StoreFixture::advance(std::chrono::nanoseconds duration) {
    timer->advance(duration);
    settle();
}

}  // namespace orvel::test_support
