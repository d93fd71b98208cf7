/*
 * Exercises how the store admits an operation: it counts the operation in, takes the advisory
 * lock, runs the body, unlocks and leaves a cleanup record, with a failure product when something
 * throws. The tests drive this through withAuthorityLock and then read back the retained records,
 * products, depth and scope counters. A fault injector called before the lock and before the
 * unlock, and a lifecycle handler told of points such as the release, show the order of steps.
 * Whether the lock is held is judged from outside, by trying to take it through a second open of
 * the lock file. The last tests change the process's descriptor limit, so they depend on what else
 * the process has open.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UnifiedAuthorityStoreTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_admission_tests {

using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Failpoint = TrustedUnifiedAuthorityFailpoint;
using Point = TrustedUnifiedAuthorityLifecyclePoint;
using Record = TrustedUnifiedAuthorityCleanupRecord;
using Error = TrustedUnifiedAuthorityError;

using AdmissionStore = unified_authority_store_test_support::InjectedStore;

// Catches just the store's error type, so another exception passes through to the calling test.
// When the call returns normally, ADD_FAILURE marks the test as failed without leaving the
// function, which is why a value must still be returned. A test that expects conflict therefore
// still fails if nothing was thrown.
Error authorityErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "no store error";
    return Error::of(Error::Case::conflict);
}

TEST(TrustedUnifiedAuthorityStoreAdmission, SuccessfulOperationLeavesOneUnlockRecordOfItsScope) {
    AdmissionStore s;
    std::int64_t depthInside = 0;
    bool excludedInside = false;
    const int result = Access::withAuthorityLock(*s.store, "decide(_:)", [&] {
        // Read inside the body because both facts are gone afterwards: the depth falls back to 0
        // and the lock is free again once the scope ends.
        depthInside = Access::admittedDepth(*s.store);
        excludedInside = !s.lockFileFree();
        return 41 + 1;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(depthInside, 1);
    EXPECT_TRUE(excludedInside) << "another open of the lock file took the lock during the scope";
    EXPECT_TRUE(s.lockFileFree());
    EXPECT_EQ(Access::admittedDepth(*s.store), 0);
    EXPECT_EQ(Access::admittedScopeCount(*s.store), 0u);

    const auto records = s.store->retainedLifecycleCleanupRecords();
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    // Sequence numbers and scope IDs both start at 1, and this store had made no earlier record.
    EXPECT_EQ(r.sequence, 1u);
    EXPECT_EQ(r.attempt, Record::Attempt::scopedUnlock);
    EXPECT_EQ(r.resource, TrustedUnifiedAuthorityResource::authorityLockHold);
    EXPECT_EQ(r.scope, (TrustedUnifiedAuthorityScopeIdentity{1, "decide(_:)"}));
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.failureErrno, 0);
    // With no injected failure the unlock goes to the store's own lock descriptor, so attempted
    // and owned are the same number. They differ when a failure is injected.
    EXPECT_EQ(r.attemptedDescriptor, Access::lockFD(*s.store));
    EXPECT_EQ(r.ownedDescriptor, Access::lockFD(*s.store));
    EXPECT_TRUE(s.store->retainedLifecycleFailureProducts().empty());
}

TEST(TrustedUnifiedAuthorityStoreAdmission, OneScopeCallsTheInjectorTwiceAndAnnouncesAroundTheUnlock) {
    test_support::TemporaryRoots roots("orvel-unified-admission");
    std::vector<Failpoint> injected;
    Access::Dependencies dependencies;
    // The injector writes to a vector declared before the store, so the vector is still there when
    // the store is destroyed.
    dependencies.faultInjector = [&injected](Failpoint point) { injected.push_back(point); };
    auto store = Access::openNonProduction(Access::configuration(roots.folder() / "v2"), std::move(dependencies));
    // A flock belongs to the open file description, so a fresh open competes with the store even
    // within one process. A duplicate of the store's descriptor would share its lock and report it
    // as free. Closing the probe drops the lock it may have taken, so probing leaves nothing held.
    const auto lockFileFree = [&roots] {
        const int other = ::open((roots.folder() / "v2" / "authority.lock").c_str(), O_RDWR | O_CLOEXEC);
        const bool free = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) == 0;
        if (other >= 0) ::close(other);
        return free;
    };
    std::vector<std::pair<Point, bool>> points;  // each point with whether the lock file was free then
    // The probe runs inside the handler, so each stored flag tells the state of the lock at that
    // very point and not at the end of the scope.
    Access::installLifecycleHandler(*store, [&](Point p) {
        if (p == Point::beforeScopedRelease || p == Point::afterScopedRelease) points.emplace_back(p, lockFileFree());
    });
    // The copy made in the body separates what was injected before it from what came after: one
    // call before the body, the second at the unlock.
    std::vector<Failpoint> injectedBeforeBody;
    Access::withAuthorityLock(*store, "preflight()", [&] { injectedBeforeBody = injected; });
    EXPECT_EQ(injectedBeforeBody, std::vector<Failpoint>{Failpoint::beforeAuthorityLockAcquire});
    EXPECT_EQ(injected, (std::vector<Failpoint>{Failpoint::beforeAuthorityLockAcquire, Failpoint::beforeScopedUnlock}));
    // The release is announced with the advisory lock still held, and again once it is gone.
    EXPECT_EQ(points, (std::vector<std::pair<Point, bool>>{{Point::beforeScopedRelease, false},
                                                           {Point::afterScopedRelease, true}}));

    // A scope that cannot take the lock calls the injector once and announces no release.
    points.clear();
    // Takes the lock descriptor away while the store still admits operations, so the next scope
    // gets in but has nothing to lock.
    store->governedCloseDescriptor(TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor::authorityLock);
    injected.clear();  // the close's own injection point
    EXPECT_THROW(Access::withAuthorityLock(*store, "preflight()", [] {}), Error);
    EXPECT_EQ(injected, std::vector<Failpoint>{Failpoint::beforeAuthorityLockAcquire});
    EXPECT_TRUE(points.empty());
}

// Record sequences and scope IDs advance together here because each scope leaves exactly one
// unlock record: the record at index 2 has sequence 3 and scope ID 3, and the next scope would get
// 4.
TEST(TrustedUnifiedAuthorityStoreAdmission, ConsecutiveScopesAreNumberedAndCounted) {
    AdmissionStore s;
    std::vector<std::uint64_t> sequences;
    for (const char* label : {"enrollment()", "publishedView()", "preflight()"}) {
        Access::withAuthorityLock(*s.store, label, [] {});
    }
    const auto records = s.store->retainedLifecycleCleanupRecords();
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].sequence, i + 1);
        EXPECT_EQ(records[i].scope->scopeID, i + 1);
    }
    EXPECT_EQ(records[2].scope->operation, "preflight()");
    EXPECT_EQ(Access::admittedOperationTotal(*s.store), 3u);
    EXPECT_EQ(Access::nextLifecycleScopeID(*s.store), 4u);
}

TEST(TrustedUnifiedAuthorityStoreAdmission, FailedBodyBecomesAFailureProductWithItsScopeRecords) {
    std::vector<TrustedUnifiedAuthorityFailureProduct> delivered;
    std::vector<Point> points;  // outlives the store, whose end announces points too
    AdmissionStore s({}, [&](const TrustedUnifiedAuthorityFailureProduct& p) { delivered.push_back(p); });
    Access::installLifecycleHandler(*s.store, [&](Point p) { points.push_back(p); });

    EXPECT_EQ(authorityErrorOf([&] {
                  // The body has no return statement, so its result type is spelled out as int.
                  // This covers the path where a value is expected but an error leaves instead.
                  Access::withAuthorityLock(*s.store, "rebind(_:)", []() -> int { throw Error::of(Error::Case::conflict); });
              }),
              Error::of(Error::Case::conflict));
    // The release comes before the product is appended, which lets the product carry the record of
    // its own unlock. The sink is called last, with the lock already free.
    EXPECT_EQ(points, (std::vector<Point>{Point::beforeScopedRelease, Point::afterScopedRelease,
                                          Point::beforeScopedProductAppend, Point::beforeFailureSinkCallback}));
    const auto products = s.store->retainedLifecycleFailureProducts();
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(products[0].stage, TrustedUnifiedAuthorityFailureProduct::Stage::operation);
    EXPECT_EQ(products[0].scope, (TrustedUnifiedAuthorityScopeIdentity{1, "rebind(_:)"}));
    EXPECT_EQ(products[0].primary, TrustedUnifiedAuthorityFailurePrimary::authority(Error::of(Error::Case::conflict)));
    // Equal to the whole ledger only because this is the store's first scope; later products hold
    // fewer records than the ledger does.
    EXPECT_EQ(products[0].cleanup, s.store->retainedLifecycleCleanupRecords());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], products[0]);
    EXPECT_TRUE(s.lockFileFree());

    // An error that is not the store's passes unchanged and is recorded as a callback failure.
    EXPECT_THROW(Access::withAuthorityLock(*s.store, "release(_:)", [] { throw std::runtime_error("verifier"); }),
                 std::runtime_error);
    const auto later = s.store->retainedLifecycleFailureProducts();
    ASSERT_EQ(later.size(), 2u);
    // The cause is a variant, and get_if gives null for another alternative. The assertion below
    // must stop the test before the pointer is used.
    const auto* callback = std::get_if<TrustedUnifiedAuthorityCallbackFailure>(&later[1].primary.cause);
    ASSERT_NE(callback, nullptr);
    EXPECT_EQ(callback->typeName, "std::runtime_error");
    EXPECT_EQ(callback->describedValue, "verifier");

    // Without a product: the record is kept, no product is made.
    points.clear();
    // The last argument, false, turns the failure product off. The error still reaches the caller
    // and the unlock is still recorded, so the ledger grows to 3 while the products stay at 2.
    EXPECT_THROW(Access::withAuthorityLock(
                     *s.store, "initialize", [] { throw Error::corruptStore("HEAD"); }, false),
                 Error);
    EXPECT_EQ(s.store->retainedLifecycleFailureProducts().size(), 2u);
    EXPECT_EQ(s.store->retainedLifecycleCleanupRecords().size(), 3u);
    // The append point is announced even though nothing is appended. It is the last one, so no
    // sink callback follows, although this store has a sink.
    EXPECT_EQ(points.back(), Point::beforeScopedProductAppend);
    EXPECT_EQ(Access::admittedDepth(*s.store), 0);
}

// An unlock that fails after the body has finished must not cost the caller the result. The
// failure shows in the cleanup record alone, and no failure product is made.
TEST(TrustedUnifiedAuthorityStoreAdmission, InjectedUnlockFailureKeepsTheResultAndTheLockHeld) {
    AdmissionStore s({Failpoint::beforeScopedUnlock});
    EXPECT_EQ(Access::withAuthorityLock(*s.store, "publishedView()", [] { return std::string("view"); }), "view");
    const auto records = s.store->retainedLifecycleCleanupRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].succeeded);
    // The failing unlock is aimed at a number that is not open, hence EBADF and an attempted
    // descriptor different from the owned one. The real descriptor is not unlocked, which is why
    // the file stays locked below.
    EXPECT_EQ(records[0].failureErrno, EBADF);
    EXPECT_EQ(records[0].ownedDescriptor, Access::lockFD(*s.store));
    EXPECT_NE(records[0].attemptedDescriptor, records[0].ownedDescriptor);
    EXPECT_GE(records[0].attemptedDescriptor, 3);
    EXPECT_TRUE(s.store->retainedLifecycleFailureProducts().empty());
    // The advisory lock stays with the store's open file description.
    EXPECT_FALSE(s.lockFileFree());
    // Closing the descriptor releases it.
    s.store->governedCloseDescriptor(TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor::authorityLock);
    EXPECT_TRUE(s.lockFileFree());
}

// Two ways of not getting the lock must look the same to the caller: corruptStore for the
// authority lock, not the injected error itself. The body does not run, and since nothing was
// locked there is no unlock to record.
TEST(TrustedUnifiedAuthorityStoreAdmission, RefusedLockFailsTheOperationWithNoCleanupRecord) {
    struct Row {
        const char* name;
        bool injected;  // the injector fails before the lock; otherwise the store holds no lock descriptor
    };
    for (const Row row : {Row{"injected before the lock", true}, Row{"no lock descriptor", false}}) {
        SCOPED_TRACE(row.name);
        std::vector<Point> points;
        test_support::TemporaryRoots roots("orvel-unified-admission");
        Access::Dependencies dependencies;
        dependencies.faultInjector = [](Failpoint point) {
            if (point == Failpoint::beforeAuthorityLockAcquire) throw Error::injectedFailure(point);
        };
        auto store = row.injected
                         ? Access::openNonProduction(Access::configuration(roots.folder() / "v2"), std::move(dependencies))
                         : Access::make(Access::configuration(roots.folder() / "v2"));
        Access::installLifecycleHandler(*store, [&](Point p) { points.push_back(p); });
        bool ran = false;
        EXPECT_EQ(authorityErrorOf([&] { Access::withAuthorityLock(*store, "preflight()", [&] { ran = true; }); }),
                  Error::corruptStore("authority lock"));
        EXPECT_FALSE(ran);
        EXPECT_TRUE(store->retainedLifecycleCleanupRecords().empty());
        const auto products = store->retainedLifecycleFailureProducts();
        ASSERT_EQ(products.size(), 1u);
        EXPECT_TRUE(products[0].cleanup.empty());
        EXPECT_EQ(products[0].primary,
                  TrustedUnifiedAuthorityFailurePrimary::authority(Error::corruptStore("authority lock")));
        // No release points, as no lock was held. No sink is installed either, so the append point
        // stands alone.
        EXPECT_EQ(points, std::vector<Point>{Point::beforeScopedProductAppend});
        // Admission happens before the lock is tried, so a refusal has to undo it. A depth or
        // scope left behind would look like work still running to a later close.
        EXPECT_EQ(Access::admittedDepth(*store), 0);
        EXPECT_EQ(Access::admittedScopeCount(*store), 0u);
    }
}

// The poisoning check is made by the body, so it runs under the lock. A poisoned store thus goes
// through lock, unlock, record and product on each of the three calls.
TEST(TrustedUnifiedAuthorityStoreAdmission, PoisonedStoreStillHoldsAndReleasesTheLockForEveryCall) {
    AdmissionStore s;
    Access::setPoisoned(*s.store, true);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(authorityErrorOf([&] {
                      Access::withAuthorityLock(*s.store, "decide(_:)", [&] {
                          Access::failIfPoisoned(*s.store);
                          ADD_FAILURE() << "body ran past the poisoning rule";
                      });
                  }),
                  Error::corruptStore("poisoned"));
    }
    const auto records = s.store->retainedLifecycleCleanupRecords();
    const auto products = s.store->retainedLifecycleFailureProducts();
    ASSERT_EQ(records.size(), 3u);
    ASSERT_EQ(products.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(records[i].succeeded);
        EXPECT_EQ(products[i].primary, TrustedUnifiedAuthorityFailurePrimary::authority(Error::corruptStore("poisoned")));
        // A product holds the records of its own scope, not the ledger so far: the second product
        // contains just the record with sequence 2.
        EXPECT_EQ(products[i].cleanup, std::vector<Record>{records[i]});
    }
    EXPECT_TRUE(s.lockFileFree());
}

// A refusal after close has its own exception type, which carries the caller's label unchanged. It
// happens before admission, so the total stays at the 1 operation run earlier and no product is
// made.
TEST(TrustedUnifiedAuthorityStoreAdmission, ClosedStoreRefusesWithTheExactLabelAndCountsNothing) {
    AdmissionStore s;
    Access::withAuthorityLock(*s.store, "enrollment()", [] {});
    ASSERT_EQ(s.store->closeAuthority(0).kind, TrustedUnifiedAuthorityCloseOutcome::Kind::terminal);
    const std::string label = "mount(_:recoveryIdentityHash:)";
    try {
        Access::withAuthorityLock(*s.store, label, [] { ADD_FAILURE() << "admitted after close"; });
        FAIL() << "admitted after close";
    } catch (const TrustedUnifiedAuthorityStoreClosed& closed) {
        EXPECT_EQ(closed.operation(), label);
    }
    EXPECT_EQ(Access::admittedOperationTotal(*s.store), 1u);
    EXPECT_TRUE(s.store->retainedLifecycleFailureProducts().empty());
    EXPECT_EQ(Access::admittedDepth(*s.store), 0);
}

// Depth is kept apart for each store object: inside a scope of one store the other reads 0, and
// entering the second store leaves the first at 1. The -1 start values make the test fail if a
// body did not run.
TEST(TrustedUnifiedAuthorityStoreAdmission, DepthIsPerThreadAndPerStoreObject) {
    AdmissionStore a;
    AdmissionStore b;
    std::int64_t otherDepth = -1;
    std::int64_t nestedDepth = -1;
    Access::withAuthorityLock(*a.store, "enrollment()", [&] {
        otherDepth = Access::admittedDepth(*b.store);
        Access::withAuthorityLock(*b.store, "enrollment()", [&] { nestedDepth = Access::admittedDepth(*a.store); });
    });
    EXPECT_EQ(otherDepth, 0);
    EXPECT_EQ(nestedDepth, 1);

    struct Row {
        std::int64_t set;
        std::int64_t reads;
    };
    // Zero and positive depths read back as set, while a negative one reads as 0: setting -3 gives
    // 0.
    for (const Row row : {Row{5, 5}, Row{1, 1}, Row{0, 0}, Row{-3, 0}}) {
        Access::setAdmittedDepth(*a.store, row.set);
        EXPECT_EQ(Access::admittedDepth(*a.store), row.reads) << row.set;
        EXPECT_EQ(Access::admittedDepth(*b.store), 0);
    }
}

// Lowers the descriptor table's soft size for one test, restoring it after.
struct DescriptorTableSize {
    // Changes the soft limit and keeps the hard one, so the old value can be put back without
    // privileges. Descriptors already open above the new limit stay open; the limit applies to new
    // numbers. Tests must check applied, since setrlimit can refuse.
    explicit DescriptorTableSize(rlim_t size) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        struct ::rlimit lowered = saved;
        lowered.rlim_cur = size;
        applied = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
    ~DescriptorTableSize() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    struct ::rlimit saved {};
    bool applied = false;
};

TEST(TrustedUnifiedAuthorityStoreAdmission, VerifiedClosedDescriptorIsAHighNumberThatIsNotOpen) {
    const auto found = Access::verifiedClosedDescriptor();
    ASSERT_TRUE(found.has_value());
    EXPECT_GE(*found, 3);
    // Cleared first because fcntl sets errno only on failure, and an old EBADF would otherwise
    // pass for a new one.
    errno = 0;
    EXPECT_EQ(::fcntl(*found, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    {
        // A limit of 3 allows the numbers 0 to 2, and the search accepts nothing below 3, so it
        // comes back empty.
        DescriptorTableSize small(3);
        ASSERT_TRUE(small.applied);
        EXPECT_FALSE(Access::verifiedClosedDescriptor().has_value());
    }
}

// An injected lock or unlock failure works by using a closed descriptor number in place of the
// real one. With no such number to be found, both steps use the real descriptor and succeed, so
// the body runs and its 7 is returned despite two injected failures.
TEST(TrustedUnifiedAuthorityStoreAdmission, InjectedFailureFallsBackToTheRealDescriptorWhenNoneIsFree) {
    AdmissionStore s({Failpoint::beforeAuthorityLockAcquire, Failpoint::beforeScopedUnlock});
    const int tableSize = 512;
    int highest = -1;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    // Must come before the dup2 calls, which silently close whatever is open at their target. With
    // a table of 512 the numbers 384 to 511 get filled, so nothing may be open from 384 upwards.
    ASSERT_LT(highest, tableSize - 128) << "too many descriptors open to fill the top of the table";
    // Set before filling, because dup2 refuses a target at or above the soft limit.
    DescriptorTableSize size(tableSize);
    ASSERT_TRUE(size.applied);
    std::vector<int> filled;
    for (int fd = tableSize - 128; fd < tableSize; ++fd) {
        ASSERT_EQ(::dup2(Access::rootFD(*s.store), fd), fd);
        filled.push_back(fd);
    }
    // Empty with the top 128 numbers taken, even where lower ones are free.
    EXPECT_FALSE(Access::verifiedClosedDescriptor().has_value());
    EXPECT_EQ(Access::withAuthorityLock(*s.store, "preflight()", [] { return 7; }), 7);
    // The duplicates are closed before the assertions, so that a failing one does not leave 128
    // descriptors open for later tests.
    for (const int fd : filled) ::close(fd);
    const auto records = s.store->retainedLifecycleCleanupRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].succeeded);
    EXPECT_EQ(records[0].attemptedDescriptor, records[0].ownedDescriptor);
    EXPECT_TRUE(s.lockFileFree());
}

}  // namespace trusted_unified_authority_store_admission_tests
}  // namespace orvel::trusted_core_service
