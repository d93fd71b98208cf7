// Leases while a genesis import is pending: nothing acquired or released
// until the import is acknowledged.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreLeases/ProtectedViewStoreLeasesTesting.hpp"

namespace orvel::trusted_core::protected_view_store_leases_tests {

// From the claim until the acknowledgement no lease is acquired or released,
// whatever the arguments, and nothing is written; once the import is
// acknowledged, its view is leased and released as any other.
TEST_F(ProtectedViewStoreLeasesTest, WhileAGenesisImportIsPendingLeasesAreNeitherAcquiredNorReleased) {
    namespace genesis = protected_view_store_genesis_import_test_support;
    makeDirectory(tree / "staging");
    const auto refuseEveryLeaseCall = [&](const std::string& viewHash) {
        struct Case {
            const char* label;
            std::function<void()> call;
        };
        const std::vector<Case> cases{
            {"acquire", [&] { acquire(1, viewHash); }},
            {"acquire with ordinal 0", [&] { acquire(0, viewHash); }},
            {"acquire with an empty holder", [&] { store->acquireViewLease(requestFor(1), 1, "", viewHash); }},
            {"acquire with a bad view hash", [&] { acquire(1, "ABC"); }},
            {"release of an ID never issued", [&] { store->releaseViewLease(leaseIDOf(1), releaseFor(1)); }},
            {"release of a malformed ID", [&] { store->releaseViewLease("lease-1", releaseFor(1)); }},
            {"release with an empty request", [&] { store->releaseViewLease(leaseIDOf(1), ""); }},
        };
        const auto before = snapshot(root());
        for (const auto& entry : cases) {
            SCOPED_TRACE(entry.label);
            EXPECT_EQ(outcomeOf(entry.call), R"(conflict("genesis import is pending"))");
        }
        EXPECT_EQ(snapshot(root()), before);
        EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 0));
    };

    const auto claim = genesis::claimImport(*store);
    {
        SCOPED_TRACE("claimed");
        refuseEveryLeaseCall(hashOf("no view yet"));
    }
    genesis::importNotesObject(*store, claim.claimDigest);
    const auto generation = store->prepareImportedGeneration(genesis::importedInput(claim.claimDigest));
    const auto view = genesis::publishFirstView(*store, generation.generationID);
    (void)genesis::bind(*store, genesis::bindArguments(*store, claim.claimDigest, view));
    {
        // The imported view is published, so only the pending import refuses.
        SCOPED_TRACE("bound");
        refuseEveryLeaseCall(view.viewHash);
    }
    genesis::stageImported(*store, store->genesisImportedAuthorization());
    (void)store->acknowledgeGenesisImport();

    const auto lease = acquire(1, view.viewHash);
    EXPECT_EQ(lease.viewHash, view.viewHash);
    EXPECT_EQ(store->read(lease.leaseID, idOf("notes"), 0, 100), bytesOf(genesis::kNotesText));
    store->releaseViewLease(lease.leaseID, releaseFor(1));
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 1));
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 0);
}

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
