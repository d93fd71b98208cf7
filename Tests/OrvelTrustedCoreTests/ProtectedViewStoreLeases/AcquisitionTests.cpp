// Acquiring a lease: publication and the high water, replays of the same
// request, growing ordinals, bad arguments refused before anything is
// written, and the bound on active leases and tombstones.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreLeases/ProtectedViewStoreLeasesTesting.hpp"

namespace orvel::trusted_core::protected_view_store_leases_tests {

// Compares the returned lease, its file and the ledger with independently built values. The last
// two arguments of the ledger are the compaction floor and the high water: nothing has been
// compacted, so the floor is 0, and ordinal 1 is the highest one used.
TEST_F(ProtectedViewStoreLeasesTest, AcquiringPublishesTheLeaseAndRaisesTheHighWater) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto lease = acquire(1, view.viewHash);
    EXPECT_EQ(lease, TrustedViewLease::make(kCheckout, requestFor(1), 1, kHolder, view.viewHash, kNow));
    EXPECT_EQ(lease.leaseID, leaseIDOf(1));
    const fs::path file = root() / activeName(lease.leaseID);
    // A lease file is written once and never edited, so its mode is read-only for the owner;
    // reconciliation refuses an active file with a writable mode.
    EXPECT_EQ(test_support::permissionsOf(file), 0400u);
    EXPECT_EQ(test_support::readFile(file), TrustedCanonical::encode(lease));
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 1));
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 1);
    // The count is per view: a well-formed hash that no lease names gives 0 and not an error.
    EXPECT_EQ(store->activeLeaseCount(hashOf("other view")), 0);
}

// A request is recognised by its ID and ordinal together. Repeating it with the same holder and
// view returns the stored lease, while a different holder or view under the same pair is refused.
TEST_F(ProtectedViewStoreLeasesTest, TheSameRequestReturnsTheSameLeaseAndAnyOtherFieldIsAMismatch) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto first = acquire(1, view.viewHash);
    // The snapshot shows that a replay is answered from the existing file without touching the
    // store, neither the lease nor the ledger.
    const auto before = snapshot(root());
    EXPECT_EQ(acquire(1, view.viewHash), first);
    EXPECT_EQ(snapshot(root()), before);

    // The second view gives the "other view" case a hash that is really published, so the refusal
    // comes from the replay check and not from an unknown view.
    const auto newer = publish({{"a.txt", "alpha"}, {"b.txt", "beta"}}, "second");
    struct Case {
        const char* label;
        std::string holder;
        std::string viewHash;
    };
    const std::vector<Case> cases{
        {"other holder", "holder-2", view.viewHash},
        {"other view", kHolder, newer.viewHash},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(requestFor(1), 1, entry.holder, entry.viewHash); }),
                  "requestReplayMismatch");
    }
    // The replay of a lease on a view no longer published still returns it.
    EXPECT_EQ(acquire(1, view.viewHash), first);
}

// The cases share one store and run in order. After ordinal 5 the ordinals 3, 5 and 1 are refused
// for a new request, 6 is accepted and raises the high water, and the last case fails because 6 is
// by then taken by another request. Reordering the table changes the expected results.
TEST_F(ProtectedViewStoreLeasesTest, OrdinalsMustGrowFromRequestToRequest) {
    const auto view = publish({{"a.txt", "alpha"}});
    acquire(5, view.viewHash);
    struct Case {
        std::string requestID;
        std::uint64_t ordinal;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"new request", 3, "requestReplayMismatch"},
        {"new request", 5, "requestReplayMismatch"},
        {"new request", 1, "requestReplayMismatch"},
        {"newest request", 6, "ok"},
        {"new request", 6, "requestReplayMismatch"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.requestID + " " + std::to_string(entry.ordinal));
        EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(entry.requestID, entry.ordinal, kHolder, view.viewHash); }),
                  entry.expected);
    }
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 6));
    // Only the leases of ordinals 5 and 6 exist; the four refused requests left no file behind.
    EXPECT_EQ(active().size(), 2u);
}

TEST_F(ProtectedViewStoreLeasesTest, BadAcquisitionArgumentsAreRefusedBeforeAnythingIsWritten) {
    const auto view = publish({{"a.txt", "alpha"}});
    struct Case {
        const char* label;
        std::string requestID;
        std::uint64_t ordinal;
        std::string holder;
        std::string viewHash;
        std::string expected;
    };
    // The upper-case hash has the same length and hexadecimal value as the real one, so only the
    // letter case can make it fail. The cast to unsigned char is needed because toupper is
    // undefined for negative values other than EOF.
    const std::string upper = [&] {
        std::string text = view.viewHash;
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    // Each row spoils one argument and keeps the others valid, so the expected text tells which
    // check refused it. The last row is well formed throughout and fails later, as a conflict with
    // the view that is published.
    const std::vector<Case> cases{
        {"empty request", "", 1, kHolder, view.viewHash, R"(invalidInput("lease request id"))"},
        {"blank-edged request", " r", 1, kHolder, view.viewHash, R"(invalidInput("lease request id"))"},
        {"long request", std::string(513, 'r'), 1, kHolder, view.viewHash, R"(invalidInput("lease request id"))"},
        {"empty holder", "r", 1, "", view.viewHash, R"(invalidInput("lease holder id"))"},
        {"control in holder", "r", 1, "a\nb", view.viewHash, R"(invalidInput("lease holder id"))"},
        {"upper-case view", "r", 1, kHolder, upper, R"(invalidInput("lease view hash"))"},
        {"short view", "r", 1, kHolder, view.viewHash.substr(1), R"(invalidInput("lease view hash"))"},
        {"ordinal 0", "r", 0, kHolder, view.viewHash, R"(invalidInput("lease request ordinal"))"},
        {"view not published", "r", 1, kHolder, hashOf("elsewhere"), R"(conflict("published view moved"))"},
    };
    const auto before = snapshot(root());
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(entry.requestID, entry.ordinal, entry.holder,
                                                          entry.viewHash); }),
                  entry.expected);
    }
    // One comparison after the loop covers all the rows, since a write by any of them would
    // remain. It has to come before the accepted 512-character request, which does write.
    EXPECT_EQ(snapshot(root()), before);
    // A 512-character request ID is still a token.
    EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(std::string(512, 'r'), 1, kHolder, view.viewHash); }), "ok");
}

