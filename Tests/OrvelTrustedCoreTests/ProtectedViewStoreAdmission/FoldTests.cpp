// The fold of a full overlay: the threshold it is folded at, and the
// generation the view's tree becomes so that admissions go on past the
// overlay's bound.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmission/ProtectedViewStoreAdmissionTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

namespace orvel::trusted_core::protected_view_store_admission_tests {

TEST_F(ProtectedViewStoreAdmissionTest, TheFoldThresholdIsTheOverlayBoundAtMost256) {
    for (const auto& [operations, threshold] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1000, 256}, {257, 256}, {256, 256}, {10, 10}, {5, 5}}) {
        auto limits = admissionLimits();
        limits.maximumOverlayOperations = operations;
        open("threshold-" + std::to_string(operations), 4, limits);
        EXPECT_EQ(Internals::overlayFoldThreshold(*store), threshold) << operations;
    }
}

// An overlay at the fold threshold (min(maximumOverlayOperations, 256)) is
// folded: the view's tree becomes a generation and the next event starts an
// empty overlay on it. Without the fold every admission past the bound would
// be refused for good.
TEST_F(ProtectedViewStoreAdmissionTest, AFullOverlayFoldsIntoAGenerationAndAdmissionsGoOn) {
    for (const std::int64_t operations : {std::int64_t{3}, std::int64_t{5}}) {
        SCOPED_TRACE(operations);
        auto limits = admissionLimits();
        limits.maximumOverlayOperations = operations;
        open("fold-" + std::to_string(operations), 4, limits);
        std::vector<std::int64_t> sequences;
        for (std::int64_t index = 1; index <= 2 * operations + 1; ++index) {
            const auto before = state();
            *clock += 1;
            const auto receipt = admit(createRequest(before, "r-" + std::to_string(index),
                                                     idOf("d" + std::to_string(index)), admissionRootID(),
                                                     "d" + std::to_string(index)));
            const auto after = state();
            sequences.push_back(after.events.back().sequence);
            EXPECT_EQ(after.nodes.size(), before.nodes.size() + 1);
            EXPECT_EQ(receipt.checkpointHash, Internals::readAndVerifyRoute(*store, after.view.overlayRouteHash)
                                                  .overlay.checkpointHash);
            if (static_cast<std::int64_t>(before.events.size()) < operations) {
                EXPECT_EQ(after.view.generationID, before.view.generationID);
                continue;
            }
            // The folded generation holds the whole tree before the mutation.
            EXPECT_NE(after.view.generationID, before.view.generationID);
            EXPECT_EQ(after.events.size(), 1u);
            EXPECT_EQ(after.events.front().previousEventHash, std::nullopt);
            EXPECT_EQ(after.view.parentViewHash, std::optional(before.view.viewHash));
            const auto generation = TrustedCanonical::decode<TrustedGenerationReceipt>(
                test_support::readFile(root / "generations" / after.view.generationID / "receipt.json"));
            EXPECT_EQ(generation.sourceRef, "trusted-overlay-fold/" + before.view.viewHash);
            EXPECT_EQ(generation.sourceEpoch, operations);
            EXPECT_EQ(generation.semanticCommitID, before.view.viewHash);
            EXPECT_EQ(generation.inventoryCount, static_cast<std::int64_t>(before.nodes.size()));
            EXPECT_EQ(Internals::materialize(*store, after.view.generationID, {}, true), before.nodes);
        }
        std::vector<std::int64_t> expected;
        for (std::int64_t index = 0; index < 2 * operations + 1; ++index) {
            expected.push_back(index < operations ? index + 1 : (index - operations) % operations + 1);
        }
        EXPECT_EQ(sequences, expected);
        EXPECT_EQ(outcomeOf([&] { store->validateChunkedContentActivationReadiness(); }), "ok");
    }
}

}  // namespace orvel::trusted_core::protected_view_store_admission_tests
