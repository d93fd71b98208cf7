// A damaged lease area and reconciliation: a damaged lease or tombstone
// fails every count, and reconciliation finishes a release or a
// compaction that stopped before its end.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreLeases/ProtectedViewStoreLeasesTesting.hpp"

namespace orvel::trusted_core::protected_view_store_leases_tests {

// Each case starts from the same healthy store with one held and one released lease, applies one
// kind of damage and opens it. Opening reconciles the lease area, so the damage has to surface
// there, with the message of the check that found it.
TEST_F(ProtectedViewStoreLeasesTest, ADamagedLeaseOrTombstoneFailsReconciliationAndEveryCount) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto held = acquire(1, view.viewHash);
    const auto gone = acquire(2, view.viewHash);
    store->releaseViewLease(gone.leaseID, releaseFor(2));
    // The store is closed before the copy, so the pristine tree is taken while no open store is
    // working on it.
    store.reset();
    const fs::path pristine = tree / "pristine";
    fs::copy(root(), pristine, fs::copy_options::recursive);

    // Recomputes the hash after a field was changed. The forged lease then passes the hash check,
    // and the refusal must come from the check of the changed field itself.
    const auto rehashed = [&](TrustedViewLease lease) {
        lease.leaseHash = lease.computedLeaseHash();
        return lease;
    };
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> damage;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"active file without .json",
         [&](const fs::path& r) { test_support::writeFile(r / "leases/active" / held.leaseID, "x", 0400); },
         R"(corruptStore("lease filename"))"},
        {"tombstone without .json",
         [&](const fs::path& r) { test_support::writeFile(r / "leases/released/stray.txt", "x", 0400); },
         R"(corruptStore("lease tombstone filename"))"},
        {"lease under another lease's name",
         [&](const fs::path& r) {
             // The content stays a valid lease of ordinal 1, but the file name now claims ordinal
             // 3. The name and the ID inside have to agree.
             fs::rename(r / activeName(held.leaseID), r / activeName(leaseIDOf(3)));
         },
         R"(corruptStore("lease receipt"))"},
        {"lease of another checkout",
         [&](const fs::path& r) {
             auto lease = held;
             lease.checkoutID = "checkout-2";
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(rehashed(lease)), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"lease with a stale hash",
         [&](const fs::path& r) {
             // Here the hash is deliberately left as it was, so the changed holder no longer
             // matches it. This is the case that tests the hash check.
             auto lease = held;
             lease.holderID = "holder-2";
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(lease), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"lease of ordinal other than its ID's",
         [&](const fs::path& r) {
             // The lease ID still begins with "1-" while the field says 7; the rehash leaves this
             // disagreement as the reason for the refusal.
             auto lease = held;
             lease.requestOrdinal = 7;
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(rehashed(lease)), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"lease of version 2",
         [&](const fs::path& r) {
             auto lease = held;
             lease.version = 2;
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(rehashed(lease)), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"lease of a view that is gone",
         [&](const fs::path& r) {
             // The receipt is consistent in itself, so it gets past the lease checks and fails
             // only when the view it names is loaded.
             auto lease = held;
             lease.viewHash = hashOf("missing view");
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(rehashed(lease)), 0400);
         },
         // The view reader's own refusal of a view file that is not there.
         R"(corruptStore("invalid regular file"))"},
        {"tombstone with a stale hash",
         [&](const fs::path& r) {
             // The release request ID is covered by the tombstone hash, so changing it alone makes
             // the hash stale.
             auto tombstone = TrustedLeaseTombstone::make(gone, releaseFor(2));
             tombstone.releaseRequestID = "other";
             test_support::writeFile(r / releasedName(gone.leaseID), TrustedCanonical::encode(tombstone), 0400);
         },
         R"(corruptStore("lease tombstone"))"},
        {"tombstone of version 2",
         [&](const fs::path& r) {
             // The hash is computed again over the changed version, so the version check has to
             // refuse it and not the hash check.
             auto tombstone = TrustedLeaseTombstone::make(gone, releaseFor(2));
             tombstone.version = 2;
             tombstone.tombstoneHash = tombstone.computedTombstoneHash();
             test_support::writeFile(r / releasedName(gone.leaseID), TrustedCanonical::encode(tombstone), 0400);
         },
         R"(corruptStore("lease tombstone"))"},
        {"tombstone of another lease",
         [&](const fs::path& r) {
             // This tombstone is well formed and wraps a valid lease, but lies under the name of
             // lease 2 while it holds lease 1. The error is therefore the one of the lease inside,
             // not of the tombstone.
             const auto tombstone = TrustedLeaseTombstone::make(held, releaseFor(2));
             test_support::writeFile(r / releasedName(gone.leaseID), TrustedCanonical::encode(tombstone), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"tombstone of another holder beside the active file",
         [&](const fs::path& r) {
             // Active file and tombstone are each valid for lease 1 on their own and differ only
             // in the holder. Both may exist together after a stopped release, but then they must
             // describe the same lease.
             auto lease = held;
             lease.holderID = "holder-2";
             const auto tombstone = TrustedLeaseTombstone::make(rehashed(lease), releaseFor(1));
             test_support::writeFile(r / releasedName(held.leaseID), TrustedCanonical::encode(tombstone), 0400);
         },
         R"(corruptStore("active lease tombstone mismatch"))"},
        {"writable lease file",
         [&](const fs::path& r) { ::chmod((r / activeName(held.leaseID)).c_str(), 0600); },
         R"(corruptStore("invalid immutable mode"))"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // The tree is replaced before each case, so damage from one row cannot reach the next.
        fs::remove_all(root());
        fs::copy(pristine, root(), fs::copy_options::recursive);
        entry.damage(root());
        EXPECT_EQ(outcomeOf([&] { (void)open(); }), entry.expected);
    }

    // The count reads every lease too: a damaged one fails it whole.
    fs::remove_all(root());
    fs::copy(pristine, root(), fs::copy_options::recursive);
    // The store is opened on the healthy tree first, because reconciliation would refuse the
    // damage. The file is altered afterwards, so the count and the read have to notice it
    // themselves.
    reopen();
    auto lease = held;
    lease.holderID = "holder-2";
    ::chmod((root() / activeName(held.leaseID)).c_str(), 0600);
    // The file is written with mode 0400 so that the mode check passes and the stale hash is what
    // fails.
    test_support::writeFile(root() / activeName(held.leaseID), TrustedCanonical::encode(lease), 0400);
    EXPECT_EQ(outcomeOf([&] { store->activeLeaseCount(view.viewHash); }), R"(corruptStore("lease receipt"))");
    EXPECT_EQ(outcomeOf([&] { store->read(held.leaseID, idOf("a.txt"), 0, 1); }), R"(corruptStore("lease receipt"))");
}

// Rebuilds two stopped operations at once by writing files while the store is closed. Lease 1 has
// both an active file and a matching tombstone, and the ledger says high water 1 although lease 2
// exists.
TEST_F(ProtectedViewStoreLeasesTest, ReconciliationFinishesAReleaseAndRaisesTheHighWater) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto first = acquire(1, view.viewHash);
    const auto second = acquire(2, view.viewHash);
    store.reset();
    // A release that stopped after its tombstone, an acquisition that
    // stopped before the ledger: the ledger forgot lease 2.
    test_support::writeFile(root() / releasedName(first.leaseID),
                            TrustedCanonical::encode(TrustedLeaseTombstone::make(first, releaseFor(1))), 0400);
    test_support::writeFile(root() / "leases/ledger.json",
                            TrustedCanonical::encode(TrustedLeaseLedger::make(kCheckout, 0, 1)), 0600);

    // Opening drops the active file of lease 1, since its tombstone already records the release,
    // and takes the high water from the largest ordinal found, which is 2.
    reopen();
    EXPECT_EQ(active(), std::vector<std::string>{second.leaseID + ".json"});
    EXPECT_EQ(released(), std::vector<std::string>{first.leaseID + ".json"});
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 2));
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 1);
    const auto before = snapshot(root());
    // A second reconciliation gives the same ledger and writes nothing, so it can be repeated
    // after another stop without harm.
    EXPECT_EQ(Internals::reconcileLeaseLedger(*store), TrustedLeaseLedger::make(kCheckout, 0, 2));
    EXPECT_EQ(snapshot(root()), before);
}

