/*
 * Checks four pieces of decision logic with real inputs: who may own the helper socket, how a
 * socket path is resolved, when a watchdog may kick, and how concurrent callers share one read.
 * The ownership, path and watchdog tests are plain calls on the test's own thread. The read tests
 * start callers on other threads and hold the read at a gate. They watch counters of started reads
 * and waiting callers before taking the next step, so the order of events does not rest on sleeps.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "OrvelSyncModel/AsyncReadProbe.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketOwnershipPolicy.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"

namespace orvel::sync_model::helper_policy_tests {
namespace {

using Policy = DaemonSocketOwnershipPolicy;

TEST(SocketOwnershipTest, Decisions) {
    EXPECT_EQ(Policy::legacyRetirementPlan(true, false), (Policy::LegacyRetirementPlan{true, false}));
    EXPECT_EQ(Policy::legacyRetirementPlan(false, true), (Policy::LegacyRetirementPlan{false, true}));
    EXPECT_TRUE(Policy::mayAdoptLoadedHelper("/p", "/s", "/p", "/s"));
    EXPECT_FALSE(Policy::mayAdoptLoadedHelper("/p", std::nullopt, "/p", "/s"));
    // The paths are compared as text: one trailing slash is enough to refuse. A missing value on
    // the loaded side refuses too.
    EXPECT_FALSE(Policy::mayAdoptLoadedHelper("/p", "/s/", "/p", "/s"));
    EXPECT_FALSE(Policy::mayAdoptLoadedHelper(std::nullopt, "/s", "/p", "/s"));
    EXPECT_TRUE(Policy::mayStartEmbeddedHelper(false, false, false, false));
    EXPECT_FALSE(Policy::mayStartEmbeddedHelper(false, false, true, false));
    EXPECT_FALSE(Policy::mayStartEmbeddedHelper(true, false, false, false));
    // The second argument outweighs the rest: a true first or third argument refuses while it is
    // false, yet four true ones are allowed.
    EXPECT_TRUE(Policy::mayStartEmbeddedHelper(true, true, true, true));
}

TEST(SocketOwnerResolverTest, ResolvesCanonicalPaths) {
    testing::TempDirectory temp;
    const auto home = temp.path();
    const std::string h = home.string();
    std::filesystem::create_directory(home / "real");
    std::filesystem::create_directory_symlink(home / "real", home / "alias");
    // A blank explicit path counts as absent and the trimmed group is used, while a relative one
    // such as "y.sock" gives no path even though a group is there. The last two rows differ by the
    // retired set: "~/alias/./s" is first cleaned to h/alias/s, and because that text is in the
    // set it is returned with the symlink left unresolved.
    struct Case {
        std::optional<std::string> explicitPath;
        std::optional<std::string> group;
        std::set<std::string> retired;
        std::optional<std::string> expected;
    } cases[] = {
        {"~/x/../y.sock", std::nullopt, {}, h + "/y.sock"},
        {"y.sock", "T.g", {}, std::nullopt},
        {"  \n", " T.g ", {}, h + "/Library/Group Containers/T.g/d.sock"},
        {std::nullopt, "  ", {}, std::nullopt},
        {"/../s", std::nullopt, {}, std::nullopt},
        {"~/alias/s", std::nullopt, {}, h + "/real/s"},
        {"~/alias/./s", std::nullopt, {h + "/alias/s"}, h + "/alias/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DaemonSocketOwnerResolver::resolve(c.explicitPath, c.group, home, c.retired), c.expected)
            << c.explicitPath.value_or("<none>");
    }
    // Lexical form only, for a path whose folders do not exist.
    EXPECT_EQ(DaemonSocketOwnerResolver::resolve("//qb-none///b/./c", std::nullopt, home, {}), "/qb-none/b/c");
    EXPECT_TRUE(DaemonSocketOwnerResolver::pathsReferToSameSocket("~/a/s", h + "/a/s", home));
    EXPECT_FALSE(DaemonSocketOwnerResolver::pathsReferToSameSocket(std::nullopt, h + "/a/s", home));
    EXPECT_FALSE(DaemonSocketOwnerResolver::pathsReferToSameSocket("a/s", h + "/a/s", home));
}

TEST(WatchdogTest, WindowsAndGenerations) {
    DaemonWatchdogPolicy policy({45, 15, 15});
    // Windows after the first count as retries, so {45, 15, 15} gives 2 and the valid indexes are
    // 0 and 1. A single window leaves no retry, hence index 0 is refused for {10}.
    EXPECT_EQ(policy.retryCount(), 2);
    for (int i : {0, 1}) EXPECT_TRUE(policy.shouldKick(i)) << i;
    for (int i : {2, 3, -1}) EXPECT_FALSE(policy.shouldKick(i)) << i;
    EXPECT_FALSE(DaemonWatchdogPolicy({10}).shouldKick(0));
    EXPECT_THROW(DaemonWatchdogPolicy({}), std::invalid_argument);
    EXPECT_THROW(DaemonWatchdogPolicy({3, 0}), std::invalid_argument);

    DaemonWatchdogGeneration generation;
    std::uint64_t g = 0;
    for (int i = 0; i < 5; ++i) g = generation.rearm();
    // Each rearm() returns the new generation, so after five of them 5 is current and a callback
    // still holding 4 is stale.
    EXPECT_EQ(g, 5u);
    int runs = 0;
    EXPECT_FALSE(generation.isCurrent(4));
    EXPECT_FALSE(generation.performIfCurrent(4, [&] { ++runs; }));
    EXPECT_TRUE(generation.performIfCurrent(5, [&] { ++runs; }));
    EXPECT_EQ(runs, 1);
}

// A read that finishes only when the test lets it.
struct GatedRead {
    std::promise<void> release;
    // Has to stay below release, whose future it takes while the members are being initialised in
    // order.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // The returned function keeps this, so the GatedRead must outlive the read. The count rises
    // before the wait, which lets a test see that a read has begun while it is still blocked.
    std::function<int()> operation(int value) {
        return [this, value] {
            ++calls;
            released.wait();
            return value;
        };
    }
};

TEST(AsyncReadProbeTest, ConcurrentCallersShareOneRead) {
    AsyncReadProbe<int> probe;
    GatedRead read;
    auto first = std::async(std::launch::async, [&] { return probe.run(10, read.operation(7)); });
    while (read.calls.load() == 0) std::this_thread::yield();
    // Started once the first read is running, so it is certain that 7 and not 8 is the shared
    // result.
    auto second = std::async(std::launch::async, [&] { return probe.run(10, read.operation(8)); });
    // Release the read only once the second caller has joined it.
    while (probe.waitingCallers() < 2) std::this_thread::yield();
    read.release.set_value();
    EXPECT_EQ(first.get(), 7);
    EXPECT_EQ(second.get(), 7);
    EXPECT_EQ(read.calls.load(), 1);
}

TEST(AsyncReadProbeTest, ShortDeadlineExpiresAloneAndLateCallersJoin) {
    AsyncReadProbe<int> probe;
    GatedRead read;
    auto patient = std::async(std::launch::async, [&] { return probe.run(10, read.operation(1)); });
    while (read.calls.load() == 0) std::this_thread::yield();
    // This caller joins the blocked read and gives up after 0.02 seconds. The read itself goes on,
    // so the probe is not idle and the patient caller still gets 1.
    EXPECT_THROW(probe.run(0.02, read.operation(2)), AsyncDeadlineError);
    EXPECT_FALSE(probe.isIdle());
    read.release.set_value();
    EXPECT_EQ(patient.get(), 1);
    EXPECT_EQ(read.calls.load(), 1);
    while (!probe.isIdle()) std::this_thread::yield();
    EXPECT_EQ(probe.run(10, [] { return 3; }), 3);  // the next call starts a new read
}

TEST(AsyncReadProbeTest, FailureReachesEveryWaiterAndLeavesProbeIdle) {
    AsyncReadProbe<int> probe;
    // The explicit int return type is needed: a body that only throws would be deduced as void.
    EXPECT_THROW(probe.run(10, []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    while (!probe.isIdle()) std::this_thread::yield();
    EXPECT_EQ(probe.run(10, [] { return 4; }), 4);
}

}  // namespace
}  // namespace orvel::sync_model::helper_policy_tests
