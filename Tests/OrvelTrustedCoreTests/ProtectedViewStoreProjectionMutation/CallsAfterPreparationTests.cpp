// What the calls after a preparation take from it: what it proved, only
// while the bytes read now are the bytes proved.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionMutation/ProtectedViewStoreProjectionMutationTesting.hpp"

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

// The calls after a preparation take the overlays and the generation it
// wrote and proved without hashing them again only while the bytes they read
// now are the bytes proved: a file of the candidate or of its base changed on
// disk in between, its times put back, is refused by the next call exactly as
// a store object that never met the store refuses it.
TEST_F(ProtectedViewStoreProjectionMutationTest, ACandidateChangedBetweenItsCallsIsRefusedAsAFreshStoreRefusesIt) {
    // Selects the call that meets the changed file. Only a reclaim row makes earlier calls on the
    // second candidate; the other rows go from its preparation straight to the change.
    enum class Call { admit, finalize, reclaim };
    // `baseLog` is the overlay log of the first candidate, because the second candidate is
    // prepared on the view the first one produced.
    enum class File { candidateLog, baseLog, candidateManifest };
    // Both ways of changing a file are wrapped to take just a path, so a row can carry either one
    // in `change`.
    const auto inPlace = [](const fs::path& path) { protected_view_store_test_support::rewriteInPlace(path); };
    const auto renamed = [](const fs::path& path) { protected_view_store_test_support::replaceByRename(path); };
    const struct {
        const char* name;
        File file;
        Call call;
        std::function<void(const fs::path&)> change;
    } rows[] = {
        {"candidate's log rewritten before admission", File::candidateLog, Call::admit, inPlace},
        {"candidate's log renamed over before admission", File::candidateLog, Call::admit, renamed},
        {"base's log rewritten before admission", File::baseLog, Call::admit, inPlace},
        {"candidate's log rewritten before the decision", File::candidateLog, Call::finalize, inPlace},
        {"base's log renamed over before the decision", File::baseLog, Call::finalize, renamed},
        {"candidate's log rewritten before reclamation", File::candidateLog, Call::reclaim, inPlace},
        {"candidate's log renamed over before reclamation", File::candidateLog, Call::reclaim, renamed},
        {"folded manifest rewritten before admission", File::candidateManifest, Call::admit, inPlace},
        {"folded manifest renamed over before the decision", File::candidateManifest, Call::finalize, renamed},
        {"folded manifest rewritten before reclamation", File::candidateManifest, Call::reclaim, inPlace},
    };
    // The authority's decision committing `prepared`, made on `on`.
    const auto decisionOn = [](const TrustedPreparedProjectionMutation& prepared, const TrustedViewReceipt& on,
                               std::int64_t sequence) {
        // The sequence keeps the two decisions of a row apart: 10 gives the ID "decision-10" and
        // the hash of "receipt 10", 11 gives "decision-11" and the hash of "receipt 11".
        const std::string number = std::to_string(sequence);
        // The values are positional: the coordinate of the view built on comes before that of the
        // new view, and swapping the two would still compile.
        return TrustedProjectionAuthorityDecision{"decision-" + number,
                                                  sequence,
                                                  hashOf("receipt " + number),
                                                  prepared.candidate.publication.transactionID,
                                                  prepared.candidate.candidateDigest,
                                                  coordinateOf(on),
                                                  coordinateOf(prepared.candidate.publication.newView),
                                                  TrustedProjectionAuthorityOutcome::committed};
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto limits = TrustedViewStoreLimits::canonicalVector();
        // The first candidate's single event fits a limit of one; the second candidate's event on
        // top of it makes two. The other rows keep the canonical limits, since they change overlay
        // logs.
        if (row.file == File::candidateManifest) {
            // The second candidate folds its base's one event into a generation.
            limits.maximumOverlayOperations = 1;
        }
        open(limits);
        const auto first = prepare(modifyOn(base(), "r-1", idOf("a"), "one"), published);
        const TrustedViewReceipt firstView = first.candidate.publication.newView;
        const auto firstDecision = decisionOn(first, published, 10);
        // The first candidate goes through admission, decision and reclamation before the second
        // is prepared, so the second builds on a committed view. Results are discarded because an
        // exception here already fails the test.
        static_cast<void>(store->verifyPreparedProjection(first.candidate.publication.transactionID,
                                                          first.candidate.candidateDigest, coordinateOf(published),
                                                          coordinateOf(firstView)));
        static_cast<void>(store->finalizeProjection(firstDecision));
        store->reclaimFinalizedProjection(first.candidate.publication.transactionID, first.candidate.candidateDigest);

        // Modifies the same ID "a" again, starting from the state read back under the first
        // candidate's view hash.
        const auto second = prepare(modifyOn(stateOf(*store, firstView.viewHash), "r-2", idOf("a"), "two"), firstView);
        const auto& candidate = second.candidate;
        // Built before the file changes and from the second candidate's own digest and
        // coordinates, so a finalize row presents a matching decision and differs from an accepted
        // one only by the bytes on disk.
        const auto decision = decisionOn(second, firstView, 11);
        // Takes the store as a parameter so that the identical request can go to the store that
        // prepared the candidate and to a fresh one.
        const auto call = [&](const Store& on) {
            switch (row.call) {
                case Call::admit:
                    static_cast<void>(on.verifyPreparedProjection(candidate.publication.transactionID,
                                                                  candidate.candidateDigest, coordinateOf(firstView),
                                                                  coordinateOf(candidate.publication.newView)));
                    break;
                case Call::finalize:
                    static_cast<void>(on.finalizeProjection(decision));
                    break;
                case Call::reclaim:
                    on.reclaimFinalizedProjection(candidate.publication.transactionID, candidate.candidateDigest);
                    break;
            }
        };
        if (row.call == Call::reclaim) {
            // Admitted and committed before the change: only its reclamation is left.
            static_cast<void>(store->verifyPreparedProjection(candidate.publication.transactionID,
                                                              candidate.candidateDigest, coordinateOf(firstView),
                                                              coordinateOf(candidate.publication.newView)));
            static_cast<void>(store->finalizeProjection(decision));
        }
        // Without a fold the second candidate would share the first one's generation, and the
        // manifest changed below would not be its own. The assertion ends the whole test, not just
        // this row.
        if (row.file == File::candidateManifest) {
            ASSERT_NE(candidate.publication.newView.generationID, firstView.generationID);
        }
        const fs::path file =
            row.file == File::candidateManifest
                ? root / "generations" / candidate.publication.newView.generationID / "manifest.json"
                : root / "overlays" /
                      (row.file == File::candidateLog ? candidate : first.candidate).publication.newRoute.overlay.overlayID /
                      "events.jsonl";
        // The change has to come after the preparation and any earlier calls, and before the first
        // call whose outcome is recorded.
        row.change(file);

        const std::string refusal = outcomeOf([&] { call(*store); });
        EXPECT_NE(refusal, "ok");
        // Repeating the call shows that a refusal is stable: the store neither accepts the changed
        // file on a second try nor gives another reason.
        EXPECT_EQ(outcomeOf([&] { call(*store); }), refusal);
        // The fresh store is built inside the lambda on the same root, clock and limits, so a
        // refusal thrown by its constructor counts as its outcome too. Comparing the text demands
        // the same refusal, not merely some failure.
        EXPECT_EQ(outcomeOf([&] {
                      const Store fresh(admission::admissionConfiguration(root, clock, limits));
                      call(fresh);
                  }),
                  refusal);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
