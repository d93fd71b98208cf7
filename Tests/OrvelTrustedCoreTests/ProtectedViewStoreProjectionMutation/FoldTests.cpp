// The fold: a full overlay is written as a generation of its own before
// the next event.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionMutation/ProtectedViewStoreProjectionMutationTesting.hpp"

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

// The mutation on an overlay at the threshold first writes the base's tree
// as a generation of its own and starts an empty overlay on it.
TEST_F(ProtectedViewStoreProjectionMutationTest, AFullOverlayIsFoldedIntoAGenerationBeforeTheNextEvent) {
    // With a threshold of 1 the second directory already triggers the fold; with 3 the overlay
    // first grows through sequences 1, 2 and 3, and the fourth mutation folds it.
    for (const std::int64_t operations : {std::int64_t{1}, std::int64_t{3}}) {
        SCOPED_TRACE(operations);
        auto limits = TrustedViewStoreLimits::canonicalVector();
        limits.maximumOverlayOperations = operations;
        open(limits);
        TrustedViewReceipt on = published;
        for (std::int64_t index = 1; index <= operations + 1; ++index) {
            const auto before = stateOf(*store, on.viewHash);
            const std::string label = "d" + std::to_string(index);
            const auto prepared = prepare(
                createOn(before, "r-" + label, idOf(label), admissionRootID(), label,
                         static_cast<std::uint64_t>(10 + index)),
                on);
            const auto after = stateOf(*store, prepared.candidate.publication.newView.viewHash);
            // Holds on both sides of the fold: the new directory is the one node added, so folding
            // neither drops nor duplicates a node.
            EXPECT_EQ(after.nodes.size(), before.nodes.size() + 1);
            if (index <= operations) {
                EXPECT_EQ(prepared.eventSequence, static_cast<std::uint64_t>(index));
                EXPECT_EQ(after.view.generationID, published.generationID);
            } else {
                // Sequence numbers count within an overlay, so the event after the fold is number
                // 1 again and has no previous event to chain to.
                EXPECT_EQ(prepared.eventSequence, 1u);
                ASSERT_EQ(after.events.size(), 1u);
                EXPECT_EQ(after.events[0].previousEventHash, std::nullopt);
                EXPECT_NE(after.view.generationID, published.generationID);
                // The generation changes, but the view chain does not break: the parent is still
                // the candidate the request was made on.
                EXPECT_EQ(after.view.parentViewHash, std::optional(before.view.viewHash));
                const auto generation = TrustedCanonical::decode<TrustedGenerationReceipt>(
                    test_support::readFile(root / "generations" / after.view.generationID / "receipt.json"));
                EXPECT_EQ(generation.sourceRef, "trusted-overlay-fold/" + before.view.viewHash);
                // The epoch equals the number of events folded in, 3 when the threshold is 3.
                EXPECT_EQ(generation.sourceEpoch, operations);
                EXPECT_EQ(generation.semanticCommitID, before.view.viewHash);
                // With no events to replay, the folded generation alone must give the earlier
                // tree, without the directory this mutation adds.
                EXPECT_EQ(Internals::materialize(*store, after.view.generationID, {}, true), before.nodes);
            }
            // Nothing is published here, so the next mutation must build on this candidate for the
            // overlay to fill up.
            on = prepared.candidate.publication.newView;
        }
    }
}

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
