/*
 * Runs the drive refresh against a test worker and a fake File Provider host. Signals arise in two
 * ways: the live driver reacts to snapshots the worker publishes over a socket, and the mutation
 * poll claims refresh requests found in the control folder. Both end in the fixture's
 * signalWorkingSet, which goes through the registrar to the host, where calls are counted. The
 * poll moves only when a test advances the stepped scheduler, so its counts can be checked at
 * once, while results of the subscription are awaited in real time. Calling start again replaces
 * the drivers kept in the two slots.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/BootSessionSource.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/LiveDriveRefresh.hpp"
#include "TestSupport/TestWorker.hpp"

using namespace orvel::quillbank;
using orvel::platform::file_provider::FakeFileProviderCall;
using orvel::platform::file_provider::FakeFileProviderSystem;
using orvel::sync_model::DomainConfig;
using orvel::sync_model::ProjectionRefreshRequest;
namespace fs = std::filesystem;

namespace live_refresh_tests {

// Two different tokens are enough: the tests only need to tell the same token seen again from a
// new one.
constexpr auto tokenT = "0f6d3c1e-8a4b-4c2d-9e5f-1a2b3c4d5e6f";
constexpr auto tokenU = "7b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b";

// Waits (in real time, for a background thread) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the limit independent of wall clock changes. The condition is tested
    // before the limit, so it is tried at least once, and false means that about ten seconds
    // passed without it holding.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A drive: the control container, the registrar's working-set signal over
// the fake File Provider system (which signals the domain's manager at once),
// a test worker serving the app-group socket, the poll's stepped scheduler
// and the captured standard error and log. Signals can be held: their
// completions then wait for `answerHeldSignals`.
struct LiveRefreshFixture : ::testing::Test {
    // Declaration order matters here: control and socket are built from temp, and the worker from
    // socket. Destruction runs in reverse, so the folder tree outlives everything that uses it.
    orvel::test_support::TempTree temp;
    fs::path control = temp / "control";
    fs::path socket = temp / "s";
    std::shared_ptr<FakeFileProviderSystem> host = std::make_shared<FakeFileProviderSystem>();
    std::shared_ptr<orvel::platform::log::CapturingSink> log = std::make_shared<orvel::platform::log::CapturingSink>();
    std::shared_ptr<RecordingDiagnosticSink> standardError = std::make_shared<RecordingDiagnosticSink>();
    std::shared_ptr<orvel::platform::system::ManualScheduler> scheduler =
        std::make_shared<orvel::platform::system::ManualScheduler>();
    std::unique_ptr<orvel::sync_model::DomainRegistrar> registrar;
    orvel::sync_model::testing::TestWorker worker{socket};
    // The environment hands out the addresses of these slots, so each test has its own pair, and
    // drivers from one test cannot be found by the next.
    RefreshDriverSlot liveSlot;
    RefreshDriverSlot mutationSlot;
    DomainConfig domain = DomainConfig::quillbankWithTeamID("5RVD8K2LQT");
    // Both flags are read when the environment's callbacks run, not when it is built, so a test
    // can change them between two starts.
    bool hasControl = true;
    bool hasSocket = true;

    std::mutex mutex;
    bool holdSignals = false;
    std::vector<std::function<void()>> heldSignals;

    LiveRefreshFixture() {
        fs::create_directories(control);
        fs::create_directories(temp / "group");
        host->setManagerAvailability(FakeFileProviderSystem::ManagerAvailability::always);
        // A seeded random source, a manual clock and a fixed boot session make the registrar's
        // identity setup the same on every run.
        orvel::sync_model::IdentityMigrationEnvironment identity{
            std::make_shared<orvel::platform::crypto::SeededRandomSource>(7),
            std::make_shared<orvel::platform::system::ManualClock>(),
            std::make_shared<orvel::platform::system::FixedBootSessionSource>("boot"),
            temp / "home/Library/Application Support/Quillbank",
            temp / "group",
            orvel::sync_model::DurableFileManager()};
        registrar = std::make_unique<orvel::sync_model::DomainRegistrar>(orvel::sync_model::DomainRegistrarEnvironment{
            host, control, identity, log, std::make_shared<orvel::platform::log::CapturingSink>(), {}, nullptr});
        worker.start();
    }
    ~LiveRefreshFixture() override {
        // The drivers' callbacks capture this fixture, so both are cancelled before the worker
        // stops and before members are destroyed. A slot is empty when its driver never started,
        // hence the checks.
        if (auto live = liveSlot.current()) live->cancel();
        if (auto poll = mutationSlot.current()) poll->cancel();
        worker.stop();
    }

    LiveDriveRefreshEnvironment environment() {
        LiveDriveRefreshEnvironment env;
        env.controlContainerURL = [this]() -> std::optional<fs::path> {
            return hasControl ? std::optional(control) : std::nullopt;
        };
        env.workerSocketURL = [this]() -> std::optional<fs::path> {
            return hasSocket ? std::optional(socket) : std::nullopt;
        };
        env.makeClient = LiveDriveRefreshEnvironment::gatedSocketClients(nullptr, nullptr);
        env.signalWorkingSet = [this](const DomainConfig& config, std::function<void(bool)> completion) {
            registrar->signalEnumerators(config, [this, completion](bool accepted) {
                std::unique_lock lock(mutex);
                if (!holdSignals) {
                    // The lock is released before the completion runs. The mutex is not recursive,
                    // so a completion that led to another signal on the same thread would
                    // otherwise deadlock.
                    lock.unlock();
                    completion(accepted);
                    return;
                }
                // The host's answer is stored along with the completion, so a later release
                // reports what the host said at the time of the signal. Holding delays only the
                // answer; the host has already counted the call.
                heldSignals.push_back([completion, accepted] { completion(accepted); });
            });
        };
        env.pollScheduler = scheduler;
        env.standardError = standardError;
        env.log = log;
        env.liveSlot = &liveSlot;
        env.mutationFailureSlot = &mutationSlot;
        return env;
    }
    // Starts both drivers and lets the poll's first tick, due at once, run.
    void start() {
        startLiveDriveRefresh(domain, environment());
        scheduler->advance(std::chrono::nanoseconds::zero());
    }

    void answerHeldSignals() {
        std::vector<std::function<void()>> held;
        {
            // The list is swapped out under the lock and answered outside it. A signal that is
            // held again while an answer runs lands in the emptied list and waits for the next
            // call.
            std::lock_guard lock(mutex);
            held.swap(heldSignals);
        }
        for (auto& answer : held) answer();
    }
    // Counts attempts, not successes: a signal the host refuses is included.
    std::size_t signals() const { return host->callCount(FakeFileProviderCall::Kind::signalEnumerator); }
    // One poll period of the stepped timer (the first tick is due at once).
    void tick() { scheduler->advance(LiveDriveRefreshEnvironment::pollInterval); }
    // The old file is removed first, which is harmless when there is none, so nullopt leaves no
    // active token at all. A given token is written without a newline.
    void setActiveToken(std::optional<std::string> token) {
        const auto path = control / ProjectionRefreshRequest::activeName;
        fs::remove(path);
        if (token) std::ofstream(path) << *token;
    }
    std::size_t decisions(const std::string& value) const {
        std::size_t n = 0;
        // The comparison covers the whole line and adds 0 or 1 for each recorded text.
        for (const auto& text : standardError->texts()) n += text == "live-refresh decision shouldSignal=" + value;
        return n;
    }
};

// A status line of `repos` (their JSON entries) in the worker's envelope.
std::string statusLine(const std::vector<std::string>& repos) {
    std::string line = R"({"ok":true,"result":[)";
    // A comma goes before every entry but the first, so an empty list yields an empty result
    // array.
    for (std::size_t i = 0; i < repos.size(); ++i) line += (i ? "," : "") + repos[i];
    return line + "]}";
}

TEST_F(LiveRefreshFixture, SnapshotsSignalExactlyWhenTheyHoldAProject) {
    const auto repo = orvel::sync_model::testing::repoJSON("r1", "Notes", (temp / "home/Drive").string());
    struct Step {
        std::vector<std::string> repos;
        bool signals;
    };
    // An empty snapshot keeps the anchor and does not signal; every snapshot
    // with a project signals, also right after one that did.
    const std::vector<Step> steps = {{{}, false}, {{repo}, true}, {{repo}, true}, {{}, false}, {{repo}, true}};
    start();
    // Publishing waits until the worker has a subscriber, so the first snapshot has somebody to go
    // to.
    ASSERT_TRUE(worker.waitForSubscriptions(1, 10'000));
    std::size_t expectedSignals = 0;
    std::size_t expectedFalse = 0;
    std::size_t expectedTrue = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        worker.publish(statusLine(steps[i].repos));
        (steps[i].signals ? expectedTrue : expectedFalse) += 1;
        expectedSignals += steps[i].signals ? 1 : 0;
        // The expected numbers are running totals: after the third step they are two true, one
        // false and two signals. The decision line shows that a snapshot was handled, which
        // matters most for an empty one, since it changes nothing else that is counted.
        ASSERT_TRUE(eventually([&] { return decisions("true") == expectedTrue && decisions("false") == expectedFalse; }));
        ASSERT_TRUE(eventually([&] { return signals() == expectedSignals; }));
    }
    EXPECT_TRUE(log->contains("snapshot: repos=1 shouldSignal=true"));
    EXPECT_TRUE(log->contains("snapshot: repos=0 shouldSignal=false"));
    for (const auto& record : log->records()) {
        if (record.message.starts_with("snapshot:")) {
            EXPECT_EQ(record.subsystem, "com.vorne.orvel.app");
            EXPECT_EQ(record.category, "live-refresh");
        }
    }
    EXPECT_EQ(host->callTexts().back(), "signalEnumerator com.vorne.orvel.drive NSFileProviderWorkingSetContainerItemIdentifier");
}

TEST_F(LiveRefreshFixture, StartingAgainLeavesOneTimerAndOneSubscription) {
    start();
    ASSERT_TRUE(worker.waitForSubscriptions(1, 10'000));
    // The slot holds the driver under a more general type, and the cast is needed to reach its
    // cancellation token. Keeping both first drivers alive here also means that a new one cannot
    // reuse their addresses, so the comparisons by pointer below are sound.
    const auto firstLive = std::dynamic_pointer_cast<AppLiveRefreshDriver>(liveSlot.current());
    const auto firstPoll = mutationSlot.current();
    ASSERT_TRUE(firstLive);
    ASSERT_TRUE(firstPoll);
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    EXPECT_EQ(standardError->texts(),
              std::vector<std::string>{
                  "live-drive refresh started (app subscribe \xE2\x86\x92 signalEnumerator on head move \xE2\x80\x94 "
                  "docs/32 M3/M5)"});

    start();
    EXPECT_TRUE(firstLive->token()->isCancelled());
    EXPECT_NE(liveSlot.current(), firstLive);
    EXPECT_NE(mutationSlot.current(), firstPoll);
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    // The count may take a moment to settle, because the old subscription closes and the new one
    // opens over the socket.
    ASSERT_TRUE(eventually([&] { return worker.openSubscriptions() == 1; }));

    // Only the second poll claims: one claim, one signal.
    ProjectionRefreshRequest::request(control);
    tick();
    EXPECT_EQ(signals(), 1u);
}

TEST_F(LiveRefreshFixture, WithoutSocketOnlyThePollStartsAndTheLiveDriverKeepsRunning) {
    start();
    ASSERT_TRUE(worker.waitForSubscriptions(1, 10'000));
    const auto live = std::dynamic_pointer_cast<AppLiveRefreshDriver>(liveSlot.current());
    const auto firstPoll = mutationSlot.current();
    ASSERT_TRUE(firstPoll);
    // Clearing the first start's message leaves only what the second start writes.
    standardError->clear();

    hasSocket = false;
    start();
    EXPECT_EQ(standardError->texts(),
              std::vector<std::string>{"live-drive refresh disabled \xE2\x80\x94 no App-Group socket (unsigned/dev)"});
    // A new poll replaced the first one, whose timer is gone.
    EXPECT_TRUE(mutationSlot.current());
    EXPECT_NE(mutationSlot.current(), firstPoll);
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    // Without a socket the second start leaves the live slot as it was, so the same driver, its
    // token and its one subscription carry on.
    EXPECT_EQ(liveSlot.current(), live);
    EXPECT_FALSE(live->token()->isCancelled());
    EXPECT_EQ(worker.openSubscriptions(), 1);
}

TEST_F(LiveRefreshFixture, WithoutControlContainerNoTickEverRuns) {
    hasControl = false;
    hasSocket = false;
    start();
    EXPECT_FALSE(mutationSlot.current());
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    // Advancing by two whole periods shows that nothing was scheduled: the poll neither logs nor
    // signals.
    tick();
    tick();
    EXPECT_TRUE(log->records().empty());
    EXPECT_EQ(signals(), 0u);
}

TEST_F(LiveRefreshFixture, TickWhileASignalIsInFlightLeavesTheRequestAlone) {
    hasSocket = false;
    holdSignals = true;
    start();
    ProjectionRefreshRequest::request(control);
    tick();
    EXPECT_EQ(signals(), 1u);
    // Claiming turns the request's marker into the in-flight folder. That claim stays until it is
    // acknowledged, so a later request has to stand beside it as a marker of its own.
    EXPECT_TRUE(fs::is_directory(control / ProjectionRefreshRequest::inFlightName));

    // A new request while the first signal is unanswered is not claimed.
    ProjectionRefreshRequest::request(control);
    tick();
    tick();
    EXPECT_EQ(signals(), 1u);
    EXPECT_TRUE(fs::is_directory(control / ProjectionRefreshRequest::markerName));

    // Once answered, the next tick confirms the standing claim and signals
    // again (no reprojection token is active); the new request waits for the
    // claim to be acknowledged.
    answerHeldSignals();
    // From here signals are answered at once, so the one sent by the next tick does not remain in
    // flight.
    holdSignals = false;
    tick();
    EXPECT_EQ(signals(), 2u);
    EXPECT_TRUE(fs::is_directory(control / ProjectionRefreshRequest::markerName));
}

TEST_F(LiveRefreshFixture, PollRunsAtOnceAndThenEveryHalfSecond) {
    hasSocket = false;
    // A standing claim without a reprojection token signals on every tick.
    ProjectionRefreshRequest::request(control);
    start();
    // The request was made before the start, so the tick that is due at once already finds it and
    // signals.
    EXPECT_EQ(signals(), 1u);
    scheduler->advance(std::chrono::milliseconds(499));
    EXPECT_EQ(signals(), 1u);
    scheduler->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(signals(), 2u);
    // 500 ms have passed so far. Another 1,500 reach 2,000 and bring the ticks at 1,000, 1,500 and
    // 2,000, so the count goes from 2 to 5.
    scheduler->advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(signals(), 5u);

    mutationSlot.current()->cancel();
    // Five seconds would hold ten more ticks; the unchanged count shows that cancelling also
    // removed the timer.
    scheduler->advance(std::chrono::seconds(5));
    EXPECT_EQ(signals(), 5u);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(LiveRefreshFixture, OneSignalPerAcceptedReprojectionToken) {
    hasSocket = false;
    start();
    struct Step {
        const char* what;
        std::function<void()> arrange;
        std::size_t signalsAfter;
    };
    // Nothing pending: no request, no claim, no reprojection.
    const auto clearAll = [&] {
        // The marker is an unclaimed request and the acknowledgement ends a claimed one; both have
        // to go, or the next tick would still find something pending.
        fs::remove_all(control / ProjectionRefreshRequest::markerName);
        ProjectionRefreshRequest::acknowledge(control);
        setActiveToken(std::nullopt);
    };
    // Each row is arranged and then given one tick, and its number is the total so far. The claim
    // stands from the first row on, so T signals once and is then recognized as already accepted.
    // The tick with nothing pending drops the remembered U, which is why U signals again and
    // brings the total to 3. Without a token there is nothing to compare with, so the last two
    // ticks both signal.
    const std::vector<Step> steps = {
        {"claim with T signals", [&] { ProjectionRefreshRequest::request(control), setActiveToken(tokenT); }, 1},
        {"T again does not", [] {}, 1},
        {"T once more does not", [] {}, 1},
        {"U signals", [&] { setActiveToken(tokenU); }, 2},
        {"no pending request forgets U", clearAll, 2},
        {"U after forgetting signals", [&] { ProjectionRefreshRequest::request(control), setActiveToken(tokenU); }, 3},
        {"no token: every claiming tick signals", [&] { setActiveToken(std::nullopt); }, 4},
        {"and again", [] {}, 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.arrange();
        tick();
        EXPECT_EQ(signals(), step.signalsAfter);
    }
    EXPECT_TRUE(log->contains("mutation failure marker claimed; signaling authoritative working set"));
    EXPECT_TRUE(log->contains("authoritative working-set signal accepted; awaiting full re-sync receipt"));
}

TEST_F(LiveRefreshFixture, RefusedSignalIsRetriedOnTheNextClaimingTick) {
    hasSocket = false;
    start();
    // The host now refuses signals until the error is cleared further down.
    host->setSignalError(orvel::platform::file_provider::FileProviderError::operationFailed("refused"));
    ProjectionRefreshRequest::request(control);
    setActiveToken(tokenT);
    tick();
    EXPECT_EQ(signals(), 1u);
    EXPECT_TRUE(fs::is_directory(control / ProjectionRefreshRequest::inFlightName));
    bool refusalLogged = false;
    for (const auto& record : log->records()) {
        // Level and text have to match in the same record, and one such record among all of them
        // is enough.
        refusalLogged |= record.level == orvel::platform::log::Level::error &&
                         record.message == "authoritative working-set signal was not accepted; durable claim retained";
    }
    EXPECT_TRUE(refusalLogged);

    host->setSignalError(std::nullopt);
    // T was refused and so not remembered as accepted, which lets the same token signal again.
    // Once the host accepts it, the following tick stays quiet and the total remains 2.
    tick();
    EXPECT_EQ(signals(), 2u);
    tick();
    EXPECT_EQ(signals(), 2u);
}

}  // namespace live_refresh_tests
