// The tray store's handling of one status snapshot of 500 projects (one of
// them changed): from FakeDaemonClient::push on this thread to the published
// `repos` on a real main executor (a SerialThreadExecutor, worker calls on a
// thread pool), against applying the same snapshot's cache invalidation,
// RepoListReducer::reconcile and MenuBarReducer::aggregate directly on this
// thread, in turn within each iteration so that a changing machine load
// weighs on both alike. Goal: the store within 1.5x.
//
// Every snapshot differs from the one before in exactly one project (project
// n % 500 of snapshot n, behind by one more change on each round through the
// list), so each one drops that project's cached timeline.
//
// What each side's time covers:
// - store_us (ratio_real): from the push to the assignment of `repos`: the
//   hand-over to the main executor, the cache invalidation and
//   RepoListReducer::reconcile, but not the aggregate, which the store
//   computes right after publishing `repos`.
// - store_to_aggregate_us (ratio_same_work): until `aggregate` is published
//   as well, the same work as the direct side.
// - direct_us: the cache invalidation, reconcile and MenuBarReducer::aggregate
//   on this thread, without any hand-over.
//
// Then a burst of 50 such snapshots, pushed back to back: how many
// "repo.settings" calls the encryption-tier refreshes they start make in all.
// Goal: at most 2 per project.
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"
#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

#include "BenchGoalRun.hpp"

namespace {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::StoreRuntime;
using orvel::orvel_menu_bar::SyncStore;

constexpr int projectCount = 500;
constexpr int burstSize = 50;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The state snapshot `flip` gives project `flip % projectCount`: behind by
// one more change on each round through the list, so it differs from the
// state that project had before in what makes its timeline stale (syncing
// and live would not: they count as the same).
sm::RepoSyncState changedState(int flip) { return sm::RepoSyncState::behind(flip / projectCount + 1, "studio"); }

std::vector<sm::RepoStatus> projects() {
    std::vector<sm::RepoStatus> list;
    list.reserve(projectCount);
    for (int i = 0; i < projectCount; ++i) {
        const std::string id = "project-" + std::to_string(i);
        list.push_back(sm::RepoStatus{id, "Project " + std::to_string(i), "/home/bench/Sites/" + id,
                                      sm::RepoSyncState::live(), std::nullopt, true, true});
    }
    return list;
}

// The demonstration worker, counting the settings calls made of it.
class CountingClient final : public sm::DaemonClient {
public:
    explicit CountingClient(std::shared_ptr<sm::FakeDaemonClient> worker) : worker_(std::move(worker)) {}

    std::vector<sm::RepoStatus> currentRepos() override { return worker_->currentRepos(); }
    sm::RepoSyncState pull(const std::string& repoID) override { return worker_->pull(repoID); }
    std::shared_ptr<sm::SubscriptionToken> subscribe(sm::StatusCallback onChange) override {
        return worker_->subscribe(std::move(onChange));
    }
    sm::RepoSettings settings(const std::string& repoID) override {
        settingsCalls.fetch_add(1);
        return worker_->settings(repoID);
    }

    std::atomic<std::int64_t> settingsCalls{0};

private:
    std::shared_ptr<sm::FakeDaemonClient> worker_;
};

// A live store over the counting worker, with a watch on `repos`.
struct LiveStore {
    std::shared_ptr<sm::FakeDaemonClient> worker = std::make_shared<sm::FakeDaemonClient>(projects());
    std::shared_ptr<CountingClient> client = std::make_shared<CountingClient>(worker);
    std::shared_ptr<sm::SerialThreadExecutor> main = std::make_shared<sm::SerialThreadExecutor>();
    std::shared_ptr<sm::ThreadPoolExecutor> background = std::make_shared<sm::ThreadPoolExecutor>(2);
    std::shared_ptr<SyncStore> store;
    std::atomic<std::int64_t> published{0};
    std::atomic<std::int64_t> aggregated{0};
    sm::ChangeConnection watch;
    sm::ChangeConnection watchAggregate;
    int flips = 0;

    LiveStore() {
        store = SyncStore::make(client, false,
                                StoreRuntime{main, background, std::make_shared<orvel::platform::system::ThreadScheduler>(),
                                             std::make_shared<orvel::platform::system::SystemClock>(), nullptr});
        onMainAndWait([&] {
            watch = store->repos.subscribe([&](const auto&) { published.fetch_add(1, std::memory_order_release); });
            watchAggregate =
                store->aggregate.subscribe([&](const auto&) { aggregated.fetch_add(1, std::memory_order_release); });
        });
        std::promise<void> started;
        main->post([&] { store->start([&] { started.set_value(); }); });
        started.get_future().wait();
    }
    ~LiveStore() {
        onMainAndWait([&] {
            watch.reset();
            watchAggregate.reset();
            store.reset();
        });
    }

