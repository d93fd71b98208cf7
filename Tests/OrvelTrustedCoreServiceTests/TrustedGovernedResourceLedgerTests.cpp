/*
 * Tests a lifecycle that holds resources in numbered rows, the staging that gathers them before
 * they are committed, and the release actions the two share. Staged entries either go into a
 * lifecycle through commit, which takes them all or none, or are released by unwind when a later
 * step fails. The lifecycle's releaseAll, called directly or by its destruction, releases in
 * reverse order of acquisition and collects failures instead of stopping. Copies of a release
 * action share one run, so an action reachable from both sides still runs once. ReleaseLog records
 * the runs, and most tests compare its counts and order with the lifecycle's snapshot.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedGovernedResourceLedger.hpp"

namespace orvel::trusted_core_service::governed_resource_ledger_tests {

using Row = TrustedGovernedResourceRow;
using Identity = TrustedGovernedProductIdentity;
using Observation = TrustedGovernedStateLockWitness::Observation;
using LifecycleCase = TrustedGovernedLifecycleError::Case;

// A number outside 1 to 19 has no row, so value() throws and the test fails at once instead of
// going on with a made-up row.
Row row(int raw) { return trustedGovernedResourceRow(raw).value(); }

// The kind is derived from the number, so identityOf(3) is row 3, "Resource3", handle 0. Tests
// pass a handle when two identities of one row must differ.
Identity identityOf(int raw, std::uintptr_t handle = 0) { return {row(raw), "Resource" + std::to_string(raw), handle}; }

// Counts how often each row's release action ran and in which order; rows
// listed in `failing` raise when released.
struct ReleaseLog {
    // The key is the label given to action(), which need not be a row. Some tests use 100 plus the
    // row to tell a held entry from a staged one.
    std::map<int, int> runs;
    std::vector<int> order;
    std::vector<int> failing;

    // The action keeps a pointer to this log, so the log must outlive any lifecycle or staging
    // that may still run it. Tests therefore declare the log first, and it is destroyed last.
    TrustedGovernedReleaseAction action(int raw) {
        return [this, raw](const TrustedGovernedStateLockWitness&) {
            ++runs[raw];
            order.push_back(raw);
            // The run is recorded before the list is searched, so a failing release still appears
            // in runs and order. The list is read when the action runs, not when it is made.
            for (int f : failing) {
                if (f == raw) throw std::runtime_error("release of row " + std::to_string(raw) + " failed");
            }
        };
    }
    // Entries are staged in the order given, not sorted, and staging runs nothing. Tests rely on
    // this to tell staging order from row order.
    TrustedGovernedCompositionStaging staging(const std::vector<int>& rows) {
        TrustedGovernedCompositionStaging staging;
        for (int raw : rows) staging.stage(row(raw), identityOf(raw), action(raw));
        return staging;
    }
};

std::vector<int> rawRows(const std::vector<Identity>& identities) {
    std::vector<int> rows;
    for (const Identity& identity : identities) rows.push_back(rawValue(identity.row));
    return rows;
}

// Gives the case of a lifecycle refusal, or nothing if the call went through. Other exceptions are
// not caught and fail the test, so they cannot pass for a refusal.
std::optional<LifecycleCase> refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const TrustedGovernedLifecycleError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// F_GETFD only reads the flags and changes nothing. The number counts as closed only if the call
// fails with EBADF; any other failure still means that a descriptor is there.
bool descriptorOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF; }

// Stands in for a type that carries its governed name, so that Identity::object can be tested
// without building the real registry.
struct GovernedLedgerTypeNamed {
    static constexpr std::string_view governedTypeName = "TrustedGovernedConnectionRegistry";
};

// Index i holds raw value i + 1, so the first row is 1 and the last is 19. Both directions are
// checked, as is the range just outside: 0 and 20 give no row.
TEST(TrustedGovernedResourceLedger, RowsAreTheNineteenRawValuesInOrder) {
    ASSERT_EQ(allCases<Row>().size(), 19u);
    for (std::size_t i = 0; i < allCases<Row>().size(); ++i) {
        EXPECT_EQ(rawValue(allCases<Row>()[i]), static_cast<int>(i) + 1);
        EXPECT_EQ(trustedGovernedResourceRow(static_cast<std::int64_t>(i) + 1), allCases<Row>()[i]);
    }
    for (std::int64_t outside : {std::int64_t{0}, std::int64_t{20}, std::int64_t{-1},
                                 std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(trustedGovernedResourceRow(outside), std::nullopt) << outside;
    }
    EXPECT_LT(Row::unifiedNativeBackendComposition, Row::retainedProtectedServiceRuntime);
    EXPECT_EQ(caseName(Row::provisionalMountReaperTimer), "provisionalMountReaperTimer");
    EXPECT_EQ(rawValue(Row::productionPeerIdentityRequirementBundle), 19);
}

TEST(TrustedGovernedResourceLedger, IdentitiesDescribeThemselvesAndCompareByEveryField) {
    EXPECT_EQ((Identity{Row::boundedXPCListenerSet, "TrustedBoundedXPCListenerSet", 0}).description(),
              "row-17:TrustedBoundedXPCListenerSet#0");
    EXPECT_EQ((Identity{Row::crossProcessAuthorityLock, "K", 5}).description(), "row-3:K#5");

    // Descriptor -1 is converted to the unsigned handle type and wraps to its largest value, so it
    // cannot be confused with handle 0 or with a real descriptor number.
    const Identity minusOne = Identity::descriptor(Row::journalDirectoryDescriptor, -1, "JournalDirectory");
    EXPECT_EQ(minusOne.handle, std::numeric_limits<std::uintptr_t>::max());
    EXPECT_EQ(Identity::descriptor(Row::journalDirectoryDescriptor, 7, "JournalDirectory").handle, 7u);

    const GovernedLedgerTypeNamed registry;
    const Identity named = Identity::object(Row::sessionAuthorizationState, registry);
    EXPECT_EQ(named.kind, "TrustedGovernedConnectionRegistry");
    EXPECT_EQ(named.handle, reinterpret_cast<std::uintptr_t>(&registry));
    // A name that is passed explicitly wins over the one the type carries, while the handle is
    // still the object's address.
    const Identity timer = Identity::object(Row::provisionalMountReaperTimer, registry, "DispatchSourceTimer");
    EXPECT_EQ(timer.kind, "DispatchSourceTimer");
    EXPECT_EQ(timer.handle, named.handle);

    EXPECT_EQ(identityOf(3, 1), identityOf(3, 1));
    // Each of these three comparisons changes one field only: the handle, then the kind, then the
    // row.
    EXPECT_NE(identityOf(3, 1), identityOf(3, 2));
    EXPECT_NE(identityOf(3, 1), (Identity{row(3), "Other", 1}));
    EXPECT_NE(identityOf(3, 1), (Identity{row(4), "Resource3", 1}));
}

TEST(TrustedGovernedResourceLedger, ErrorAndObservationTextsAreFixed) {
    EXPECT_STREQ(TrustedGovernedLifecycleError(LifecycleCase::teardownBegun).what(),
                 "governed-lifecycle-teardown-begun");
    EXPECT_STREQ(TrustedGovernedLifecycleError(LifecycleCase::rowAlreadyAcquired).what(),
                 "governed-lifecycle-row-already-acquired");
    EXPECT_STREQ(TrustedGovernedLifecycleError(LifecycleCase::rowIdentityMismatch).what(),
                 "governed-lifecycle-row-identity-mismatch");
    EXPECT_EQ(TrustedGovernedStateLockWitness::text(Observation::observedFree), "state-lock-observed-free");
    EXPECT_EQ(TrustedGovernedStateLockWitness::text(Observation::observedHeld), "state-lock-observed-held");
}

// Each refused acquisition leaves the lifecycle exactly as it was and runs
// nothing.
TEST(TrustedGovernedResourceLedger, RefusedAcquisitionsLeaveTheLifecycleUnchanged) {
    // The fields row and identityRow are separate so that a case can ask for one row with the
    // identity of another. The held rows are acquired before the optional teardown.
    struct Case {
        const char* name;
        std::vector<int> held;
        bool tornDown;
        int row;
        int identityRow;
        LifecycleCase expected;
    };
    // The cases with two reasons for refusal fix the order of the checks: a mismatched identity is
    // reported before a held row, and a begun teardown before a held row. A released row stays in
    // the acquired list, so the last case really has both reasons.
    const std::vector<Case> cases{
        {"identity of another row", {}, false, 3, 4, LifecycleCase::rowIdentityMismatch},
        {"identity mismatch wins over a held row", {3}, false, 3, 4, LifecycleCase::rowIdentityMismatch},
        {"row already held", {3}, false, 3, 3, LifecycleCase::rowAlreadyAcquired},
        {"after teardown", {}, true, 3, 3, LifecycleCase::teardownBegun},
        {"after teardown, held row", {3}, true, 3, 3, LifecycleCase::teardownBegun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseLog log;
        TrustedGovernedResourceLifecycle lifecycle;
        for (int raw : c.held) lifecycle.acquire(row(raw), identityOf(raw), log.action(raw));
        if (c.tornDown) lifecycle.releaseAll();
        const auto before = lifecycle.snapshot();
        const auto runsBefore = log.runs;

        // The action is kept in a variable, because the lifecycle gets a copy and hasRun() is
        // asked afterwards.
        TrustedGovernedReleaseAction refused = log.action(100);
        // Handle 9 differs from the 0 used for held rows, so a row counts as held whatever
        // identity the new request brings.
        EXPECT_EQ(refusalOf([&] { lifecycle.acquire(row(c.row), identityOf(c.identityRow, 9), refused); }),
                  c.expected);
        EXPECT_EQ(lifecycle.snapshot(), before);
        EXPECT_EQ(log.runs, runsBefore);
        EXPECT_FALSE(refused.hasRun());
    }
}

// Staged as 12, 3, 7, the entries are acquired as 3, 7, 12 and released as 12, 7, 3. Commit sorts
// by row, and the teardown order follows from that.
TEST(TrustedGovernedResourceLedger, CommitAcquiresInRowOrderAndTeardownReleasesInReverse) {
    ReleaseLog log;
    TrustedGovernedResourceLifecycle lifecycle;
    const TrustedGovernedCompositionStaging staging = log.staging({12, 3, 7});
    staging.commit(lifecycle);
    EXPECT_EQ(rawRows(lifecycle.snapshot().acquired), (std::vector<int>{3, 7, 12}));
    EXPECT_EQ(staging.staged.size(), 3u);  // the staging is unchanged

    EXPECT_TRUE(lifecycle.releaseAll().empty());
    const auto snapshot = lifecycle.snapshot();
    EXPECT_EQ(log.order, (std::vector<int>{12, 7, 3}));
    EXPECT_EQ(snapshot.released, (std::vector<Identity>{identityOf(12), identityOf(7), identityOf(3)}));
    EXPECT_EQ(rawRows(snapshot.acquired), (std::vector<int>{3, 7, 12}));  // kept after release
    EXPECT_TRUE(snapshot.teardownBegun);
    EXPECT_TRUE(snapshot.releaseCompleted);
    // One observation is kept per released row, in release order. Each one says the state lock was
    // free, which is the condition for an action to call back into the lifecycle.
    const std::vector<std::pair<Row, Observation>> observed{
        {row(12), Observation::observedFree}, {row(7), Observation::observedFree}, {row(3), Observation::observedFree}};
    EXPECT_EQ(lifecycle.recordedObservations(), observed);
}

// Both entries name row 9 and differ in handle and action. The second makes the whole commit fail,
// so the first is not taken either, and neither action has run.
TEST(TrustedGovernedResourceLedger, CommitKeepsTheStagingOrderOfEqualRowsAndRefusesTheSecond) {
    ReleaseLog log;
    TrustedGovernedResourceLifecycle lifecycle;
    TrustedGovernedCompositionStaging staging;
    staging.stage(row(9), identityOf(9, 1), log.action(1));
    staging.stage(row(9), identityOf(9, 2), log.action(2));
    EXPECT_EQ(refusalOf([&] { staging.commit(lifecycle); }), LifecycleCase::rowAlreadyAcquired);
    EXPECT_TRUE(lifecycle.snapshot().acquired.empty());
    EXPECT_TRUE(log.runs.empty());
}

// Row 7 fails between 12 and 3, so the order shows that the teardown went on past the failure. The
// reported entry holds the row, its identity and the text of the exception.
TEST(TrustedGovernedResourceLedger, AFailingReleaseActionNeverStopsTheTeardownAndIsListedOnce) {
    ReleaseLog log;
    log.failing = {7};
    TrustedGovernedResourceLifecycle lifecycle;
    log.staging({3, 7, 12}).commit(lifecycle);

    const std::vector<TrustedGovernedCleanupFailure> expected{
        {row(7), identityOf(7), "release of row 7 failed"}};
    EXPECT_EQ(lifecycle.releaseAll(), expected);
    EXPECT_EQ(log.order, (std::vector<int>{12, 7, 3}));
    EXPECT_EQ(lifecycle.snapshot().cleanupFailures, expected);

    // A second call releases nothing and answers the same failures.
    EXPECT_EQ(lifecycle.releaseAll(), expected);
    EXPECT_EQ(log.runs, (std::map<int, int>{{3, 1}, {7, 1}, {12, 1}}));
}

TEST(TrustedGovernedResourceLedger, ReleaseActionsRunWithoutTheStateLockAndSeeTheTeardownUnderWay) {
    TrustedGovernedResourceLifecycle lifecycle;
    std::optional<TrustedGovernedLifecycleSnapshot> seen;
    std::optional<Observation> observed;
    std::optional<LifecycleCase> lateAcquire;
    // An empty action is accepted: the row is held and released without anything being run for it.
    lifecycle.acquire(row(1), identityOf(1), {});
    // Row 2 is released before row 1, so this action is the first to run. It calls back into the
    // lifecycle, which has to answer while its own teardown is under way.
    lifecycle.acquire(row(2), identityOf(2), [&](const TrustedGovernedStateLockWitness& witness) {
        observed = witness.observe();
        seen = lifecycle.snapshot();
        // The refusal is caught here and stored. If it left the action, the teardown would list it
        // as a cleanup failure of row 2.
        lateAcquire = refusalOf([&] { lifecycle.acquire(row(5), identityOf(5), {}); });
    });
    // Teardown is called explicitly because the action writes to locals declared after the
    // lifecycle. They are destroyed first, so the action must have had its run before the scope
    // ends.
    lifecycle.releaseAll();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(observed, Observation::observedFree);
    EXPECT_TRUE(seen->teardownBegun);
    EXPECT_FALSE(seen->releaseCompleted);
    // The list is still empty because row 2 is added only after its action has returned.
    EXPECT_TRUE(seen->released.empty());
    EXPECT_EQ(lateAcquire, LifecycleCase::teardownBegun);
    EXPECT_EQ(rawRows(lifecycle.snapshot().acquired), (std::vector<int>{1, 2}));
}

// Staged as 5, 1, 9, the entries are released as 9, 1, 5. Reverse row order would be 9, 5, 1, so
// the example shows that unwind goes by staging order, unlike commit.
TEST(TrustedGovernedResourceLedger, UnwindReleasesInReverseStagingOrderAndReportsTheRows) {
    ReleaseLog log;
    log.failing = {1};
    const TrustedGovernedCompositionStaging staging = log.staging({5, 1, 9});
    const TrustedGovernedAcquisitionFailure failure =
        staging.unwind(Row::projectionCoordinator, std::runtime_error("recovery refused"));
    EXPECT_EQ(failure.failedRow(), Row::projectionCoordinator);
    EXPECT_EQ(failure.primaryDescription(), "recovery refused");
    // Row 1 is listed as unwound although its release failed; the failure is reported separately
    // and does not keep row 5 from being released.
    EXPECT_EQ(failure.unwoundRows(), (std::vector<Row>{row(9), row(1), row(5)}));
    EXPECT_EQ(failure.cleanupFailures(),
              (std::vector<TrustedGovernedCleanupFailure>{{row(1), identityOf(1), "release of row 1 failed"}}));
    EXPECT_EQ(log.order, (std::vector<int>{9, 1, 5}));

    // The primary error may be anything thrown.
    const auto other = staging.unwind(Row::projectionCoordinator, std::make_exception_ptr(42));
    // The value thrown is an int, which has no what() to read, so a fixed text takes its place.
    EXPECT_EQ(other.primaryDescription(), "unknown error");
    EXPECT_EQ(log.order.size(), 3u);  // nothing released twice
}

// A commit that cannot take every staged entry takes none: the lifecycle is
// as it was, no release action has run, and the unwind that follows releases
// each staged entry once, so the lifecycle's teardown later releases only what
// it held before.
TEST(TrustedGovernedResourceLedger, ARefusedCommitTakesNothingSoNoReleaseActionRunsTwice) {
    struct Case {
        const char* name;
        std::vector<int> held;
        std::vector<int> staged;
        int mismatchedRow;  // staged with an identity of row+1; 0 for none
        bool tornDown;
        LifecycleCase expected;
    };
    // Commit goes in row order 3, 7, 12. With 7 held, row 3 alone would fit, and with 12 held,
    // rows 3 and 7 would. These cases fail if commit takes entries one by one until it meets the
    // conflict.
    const std::vector<Case> cases{
        {"row held mid-way", {7}, {12, 3, 7}, 0, false, LifecycleCase::rowAlreadyAcquired},
        {"last row held", {12}, {12, 3, 7}, 0, false, LifecycleCase::rowAlreadyAcquired},
        {"identity mismatch mid-way", {}, {12, 3, 7}, 7, false, LifecycleCase::rowIdentityMismatch},
        {"teardown begun", {}, {3, 7}, 0, true, LifecycleCase::teardownBegun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseLog log;
        // Held by pointer so that the test can destroy it at a chosen point, after the unwind and
        // before the counts are compared.
        auto lifecycle = std::make_unique<TrustedGovernedResourceLifecycle>();
        // Held entries are logged under 100 plus the row. Held row 7 counts as 107 and staged row
        // 7 as 7, so a run of the wrong action shows up.
        for (int raw : c.held) lifecycle->acquire(row(raw), identityOf(raw, 1), log.action(100 + raw));
        if (c.tornDown) lifecycle->releaseAll();
        TrustedGovernedCompositionStaging staging;
        for (int raw : c.staged) {
            // For the mismatch case, row 7 is staged with the identity of row 8. Staging accepts
            // this; the refusal comes at commit.
            const Identity identity = raw == c.mismatchedRow ? identityOf(raw + 1) : identityOf(raw);
            staging.stage(row(raw), identity, log.action(raw));
        }
        const auto before = lifecycle->snapshot();
        const auto runsBefore = log.runs;

        EXPECT_EQ(refusalOf([&] { staging.commit(*lifecycle); }), c.expected);
        EXPECT_EQ(lifecycle->snapshot(), before);
        EXPECT_EQ(log.runs, runsBefore);

        const auto failure = staging.unwind(Row::retainedProtectedServiceRuntime,
                                            TrustedGovernedLifecycleError(c.expected));
        EXPECT_EQ(failure.primaryDescription(), TrustedGovernedLifecycleError::text(c.expected));
        lifecycle.reset();  // discarding runs releaseAll
        // For held {7} and staged {12, 3, 7} the expected runs are 3, 7, 12 and 107, once each:
        // the first three by the unwind, the last by the lifecycle's destruction.
        std::map<int, int> once;
        for (int raw : c.staged) once[raw] = 1;
        for (int raw : c.held) once[100 + raw] = 1;
        EXPECT_EQ(log.runs, once);
    }
}

// The fault the all-or-nothing commit prevents, with real descriptors: a
// descriptor released by the unwind is closed once; its number, reused by a
// later open, survives the lifecycle's teardown.
TEST(TrustedGovernedResourceLedger, ADescriptorUnwoundAfterARefusedCommitIsNotClosedAgainByTeardown) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // A close that fails becomes an exception and so a cleanup failure. Closing a number that has
    // been reused would succeed silently, which is why the test also looks at the reused
    // descriptors themselves.
    const auto closing = [](int descriptor) {
        return TrustedGovernedReleaseAction([descriptor](const TrustedGovernedStateLockWitness&) {
            if (::close(descriptor) != 0) throw std::runtime_error("close failed");
        });
    };
    TrustedGovernedResourceLifecycle lifecycle;
    // Holds the row that the second staged entry needs, which makes the commit fail. Its action is
    // empty, so the later teardown has nothing of its own to close.
    lifecycle.acquire(Row::crossProcessAuthorityLock, identityOf(3), {});
    TrustedGovernedCompositionStaging staging;
    staging.stage(Row::journalDirectoryDescriptor,
                  Identity::descriptor(Row::journalDirectoryDescriptor, pipeEnds[0], "JournalDirectory"),
                  closing(pipeEnds[0]));
    staging.stage(Row::crossProcessAuthorityLock,
                  Identity::descriptor(Row::crossProcessAuthorityLock, pipeEnds[1], "AuthorityLock"),
                  closing(pipeEnds[1]));
    EXPECT_EQ(refusalOf([&] { staging.commit(lifecycle); }), LifecycleCase::rowAlreadyAcquired);
    const auto failure = staging.unwind(Row::retainedProtectedServiceRuntime,
                                        TrustedGovernedLifecycleError(LifecycleCase::rowAlreadyAcquired));
    EXPECT_TRUE(failure.cleanupFailures().empty());
    // The unwind has closed the pipe, so both numbers are free again for the opens below.
    EXPECT_FALSE(descriptorOpen(pipeEnds[0]));

    // The freed numbers are taken by the next opens.
    int reused[2];
    // An open takes the lowest free numbers, so the new pipe normally gets the two just closed. A
    // leftover close of an old number in the teardown would then hit one of these.
    ASSERT_EQ(::pipe2(reused, O_CLOEXEC), 0);
    EXPECT_TRUE(lifecycle.releaseAll().empty());
    EXPECT_TRUE(descriptorOpen(reused[0]));
    EXPECT_TRUE(descriptorOpen(reused[1]));
    ::close(reused[0]);
    ::close(reused[1]);
}

TEST(TrustedGovernedResourceLedger, AReleaseActionRunsAtMostOnceWhateverHoldsIt) {
    ReleaseLog log;
    {
        // The inner scope makes the lifecycle's destruction part of the test. Unwind, releaseAll
        // and destruction have all had their chance to run the actions before the counts are read.
        TrustedGovernedResourceLifecycle lifecycle;
        const TrustedGovernedCompositionStaging staging = log.staging({4, 2});
        staging.commit(lifecycle);
        // An unwind after a commit that went through (the caller failed later)
        // and the teardown both reach the same actions.
        staging.unwind(Row::retainedProtectedServiceRuntime, std::runtime_error("later step failed"));
        EXPECT_EQ(lifecycle.releaseAll().size(), 0u);
        // The rows are listed as released although the unwind had already run their actions. The
        // list records what the teardown went through, not which caller did the work.
        EXPECT_EQ(rawRows(lifecycle.snapshot().released), (std::vector<int>{4, 2}));
    }
    EXPECT_EQ(log.runs, (std::map<int, int>{{2, 1}, {4, 1}}));

    // An action that raised has had its one run too.
    int calls = 0;
    const TrustedGovernedReleaseAction failing([&](const TrustedGovernedStateLockWitness&) {
        ++calls;
        throw std::runtime_error("x");
    });
    // The copy shares the run state with the original. After the original has thrown, calling the
    // copy does nothing and raises nothing, so a failed release is not tried again.
    const TrustedGovernedReleaseAction copy = failing;
    EXPECT_THROW(failing(TrustedGovernedStateLockWitness::alwaysFree()), std::runtime_error);
    EXPECT_NO_THROW(copy(TrustedGovernedStateLockWitness::alwaysFree()));
    EXPECT_TRUE(copy.hasRun());
    EXPECT_EQ(calls, 1);
}

// An action made with ifAlive refers to its object weakly. The object may go away before the
// teardown, and its action then does nothing.
TEST(TrustedGovernedResourceLedger, ReleaseActionsOnWeakReferencesNeverKeepTheirObjectAlive) {
    struct Resource {
        int* released;
        void release() { ++*released; }
    };
    int released = 0;
    auto kept = std::make_shared<Resource>(Resource{&released});
    auto dropped = std::make_shared<Resource>(Resource{&released});
    const std::weak_ptr<Resource> droppedWeak = dropped;
    {
        TrustedGovernedResourceLifecycle lifecycle;
        // The body gets a reference to the object, which exists for the length of the call, so it
        // needs no check of its own for a missing object.
        const auto release = [](Resource& resource, const TrustedGovernedStateLockWitness&) { resource.release(); };
        lifecycle.acquire(row(16), identityOf(16), TrustedGovernedReleaseAction::ifAlive(kept, release));
        lifecycle.acquire(row(17), identityOf(17), TrustedGovernedReleaseAction::ifAlive(dropped, release));
        // The count is still 1 after acquire, so neither the action nor the lifecycle has taken a
        // share of the object.
        EXPECT_EQ(kept.use_count(), 1);
        dropped.reset();
        EXPECT_TRUE(droppedWeak.expired());
    }
    EXPECT_EQ(released, 1);  // only the one still alive
}

TEST(TrustedGovernedResourceLedger, ABodyIsDroppedOnceItHasRun) {
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> weak = held;
    TrustedGovernedResourceLifecycle lifecycle;
    // The body holds its own share of the integer. Once held is reset, only the action inside the
    // lifecycle keeps it alive.
    lifecycle.acquire(row(19), identityOf(19), [held](const TrustedGovernedStateLockWitness&) {});
    held.reset();
    EXPECT_FALSE(weak.expired());  // the lifecycle owns the action and what it holds
    lifecycle.releaseAll();
    // The lifecycle still exists at this point, so the share was given up when the action ran and
    // not when the lifecycle was destroyed. Resources captured by a body are thus freed during
    // teardown.
    EXPECT_TRUE(weak.expired());
}

// Each unequal value changes one argument: the description, the unwound rows, the failed row, then
// the cleanup failures. A field left out of the comparison would make one of these lines fail.
TEST(TrustedGovernedResourceLedger, AcquisitionFailureComparesEveryField) {
    const TrustedGovernedAcquisitionFailure a(Row::projectionCoordinator, "p", {}, {row(1)});
    EXPECT_EQ(a, (TrustedGovernedAcquisitionFailure(Row::projectionCoordinator, "p", {}, {row(1)})));
    EXPECT_NE(a, (TrustedGovernedAcquisitionFailure(Row::projectionCoordinator, "q", {}, {row(1)})));
    EXPECT_NE(a, (TrustedGovernedAcquisitionFailure(Row::projectionCoordinator, "p", {}, {row(2)})));
    EXPECT_NE(a, (TrustedGovernedAcquisitionFailure(Row::boundedXPCListenerSet, "p", {}, {row(1)})));
    EXPECT_NE(a, (TrustedGovernedAcquisitionFailure(Row::projectionCoordinator, "p", {{row(1), identityOf(1), "m"}},
                                                    {row(1)})));
}

}  // namespace orvel::trusted_core_service::governed_resource_ledger_tests