// A compaction that stopped after its floor was durable left the tombstone
// the floor already covers; the next compaction removes it and keeps the floor.
TEST_F(ProtectedViewStoreLeasesTest, ACompactionStoppedAfterItsFloorIsFinishedByTheNextOne) {
    // A limit of 3 lets the three releases below stay as tombstones without starting a compaction
    // of their own.
    limits.maximumLeaseTombstones = 3;
    reopen();
    const auto view = publish({{"a.txt", "alpha"}});
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) acquire(ordinal, view.viewHash);
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) {
        store->releaseViewLease(leaseIDOf(ordinal), releaseFor(ordinal));
    }
    // Writes floor 1 and high water 3 directly while the tombstone of ordinal 1 is still there,
    // which is the state between the durable floor and the removal.
    Internals::writeLeaseLedger(*store, 1, 3);
    ASSERT_EQ(released().size(), 3u);

    // With a limit of 2 the three tombstones are one too many, which the listing still accepts, so
    // opening compacts. Removing ordinal 1 leaves two, and the floor need not move beyond 1.
    limits.maximumLeaseTombstones = 2;
    reopen();
    EXPECT_EQ(released(), (std::vector<std::string>{leaseIDOf(2) + ".json", leaseIDOf(3) + ".json"}));
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 1, 3));
    // Ordinal 1 is not above the floor and its tombstone is gone, so the store can no longer
    // compare the request and reports it as expired, not as a mismatch.
    EXPECT_EQ(outcomeOf([&] { acquire(1, view.viewHash); }), "leaseReplayExpired");
    // Repeating a release succeeds in both situations: lease 1 has no tombstone left and is
    // covered by the floor, lease 2 still has its tombstone with the same release request. Neither
    // call changes the ledger.
    EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(leaseIDOf(1), releaseFor(1)); }), "ok");
    EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(leaseIDOf(2), releaseFor(2)); }), "ok");
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 1, 3));
}

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
