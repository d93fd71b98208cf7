// Admission of candidates on candidates: the files every event since the
// expected view changes are proved, and a file without its content
// reference refuses every candidate after it.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionMutation/ProtectedViewStoreProjectionMutationTesting.hpp"

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

// A candidate's overlay carries its expected view's events and more: the
// files those added events create or change are proved, however many
// events there are, and no other file. A rename and a directory prove
// nothing; an expected view several candidates back proves every change
// since; an expected view that is not on the candidate's road proves every
// file whose reference differs, as before.
TEST_F(ProtectedViewStoreProjectionMutationTest, AdmissionProvesTheFilesEveryEventSinceTheExpectedViewChanges) {
    const std::string rootID = admissionRootID();
    const std::function<TrustedMutationRequest(const PublishedState&)> steps[] = {
        [&](const PublishedState& s) { return createOn(s, "d-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee"); },
        [&](const PublishedState& s) { return modifyOn(s, "d-2", idOf("a"), "changed"); },
        [&](const PublishedState& s) { return renameOn(s, "d-3", idOf("b"), rootID, "b2.txt"); },
        [&](const PublishedState& s) { return createOn(s, "d-4", idOf("x"), rootID, "x", 10); },
        [&](const PublishedState& s) { return modifyOn(s, "d-5", idOf("b"), "bee again"); },
    };
    // views[0] is the published view (a.txt), views[n] the candidate of step
    // n; views[6] a sibling of views[2] on views[1] that changes b.txt instead.
    std::vector<TrustedViewReceipt> views = {published};
    for (const auto& step : steps) {
        views.push_back(
            prepare(step(stateOf(*store, views.back().viewHash)), views.back()).candidate.publication.newView);
    }
    views.push_back(prepare(modifyOn(stateOf(*store, views[1].viewHash), "d-6", idOf("b"), "bee elsewhere"), views[1])
                        .candidate.publication.newView);
    const struct {
        std::optional<std::size_t> old;
        std::size_t now;
        std::int64_t proved;
    } rows[] = {
        {std::nullopt, 0, 1}, {0, 1, 1}, {1, 2, 1}, {2, 3, 0}, {3, 4, 0}, {4, 5, 1},
        {0, 2, 2},            {0, 3, 2}, {0, 5, 2}, {1, 5, 2}, {2, 5, 1}, {3, 5, 1},
        {5, 5, 0},            {5, 0, 1}, {3, 1, 1}, {std::nullopt, 5, 2},
        {1, 6, 1},            {6, 2, 2}, {6, 3, 2}, {2, 6, 2},
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message() << "pass " << pass << ", " << (row.old ? std::to_string(*row.old) : "none")
                                            << " to " << row.now);
            const std::optional<Coordinate> old =
                row.old ? std::optional(coordinateOf(views[*row.old])) : std::nullopt;
            EXPECT_EQ(Internals::verifyProjectionDeltaLocked(*store, old, coordinateOf(views[row.now])).verifiedObjectCount,
                      row.proved);
        }
    }
}

// A file of the expected view without its content reference (a tree an
// older build wrote) refuses every candidate on that view and on its
// candidates, however little each changes and however often it is
// admitted: a view refused is never taken as one whose files all carry
// their references, nor is it taken so once a candidate on it that mends
// the file has been admitted.
TEST_F(ProtectedViewStoreProjectionMutationTest, AFileWithoutItsContentReferenceRefusesEveryCandidateAfterIt) {
    using Entry = TrustedGenerationEntryInput;
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf("two files");
    input.entries = {Entry::directory(admissionRootID(), std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), admissionRootID(), "docs", meta(3)),
                     Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf("hello"), meta(4, 0644)),
                     Entry::file(idOf("b"), idOf("docs"), "b.txt", bytesOf("bee"), meta(5, 0644))};
    const auto sound = store->prepareGeneration(input).generationID;
    auto manifest = TrustedCanonical::decode<TrustedGenerationManifest>(
        test_support::readFile(root / "generations" / sound / "manifest.json"));
    manifest.semanticCommitID = hashOf("a.txt without its reference");
    for (auto& node : manifest.nodes) {
        if (node.logicalID == idOf("a")) node.contentReference.reset();
    }
    manifest.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(manifest.nodes);
    const auto generation = protected_view_store_test_support::sealGenerationByHand(root, admissionCheckout(), manifest);
    const auto route = Internals::buildOverlayRoute(*store, generation, {});
    const TrustedViewReceipt older = Internals::persistView(*store, generation, route);

    // Two candidates in a row, each changing b.txt only.
    const auto first = prepare(modifyOn(stateOf(*store, older.viewHash), "m-1", idOf("b"), "bee 1"), older);
    const TrustedViewReceipt& firstView = first.candidate.publication.newView;
    const auto second = prepare(modifyOn(stateOf(*store, firstView.viewHash), "m-2", idOf("b"), "bee 2"), firstView);
    const TrustedViewReceipt& secondView = second.candidate.publication.newView;

    // A candidate that gives a.txt its content anew leaves a map whose files
    // all carry their references, and is admitted; the expected view's map
    // still lacks one, so the candidates above stay refused after it.
    const auto mended = prepare(modifyOn(stateOf(*store, older.viewHash), "m-3", idOf("a"), "hello again"), older);
    const TrustedViewReceipt& mendedView = mended.candidate.publication.newView;

    const std::string refusal = R"(corruptStore("chunked content migration incomplete"))";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(::testing::Message() << "pass " << pass);
        EXPECT_EQ(store->verifyPreparedProjection(mended.candidate.publication.transactionID,
                                                  mended.candidate.candidateDigest, coordinateOf(older),
                                                  coordinateOf(mendedView))
                      .verifiedObjectCount,
                  1);
        EXPECT_EQ(outcomeOf([&] {
                      store->verifyPreparedProjection(first.candidate.publication.transactionID,
                                                      first.candidate.candidateDigest, coordinateOf(older),
                                                      coordinateOf(firstView));
                  }),
                  refusal);
        EXPECT_EQ(outcomeOf([&] {
                      store->verifyPreparedProjection(second.candidate.publication.transactionID,
                                                      second.candidate.candidateDigest, coordinateOf(firstView),
                                                      coordinateOf(secondView));
                  }),
                  refusal);
        EXPECT_EQ(outcomeOf([&] {
                      Internals::verifyProjectionDeltaLocked(*store, coordinateOf(older), coordinateOf(secondView));
                  }),
                  refusal);
        EXPECT_EQ(outcomeOf([&] { Internals::verifyProjectionDeltaLocked(*store, std::nullopt, coordinateOf(secondView)); }),
                  refusal);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
