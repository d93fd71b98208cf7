/*
 * Checks three parts of access to the daemon: the gate that counts leases, the arithmetic of
 * preflight deadlines, and the decision whether the managed repository may be used. The gate tests
 * take leases, close admission and drain, with a second thread where a drain has to block. The
 * deadline and admission tests are tables of inputs and exact results. Admission runs against a
 * real temporary directory because symbolic links have to be resolved.
 */
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonManagedRootAdmission.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonPreflightDeadline.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeAccessGate.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"

namespace orvel::sync_model::access_gate_tests {
namespace {

// ADD_FAILURE records a failure without throwing, so a body that returns normally does not reach
// the handler. An exception of another type passes through and fails the calling test.
void expectUnreachable(const std::function<void()>& body) {
    try {
        body();
        ADD_FAILURE() << "expected daemonUnreachable";
    } catch (const DaemonError& error) {
        EXPECT_EQ(error, DaemonError::daemonUnreachable());
    }
}

TEST(AccessGateTest, LeasesCountOnceAndOnDestruction) {
    auto gate = DaemonRuntimeAccessGate::make();
    auto lease = gate->acquire();
    EXPECT_EQ(gate->activeReaders(), 1);
    lease->release();
    // A second release must change nothing; counting it again would take the number of readers
    // below zero.
    lease->release();
    EXPECT_EQ(gate->activeReaders(), 0);
    { auto dropped = gate->acquire(); }
    EXPECT_EQ(gate->activeReaders(), 0);
}

TEST(AccessGateTest, ClosedGateRefusesAndDrainWaitsForEarlierLeases) {
    auto gate = DaemonRuntimeAccessGate::make();
    auto earlier = gate->acquire();
    gate->closeAdmission();
    // The refused call must not leave a reader behind, so the count still shows just the earlier
    // lease.
    expectUnreachable([&] { gate->acquire(); });
    EXPECT_EQ(gate->activeReaders(), 1);

    // The async policy forces a real thread. A deferred task would report deferred instead of
    // timeout and would not start until get().
    auto drained = std::async(std::launch::async, [&] { gate->drain(); });
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The release has to come before get(), which otherwise waits for a drain that cannot finish.
    earlier->release();
    drained.get();
    EXPECT_EQ(gate->activeReaders(), 0);
    gate->drain();  // nothing held: returns at once

    gate->open();
    // The returned lease is a temporary, so it is given back at the end of this statement.
    EXPECT_NO_THROW(gate->acquire());
}

TEST(AccessGateTest, ClosingEndsRevocableConnectionsSoDrainIsBounded) {
    auto gate = DaemonRuntimeAccessGate::make();
    auto stream = gate->acquire();
    std::atomic<int> revoked{0};
    // The handler gives up the lease itself, which is what lets the drain finish. It captures the
    // counter and the lease by reference, so both must outlive its call.
    ASSERT_TRUE(stream->setRevocationHandler([&] {
        ++revoked;
        stream->release();
    }));
    gate->closeAndDrain();  // would hang forever if the stream kept its lease
    EXPECT_EQ(revoked.load(), 1);
    EXPECT_EQ(gate->activeReaders(), 0);

    gate->open();
    auto late = gate->acquire();
    // Here closing comes before the handler is set, the reverse of the order above, so no later
    // close would run it.
    gate->closeAdmission();
    EXPECT_FALSE(late->setRevocationHandler([] {}));  // closed already: the caller ends it
}

TEST(PreflightDeadlineTest, Splits) {
    // The arguments are the deadline, the present time and a cap, in seconds; the result is the
    // smaller of the cap and the time left. Here 100 - 99.5 leaves 0.5, below the cap of 2. The
    // values are exact in binary, so comparing with == is sound.
    EXPECT_EQ(DaemonPreflightDeadline::requestTimeout(100, 99.5, 2), 0.5);
    EXPECT_EQ(DaemonPreflightDeadline::requestTimeout(100, 90, 2), 2);
    // Once no time is left the answer is nothing rather than zero; a zero cap or a NaN deadline is
    // treated alike.
    EXPECT_EQ(DaemonPreflightDeadline::requestTimeout(100, 100, 2), std::nullopt);
    EXPECT_EQ(DaemonPreflightDeadline::requestTimeout(100, 101, 2), std::nullopt);
    EXPECT_EQ(DaemonPreflightDeadline::requestTimeout(100, 90, 0), std::nullopt);
    EXPECT_EQ(DaemonPreflightDeadline::requestTimeout(std::nan(""), 90, 1), std::nullopt);
    EXPECT_EQ(DaemonPreflightDeadline::retrySleepNanoseconds(100, 99.75, 1), 250'000'000u);
    EXPECT_EQ(DaemonPreflightDeadline::retrySleepNanoseconds(100, 90, 1), 1'000'000'000u);
    // About 0.001 nanoseconds remain, which truncates to 0. That still differs from the empty
    // result at the deadline itself.
    EXPECT_EQ(DaemonPreflightDeadline::retrySleepNanoseconds(1, 1 - 1e-12, 1), 0u);
    EXPECT_EQ(DaemonPreflightDeadline::retrySleepNanoseconds(100, 100, 1), std::nullopt);
}

RepoStatus repo(std::string id, std::string path, RepoSyncState state = RepoSyncState::live()) {
    RepoStatus status;
    status.repoID = std::move(id);
    // Copies from the stored field because id has already been moved from.
    status.name = status.repoID;
    status.localPath = std::move(path);
    status.state = std::move(state);
    return status;
}

TEST(ManagedRootAdmissionTest, Decisions) {
    testing::TempDirectory temp;
    auto drive = temp / "Drive";
    std::filesystem::create_directory(drive);
    std::filesystem::create_directory_symlink(drive, temp / "link");
    // This directory is not created, so the "dot segments" row passes through a name that does not
    // exist and must still come out at Drive.
    const std::string other = (temp / "Other").string();
    // The rows also fix the order of the checks: the number of repositories, then the state, then
    // the root. "local only, wrong root" breaks two rules and reports the state. With requireLive
    // false an offline repository is accepted if its root matches.
    struct Case {
        const char* name;
        std::vector<RepoStatus> repos;
        bool requireLive;
        std::optional<std::string> expected;
    } cases[] = {
        {"none", {}, true, "no managed repositories"},
        {"three", {repo("a", drive), repo("b", drive), repo("c", drive)}, true,
         "expected one managed repository, found 3"},
        {"offline", {repo("r", drive, RepoSyncState::offline())}, true, "managed repository r is offline"},
        {"local only, wrong root", {repo("r", other, RepoSyncState::localOnly())}, true,
         "managed repository r is local"},
        {"state ignored", {repo("r", drive, RepoSyncState::offline())}, false, std::nullopt},
        {"symbolic link", {repo("r", (temp / "link").string())}, true, std::nullopt},
        {"dot segments", {repo("r", (temp / "Other" / ".." / "Drive" / ".").string())}, true, std::nullopt},
        {"other root", {repo("r", other)}, true,
         "managed repository root does not match the packaged Quillbank Drive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DaemonManagedRootAdmission::failure(c.repos, drive, c.requireLive), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace orvel::sync_model::access_gate_tests
