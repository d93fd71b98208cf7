// Releasing a lease: the tombstone it leaves, compaction of tombstones
// into the ledger's floor, IDs at or below the floor, and bad release
// arguments.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreLeases/ProtectedViewStoreLeasesTesting.hpp"

namespace orvel::trusted_core::protected_view_store_leases_tests {

// Follows one lease through its release: the active file goes, a read-only tombstone holding the
// lease and the release request appears, and the ledger keeps its high water of 1. The floor stays
// 0 because the tombstone still remembers the lease.
TEST_F(ProtectedViewStoreLeasesTest, ReleasingTurnsTheLeaseIntoATombstone) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto lease = acquire(1, view.viewHash);
    store->releaseViewLease(lease.leaseID, releaseFor(1));
    EXPECT_FALSE(isPresent(root() / activeName(lease.leaseID)));
    const fs::path file = root() / releasedName(lease.leaseID);
    EXPECT_EQ(test_support::permissionsOf(file), 0400u);
    EXPECT_EQ(test_support::readFile(file),
              TrustedCanonical::encode(TrustedLeaseTombstone::make(lease, releaseFor(1))));
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 0);
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 1));

    // A repeated release with the same request ID succeeds and changes
    // nothing; another release request ID is a mismatch.
    const auto before = snapshot(root());
    EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(lease.leaseID, releaseFor(1)); }), "ok");
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(lease.leaseID, "another release"); }),
              "requestReplayMismatch");
    // The released lease is not acquired again, nor read through.
    EXPECT_EQ(outcomeOf([&] { acquire(1, view.viewHash); }), "leaseInactive");
    // Only the holder differs from the original request. The tombstone keeps the lease's
    // arguments, so the difference is reported as a mismatch, whereas the exact repeat above is
    // told that the lease is inactive.
    EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(requestFor(1), 1, "holder-2", view.viewHash); }),
              "requestReplayMismatch");
    EXPECT_EQ(outcomeOf([&] { store->enumerate(lease.leaseID, rootID()); }), "leaseInactive");
}

TEST_F(ProtectedViewStoreLeasesTest, TombstonesBeyondTheLimitAreForgottenBelowTheFloor) {
    // The limit is set before reopen, which builds the new store from it.
    limits.maximumLeaseTombstones = 2;
    reopen();
    const auto view = publish({{"a.txt", "alpha"}});
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) acquire(ordinal, view.viewHash);
    // Releases 1 and 2 fill the limit of two tombstones. Release 3 would make three, so tombstone
    // 1 is dropped and the floor rises to 1, while the high water stays at 3.
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) {
        store->releaseViewLease(leaseIDOf(ordinal), releaseFor(ordinal));
    }

    EXPECT_EQ(released(), (std::vector<std::string>{leaseIDOf(2) + ".json", leaseIDOf(3) + ".json"}));
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 1, 3));

    // The forgotten lease: acquiring it is expired, releasing it again is a
    // silent success, reading through it is inactive.
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string expected;
    };
    const std::string forgotten = leaseIDOf(1);
    // Lease 1 has no record left, so its ordinal is judged against the floor alone: 1 is not above
    // 1, and a new request name or release name makes no difference. Lease 2 still has its
    // tombstone. Ordinal 9 is above the floor and has no record, so it is not found.
    const std::vector<Case> cases{
        {"acquire", [&] { acquire(1, view.viewHash); }, "leaseReplayExpired"},
        {"acquire under a new request", [&] { store->acquireViewLease("new", 1, kHolder, view.viewHash); },
         "leaseReplayExpired"},
        {"release", [&] { store->releaseViewLease(forgotten, releaseFor(1)); }, "ok"},
        {"release under another request", [&] { store->releaseViewLease(forgotten, "other"); }, "ok"},
        {"read", [&] { store->read(forgotten, idOf("a.txt"), 0, 5); }, "leaseInactive"},
        {"lookup", [&] { store->lookup(forgotten, rootID(), "docs"); }, "leaseInactive"},
        {"released, still remembered", [&] { store->read(leaseIDOf(2), idOf("a.txt"), 0, 5); }, "leaseInactive"},
        {"never issued above the floor", [&] { store->releaseViewLease(leaseIDOf(9), "r"); }, "leaseNotFound"},
        {"read never issued", [&] { store->read(leaseIDOf(9), idOf("a.txt"), 0, 5); }, "leaseNotFound"},
    };
    const auto before = snapshot(root());
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf(entry.call), entry.expected);
    }
    // The calls that report success are covered too: releasing a forgotten lease writes nothing.
    EXPECT_EQ(snapshot(root()), before);
}

