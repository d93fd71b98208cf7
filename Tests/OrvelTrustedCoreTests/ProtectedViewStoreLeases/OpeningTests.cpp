// The ledger and the lease area at opening: the first opening writes an
// empty private ledger, and anything else in the area, or a damaged ledger,
// fails the opening.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreLeases/ProtectedViewStoreLeasesTesting.hpp"

namespace orvel::trusted_core::protected_view_store_leases_tests {

// SetUp has already made the first opening, so the test body starts by inspecting what that
// opening left on disk.
TEST_F(ProtectedViewStoreLeasesTest, TheFirstOpeningWritesAnEmptyPrivateLedger) {
    const fs::path url = root() / "leases" / "ledger.json";
    EXPECT_EQ(test_support::permissionsOf(url), 0600u);
    const auto stored = TrustedCanonical::decode<TrustedLeaseLedger>(test_support::readFile(url));
    EXPECT_EQ(stored, TrustedLeaseLedger::make(kCheckout, 0, 0));
    EXPECT_EQ(test_support::namesIn(root() / "leases"),
              (std::vector<std::string>{"active", "ledger.json", "released"}));

    // A second opening reads it back and writes nothing.
    const auto before = snapshot(root());
    reopen();
    EXPECT_EQ(snapshot(root()), before);
}

// Each case opens a store on a root of its own, which creates the lease area, then plants the
// stray and opens again.
TEST_F(ProtectedViewStoreLeasesTest, AnythingElseInTheLeaseAreaFailsTheOpening) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> plant;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"stray file", [](const fs::path& leases) { test_support::writeFile(leases / "stray", "x", 0600); },
         R"(corruptStore("unexpected directory inventory"))"},
        {"stray directory", [](const fs::path& leases) { makeDirectory(leases / "pending"); },
         R"(corruptStore("unexpected directory inventory"))"},
        {"two strays", [](const fs::path& leases) {
             // One stray makes four entries beside the three regular names, and these are still
             // compared by name. Two strays make five, and the limit on directory entries is
             // reported instead.
             test_support::writeFile(leases / "a", "x", 0600);
             test_support::writeFile(leases / "b", "x", 0600);
         },
         R"(limitExceeded("directory entries"))"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // The label doubles as the directory name, so labels have to be distinct and usable as
        // file names.
        const fs::path other = tree / entry.label;
        makeDirectory(other);
        (void)Store(other, kCheckout);
        entry.plant(other / "leases");
        EXPECT_EQ(outcomeOf([&] { (void)Store(other, kCheckout); }), entry.expected);
    }
}

TEST_F(ProtectedViewStoreLeasesTest, ADamagedLedgerFailsTheOpening) {
    struct Case {
        const char* label;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"another checkout", TrustedCanonical::encode(TrustedLeaseLedger::make("checkout-2", 0, 0))},
        {"wrong hash",
         [] {
             auto ledger = TrustedLeaseLedger::make(kCheckout, 0, 0);
             // Raising the high water after make leaves the stored hash covering 0 while the field
             // says 4. A floor of 0 under 4 is in order, so only the hash is wrong.
             ledger.highWaterOrdinal = 4;
             return TrustedCanonical::encode(ledger);
         }()},
        {"floor above high water",
         [] {
             // Floor 5 over high water 4 is the only fault here: the hash is computed again over
             // these very fields, so a check of the hash alone would pass.
             TrustedLeaseLedger ledger{1, kCheckout, 5, 4, {}};
             ledger.ledgerHash = ledger.computedLedgerHash();
             return TrustedCanonical::encode(ledger);
         }()},
        {"version 2",
         [] {
             // The hash is again made to match, which leaves the version as the one field that can
             // be refused.
             TrustedLeaseLedger ledger{2, kCheckout, 0, 0, {}};
             ledger.ledgerHash = ledger.computedLedgerHash();
             return TrustedCanonical::encode(ledger);
         }()},
        {"not canonical", " " + TrustedCanonical::encode(TrustedLeaseLedger::make(kCheckout, 0, 0))},
        {"not a record", "{}"},
    };
    const fs::path url = root() / "leases" / "ledger.json";
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // No store is open on the root while its ledger is replaced. A refused opening leaves the
        // optional empty, so in later rounds this does nothing.
        store.reset();
        test_support::writeFile(url, entry.bytes, 0600);
        EXPECT_EQ(outcomeOf([&] { (void)open(); }), R"(corruptStore("lease ledger"))");
    }
    // The same bytes in a file of the wrong mode are refused too.
    test_support::writeFile(url, TrustedCanonical::encode(TrustedLeaseLedger::make(kCheckout, 0, 0)), 0644);
    EXPECT_EQ(outcomeOf([&] { (void)open(); }), R"(corruptStore("lease ledger"))");
}

TEST_F(ProtectedViewStoreLeasesTest, TheLedgerIsNeverWrittenWithItsFloorAboveItsHighWater) {
    // The arguments are the floor, then the high water. A floor of 3 over 2 is refused before the
    // stored ledger changes, while 2 and 2 below is accepted: the two may be equal.
    EXPECT_EQ(outcomeOf([&] { Internals::writeLeaseLedger(*store, 3, 2); }),
              R"(corruptStore("lease ledger order"))");
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 0));
    EXPECT_EQ(Internals::writeLeaseLedger(*store, 2, 2), TrustedLeaseLedger::make(kCheckout, 2, 2));
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 2, 2));
}

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