    template <class Work>
    void onMainAndWait(Work work) {
        std::promise<void> done;
        main->post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // One project changes; the worker pushes the whole list from this thread.
    void pushOneChange() {
        worker->push("project-" + std::to_string(flips % projectCount), changedState(flips));
        ++flips;
    }
    void waitUntilPublished(std::int64_t count) const {
        while (published.load(std::memory_order_acquire) < count) std::this_thread::yield();
    }
    void waitUntilAggregated(std::int64_t count) const {
        while (aggregated.load(std::memory_order_acquire) < count) std::this_thread::yield();
    }
    // Until no settings call was made for a while: the tier passes are over.
    void waitForQuietTiers() const {
        std::int64_t last = -1;
        for (;;) {
            const std::int64_t now = client->settingsCalls.load();
            if (now == last) return;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
};

void BM_SnapshotToPublishedRepos(benchmark::State& state) {
    LiveStore live;
    live.waitForQuietTiers();
    std::vector<sm::RepoStatus> previous = projects();
    std::vector<sm::RepoStatus> incoming = previous;
    sm::MilestoneWindowCache cache;
    double directReal = 0, directCpu = 0, storeReal = 0, storeAggregateReal = 0, pushReal = 0;
    std::int64_t dropped = 0;
    int flip = 0;
    for (auto _ : state) {
        // The direct application of the same kind of snapshot.
        incoming[static_cast<std::size_t>(flip % projectCount)].state = changedState(flip);
        ++flip;
        auto wall = std::chrono::steady_clock::now();
        double cpu = threadCpuSeconds();
        const auto stale = sm::TimelineCacheInvalidation::repoIDs(previous, incoming);
        for (const auto& id : stale) cache.drop(id);
        dropped += static_cast<std::int64_t>(stale.size());
        auto repos = sm::RepoListReducer::reconcile(incoming);
        auto aggregate = sm::MenuBarReducer::aggregate(repos);
        benchmark::DoNotOptimize(aggregate);
        previous = std::move(repos);
        directReal += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        directCpu += threadCpuSeconds() - cpu;

        // The store: push on this thread, published on the main executor.
        const std::int64_t target = live.published.load() + 1;
        const std::int64_t aggregateTarget = live.aggregated.load() + 1;
        wall = std::chrono::steady_clock::now();
        live.pushOneChange();
        pushReal += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        live.waitUntilPublished(target);
        storeReal += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        live.waitUntilAggregated(aggregateTarget);
        storeAggregateReal += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    }
    state.counters["direct_us"] = directReal / static_cast<double>(state.iterations()) * 1e6;
    state.counters["direct_cpu_us"] = directCpu / static_cast<double>(state.iterations()) * 1e6;
    state.counters["store_us"] = storeReal / static_cast<double>(state.iterations()) * 1e6;
    state.counters["push_us"] = pushReal / static_cast<double>(state.iterations()) * 1e6;
    state.counters["store_to_aggregate_us"] = storeAggregateReal / static_cast<double>(state.iterations()) * 1e6;
    state.counters["ratio_real"] = storeReal / directReal;
    state.counters["ratio_same_work"] = storeAggregateReal / directReal;
    // One cached timeline dropped per snapshot: every snapshot changed a project.
    state.counters["stale_per_snapshot"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnapshotToPublishedRepos)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// The settings calls of a burst of snapshots, after the first pass is over.
void reportBurst() {
    LiveStore live;
    live.waitForQuietTiers();
    const std::int64_t before = live.client->settingsCalls.load();
    const std::int64_t target = live.published.load() + burstSize;
    const auto wall = std::chrono::steady_clock::now();
    for (int i = 0; i < burstSize; ++i) live.pushOneChange();
    live.waitUntilPublished(target);
    const double applied = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    live.waitForQuietTiers();
    const std::int64_t calls = live.client->settingsCalls.load() - before;
    std::printf("burst of %d snapshots of %d projects: applied in %.1f ms; %lld \"repo.settings\" calls, "
                "%.2f per project (goal: at most 2)\n",
                burstSize, projectCount, applied * 1e3, static_cast<long long>(calls),
                static_cast<double>(calls) / projectCount);
    orvel::bench::reportRatio("repo.settings calls per project, burst of 50 snapshots",
                              static_cast<double>(calls) / projectCount, orvel::bench::Goal::atMost(2));
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("store_us / ratio_real: push to `repos` published (hand-over, invalidation, reconcile; not the "
                "aggregate); store_to_aggregate_us / ratio_same_work: until `aggregate` too, the direct side's "
                "work; direct_us: invalidation, reconcile and aggregate on this thread\n");
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("snapshot push to published repos / direct", "BM_SnapshotToPublishedRepos", "ratio_real",
                           Goal::atMost(1.5));
        runs.reportCounter("snapshot push to published aggregate / direct", "BM_SnapshotToPublishedRepos",
                           "ratio_same_work", Goal::atMost(1.5));
        reportBurst();
    });
}
