#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// A crash at every durable step of a genesis import: a forked child runs one
// step of the import and _exits at one failpoint; the parent then opens the
// store twice and proves that the record or object is absent or whole, that
// no temporary is left, that the second opening changes nothing, and that
// the identical call then completes the step with what a run without a crash
// gives.

namespace orvel::trusted_core::protected_view_store_genesis_import_crash_tests {

using namespace protected_view_store_genesis_import_test_support;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Failpoint = TrustedViewStoreFailpoint;

// The step of the import the child runs; the parent ran every step before it.
enum class Step { claim, object, bind, acknowledge };

struct Row {
    const char* name;
    Step step;
    Failpoint point;
    // The file the step writes, and whether the crash comes after it is durable.
    std::string written;
    bool durable;
};

std::vector<Row> rows() {
    return {
        {"before the claim", Step::claim, Failpoint::beforeImmutableWrite, "genesis-import-claim.json", false},
        {"claim durable", Step::claim, Failpoint::afterGenesisClaimDurable, "genesis-import-claim.json", true},
        {"object temporary durable", Step::object, Failpoint::afterStreamingObjectTemporaryDurable, "", false},
        {"object durable", Step::object, Failpoint::afterObjectDurable, "", true},
        {"before the binding", Step::bind, Failpoint::beforeImmutableWrite, "genesis-import-binding.json", false},
        {"binding durable", Step::bind, Failpoint::afterGenesisBindingDurable, "genesis-import-binding.json", true},
        {"before the acknowledgement", Step::acknowledge, Failpoint::beforeImmutableWrite,
         "genesis-import-acknowledgement.json", false},
        {"acknowledgement durable", Step::acknowledge, Failpoint::afterGenesisAcknowledgementDurable,
         "genesis-import-acknowledgement.json", true},
    };
}

// The file of the notes object in the object area.
fs::path notesObject(const fs::path& root) {
    const std::string digest = hashOf(kNotesText);
    return root / "objects" / digest.substr(0, 2) / digest;
}

// The step itself; the same call the child crashed in, repeated.
void runStep(const Store& store, Step step, const CompletedImport& before) {
    switch (step) {
        case Step::claim:
            claimImport(store);
            return;
        case Step::object:
            importNotesObject(store, before.claim.claimDigest);
            return;
        case Step::bind:
            bind(store, before.arguments);
            return;
        case Step::acknowledge:
            store.acknowledgeGenesisImport();
            return;
    }
}

TEST(ProtectedViewStoreGenesisImportCrashTest, AnInterruptedStepIsAbsentOrWholeAndTheIdenticalCallCompletesIt) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        const fs::path root = tree / "store";
        makeDirectory(root);
        makeDirectory(tree / "staging");
        CompletedImport before;
        {
            const Store store(genesisConfiguration(root));
            // Every step before the child's, taken whole.
            const int stepsBefore = row.step == Step::claim ? 0 : row.step == Step::object ? 1
                                                              : row.step == Step::bind     ? 4
                                                                                           : 6;
            if (stepsBefore > 0) before = runImport(store, stepsBefore);
        }

        const int status = test_support::runInCrashingChild([&] {
            const Store store(genesisConfiguration(root, [&row](Failpoint point) {
                if (point == row.point) ::_exit(test_support::kCrashedStatus);
            }));
            runStep(store, row.step, before);
        });
        ASSERT_EQ(status, test_support::kCrashedStatus);

        static_cast<void>(Store(genesisConfiguration(root)));
        const auto settled = snapshot(root);
        const Store store(genesisConfiguration(root));
        EXPECT_EQ(snapshot(root), settled) << "the second opening changes nothing";
        EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
        if (!row.written.empty()) {
            EXPECT_EQ(fs::exists(root / row.written), row.durable);
        } else {
            EXPECT_EQ(fs::exists(notesObject(root)), row.durable);
        }

        // The identical call completes the step; what it returns is what an
        // uninterrupted call gives.
        ASSERT_EQ(outcomeOf([&] { runStep(store, row.step, before); }), "ok");
        EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
        const auto claim = TrustedGenesisImportClaim::make(kGenesisCheckout, kGenesisTransaction, kGenesisRequest,
                                                           hashOf("source authorization"), hashOf("source inventory"),
                                                           2, hashOf("source metadata"), 2);
        EXPECT_EQ(store.genesisImportClaim(), std::optional(claim));
        switch (row.step) {
            case Step::claim:
                EXPECT_EQ(claimImport(store), claim);
                EXPECT_TRUE(Internals::validatedGenesisImportIsPending(store));
                break;
            case Step::object:
                EXPECT_EQ(outcomeOf([&] {
                              Internals::verifyStoredObjectStream(store, hashOf(kNotesText),
                                                                  static_cast<std::int64_t>(kNotesText.size()), true);
                          }),
                          "ok");
                break;
            case Step::bind: {
                const auto expected = TrustedGenesisImportBinding::make(
                    kGenesisCheckout, claim.claimDigest, before.arguments.relationshipEnvelopeDigest,
                    before.arguments.targetEnrollmentDigest, before.arguments.targetView,
                    before.arguments.targetInventoryDigest, before.arguments.targetInventoryCount,
                    before.arguments.targetMetadataDigest, before.arguments.targetMetadataCount);
                EXPECT_EQ(bind(store, before.arguments), expected);
                EXPECT_EQ(store.genesisImportBinding(), std::optional(expected));
                EXPECT_EQ(store.genesisImportedAuthorization(),
                          TrustedGenesisImportedAuthorization::make(kGenesisCheckout, claim, expected));
                break;
            }
            case Step::acknowledge: {
                const auto expected = TrustedGenesisImportAcknowledgement::make(kGenesisCheckout, before.authorization);
                EXPECT_EQ(store.acknowledgeGenesisImport(), expected);
                EXPECT_EQ(store.genesisImportAcknowledgement(), std::optional(expected));
                EXPECT_FALSE(Internals::validatedGenesisImportIsPending(store));
                break;
            }
        }
        // The rest of the import goes through from here.
        if (row.step != Step::acknowledge) {
            const auto rest = [&] {
                if (row.step == Step::claim) importNotesObject(store, claim.claimDigest);
                CompletedImport done = before;
                done.claim = claim;
                if (row.step == Step::claim || row.step == Step::object) {
                    done.generation = store.prepareImportedGeneration(importedInput(claim.claimDigest));
                    done.view = publishFirstView(store, done.generation.generationID);
                    done.arguments = bindArguments(store, claim.claimDigest, done.view);
                    bind(store, done.arguments);
                }
                stageImported(store, store.genesisImportedAuthorization());
                store.acknowledgeGenesisImport();
            };
            EXPECT_EQ(outcomeOf(rest), "ok");
            EXPECT_FALSE(Internals::validatedGenesisImportIsPending(store));
        }
    }
}

}  // namespace orvel::trusted_core::protected_view_store_genesis_import_crash_tests