// With nothing published the refusal is about the missing view itself, not about a view that
// moved, and the high water stays 0, so ordinal 1 remains free for later.
TEST_F(ProtectedViewStoreLeasesTest, WithoutAPublishedViewNothingCanBeLeased) {
    EXPECT_EQ(outcomeOf([&] { acquire(1, hashOf("view")); }), R"(invalidInput("published view"))");
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 0));
}

TEST_F(ProtectedViewStoreLeasesTest, ActiveLeasesAreBoundedByTheLimit) {
    // Limits are read when a store is opened, so a change to them takes effect only through
    // reopen().
    limits.maximumLeases = 3;
    reopen();
    const auto view = publish({{"a.txt", "alpha"}});
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) acquire(ordinal, view.viewHash);
    EXPECT_EQ(outcomeOf([&] { acquire(4, view.viewHash); }), R"(limitExceeded("active leases"))");
    // The refused fourth request must not raise the high water. Had it done so, the same ordinal 4
    // could not be acquired below once there is room.
    EXPECT_EQ(ledger().highWaterOrdinal, 3u);
    // A replay of a held lease is no new lease.
    EXPECT_EQ(outcomeOf([&] { acquire(3, view.viewHash); }), "ok");
    // Once one is released, a new one fits.
    store->releaseViewLease(leaseIDOf(1), releaseFor(1));
    EXPECT_EQ(outcomeOf([&] { acquire(4, view.viewHash); }), "ok");

    // More active files than the listing allows fail the listing itself.
    limits.maximumLeases = 2;
    // The leases of ordinals 2, 3 and 4 are still active, so a store opened with a limit of 2
    // meets three files and refuses to open.
    EXPECT_EQ(outcomeOf([&] { reopen(); }), R"(limitExceeded("directory entries"))");
}

// Traces the allowance of one extra tombstone. Four tombstones under a limit of 3 are still
// listed, and opening compacts away the oldest, which leaves three and raises the floor to 1.
TEST_F(ProtectedViewStoreLeasesTest, MoreTombstonesThanACompactionLeavesFailTheListing) {
    const auto view = publish({{"a.txt", "alpha"}});
    for (std::uint64_t ordinal = 1; ordinal <= 4; ++ordinal) acquire(ordinal, view.viewHash);
    for (std::uint64_t ordinal = 1; ordinal <= 4; ++ordinal) {
        store->releaseViewLease(leaseIDOf(ordinal), releaseFor(ordinal));
    }
    // One more than the limit is what a stopped compaction leaves; two more
    // is more than any listing of the released leases takes.
    limits.maximumLeaseTombstones = 3;
    reopen();
    EXPECT_EQ(released().size(), 3u);
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 1, 4));
    store.reset();
    // Three tombstones remain, but a limit of 1 lets the listing take at most two, so opening
    // fails before a compaction could reduce them.
    limits.maximumLeaseTombstones = 1;
    EXPECT_EQ(outcomeOf([&] { reopen(); }), R"(limitExceeded("directory entries"))");
}

// Calls the ordinal check directly through Internals, so no replay lookup answers first. Ordinal 1
// is held and 2 is released; both count as used, because a release must not make an ordinal
// available again. Ordinal 3 was never given out and passes.
TEST_F(ProtectedViewStoreLeasesTest, TheOrdinalCheckSeesHeldAndReleasedLeases) {
    const auto view = publish({{"a.txt", "alpha"}});
    acquire(1, view.viewHash);
    acquire(2, view.viewHash);
    store->releaseViewLease(leaseIDOf(2), releaseFor(2));
    struct Case {
        std::uint64_t ordinal;
        std::string expected;
    };
    for (const auto& entry : std::vector<Case>{{1, "requestReplayMismatch"},
                                                {2, "requestReplayMismatch"},
                                                {3, "ok"}}) {
        SCOPED_TRACE(entry.ordinal);
        EXPECT_EQ(outcomeOf([&] { Internals::ensureLeaseOrdinalUnused(*store, entry.ordinal); }), entry.expected);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