// A lease ID at or below the floor that names no forgotten lease, while a
// held lease has its ordinal, is no lease: releasing it must not report
// success while the held lease stays active.
TEST_F(ProtectedViewStoreLeasesTest, ReleasingAnUnissuedIDAtAHeldOrdinalBelowTheFloorIsNotFound) {
    limits.maximumLeaseTombstones = 2;
    reopen();
    const auto view = publish({{"a.txt", "alpha"}});
    // Lease 1 stays held while 2, 3 and 4 are released. The third of these releases exceeds the
    // limit of two, so tombstone 2 is dropped and the floor becomes 2, above the ordinal of a
    // lease that is still active.
    for (std::uint64_t ordinal = 1; ordinal <= 4; ++ordinal) acquire(ordinal, view.viewHash);
    for (std::uint64_t ordinal = 2; ordinal <= 4; ++ordinal) {
        store->releaseViewLease(leaseIDOf(ordinal), releaseFor(ordinal));
    }
    // The expected outcomes below hold only for this floor, so the test stops here if it differs.
    ASSERT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 2, 4));

    struct Case {
        const char* label;
        std::string leaseID;
        std::string expected;
    };
    // Ordinal 1 has an active lease and ordinal 3 a tombstone, so a different digest there is
    // known to name no lease. For ordinal 2 nothing is left to compare with, so every well-formed
    // ID at that ordinal counts as forgotten and its release succeeds, even with a digest that was
    // never issued.
    const std::vector<Case> cases{
        {"held ordinal, other digest", "1-" + hashOf("another digest"), "leaseNotFound"},
        {"held ordinal, other checkout", TrustedViewLease::leaseIDFor("checkout-2", requestFor(1), 1), "leaseNotFound"},
        {"remembered tombstone's ordinal, other digest", "3-" + hashOf("another digest"), "leaseNotFound"},
        {"forgotten ordinal, other digest", "2-" + hashOf("another digest"), "ok"},
        {"forgotten lease", leaseIDOf(2), "ok"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(entry.leaseID, "release-other"); }), entry.expected);
    }
    EXPECT_EQ(active(), std::vector<std::string>{leaseIDOf(1) + ".json"});
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 1);
    // The floor does not end a held lease: lease 1 still serves lookups although its ordinal is
    // below 2.
    EXPECT_EQ(store->lookup(leaseIDOf(1), rootID(), "docs").logicalID, idOf("docs"));
}

// The lease is held throughout, so in the two cases that use its ID the release request is the
// only bad argument. The malformed IDs are told apart by where they fail: the overall form, or the
// digest after the ordinal.
TEST_F(ProtectedViewStoreLeasesTest, BadReleaseArgumentsAreRefused) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto lease = acquire(1, view.viewHash);
    struct Case {
        const char* label;
        std::string leaseID;
        std::string requestID;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"malformed id", "lease-1", "r", R"(invalidInput("lease id"))"},
        {"upper-case digest", "1-" + std::string(64, 'F'), "r", R"(invalidInput("lease id digest"))"},
        {"empty release request", lease.leaseID, "", R"(invalidInput("release request id"))"},
        {"long release request", lease.leaseID, std::string(513, 'r'), R"(invalidInput("release request id"))"},
        {"never issued", leaseIDOf(7), "r", "leaseNotFound"},
    };
    const auto before = snapshot(root());
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(entry.leaseID, entry.requestID); }), entry.expected);
    }
    // The lease survives the refused calls, including those that named it correctly.
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(outcomeOf([&] { store->activeLeaseCount("ABC"); }), R"(invalidInput("view hash"))");
}

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
