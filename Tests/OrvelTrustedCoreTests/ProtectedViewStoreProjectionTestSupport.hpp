#pragma once

// A store with a view to build projection candidates on, and the
// authority's decisions on them: the fixture the tests of admission,
// decisions and reclamation share.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_projection_test_support {

namespace fs = std::filesystem;

inline const std::string kCheckout = "checkout-1";
inline const std::string kRootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);

// A root with the file `notes` named `name` holding `content`, and the file
// `other` holding "unchanged".
inline TrustedGenerationInput generationInput(const std::string& content, const std::string& name = "notes.txt") {
    using protected_view_store_test_support::bytesOf;
    using protected_view_store_test_support::hashOf;
    using protected_view_store_test_support::idOf;
    using protected_view_store_test_support::meta;
    using Entry = TrustedGenerationEntryInput;
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf(content + "/" + name);
    input.entries = {Entry::directory(kRootID, std::nullopt, "", meta(2)),
                     Entry::file(idOf("notes"), kRootID, name, bytesOf(content), meta(3, 0644)),
                     Entry::file(idOf("other"), kRootID, "other.txt", bytesOf("unchanged"), meta(4, 0644))};
    return input;
}

using protected_view_store_test_support::coordinateOf;

// A store holding the view `base` of one generation and a second generation
// `target` to prepare candidates on it with; every failpoint passed is
// appended to `passed`.
class ProjectionStoreTest : public ::testing::Test {
protected:
    using Store = TrustedProtectedViewStore;
    using Internals = TrustedProtectedViewStoreInternals;
    using Coordinate = TrustedProjectionViewCoordinate;
    using Decision = TrustedProjectionAuthorityDecision;
    using Outcome = TrustedProjectionAuthorityOutcome;
    using Failpoint = TrustedViewStoreFailpoint;

    fs::path root() const { return tree / "store"; }

    Store::Configuration configuration() const {
        Store::Configuration value;
        value.root = root();
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.now = [] { return Store::canonicalVectorMilliseconds; };
        value.faultInjector = [passed = passed](Failpoint point) { passed->push_back(point); };
        return value;
    }

    void SetUp() override {
        protected_view_store_test_support::makeDirectory(root());
        store.emplace(configuration());
        base = viewOf(generationInput("first"));
        target = store->prepareGeneration(generationInput("second")).generationID;
    }

    // The view of a new generation without overlay events, published nowhere.
    Coordinate viewOf(const TrustedGenerationInput& input) const {
        const auto generation = store->prepareGeneration(input).generationID;
        const auto route = Internals::buildOverlayRoute(*store, generation, {});
        return coordinateOf(Internals::persistView(*store, generation, route));
    }

    TrustedPreparedProjectionCandidate prepare(const std::string& requestID, const std::optional<Coordinate>& on,
                                               const std::optional<std::string>& generation = std::nullopt) const {
        return store->prepareProjectionCandidate(requestID, on, generation.value_or(target));
    }
    TrustedPreparedProjectionCandidate prepare(const std::string& requestID) const { return prepare(requestID, base); }

    // The authority's decision on `candidate`: committed to its new view, or
    // aborted back to the view it was prepared on.
    static Decision decisionOn(const TrustedPreparedProjectionCandidate& candidate,
                               const std::optional<Coordinate>& expected, Outcome outcome,
                               std::int64_t sequence = 1) {
        using protected_view_store_test_support::hashOf;
        Decision decision;
        decision.authorityDecisionID = "decision-" + std::to_string(sequence);
        decision.authoritySequence = sequence;
        decision.authorityReceiptHash = hashOf("receipt " + std::to_string(sequence));
        decision.transactionID = candidate.publication.transactionID;
        decision.candidateDigest = candidate.candidateDigest;
        decision.expectedView = expected;
        decision.authoritativeView =
            outcome == Outcome::committed || !expected ? coordinateOf(candidate.publication.newView) : *expected;
        decision.outcome = outcome;
        return decision;
    }
    Decision committed(const TrustedPreparedProjectionCandidate& candidate, std::int64_t sequence = 1) const {
        return decisionOn(candidate, base, Outcome::committed, sequence);
    }
    Decision aborted(const TrustedPreparedProjectionCandidate& candidate, std::int64_t sequence = 1) const {
        return decisionOn(candidate, base, Outcome::aborted, sequence);
    }

    TrustedProjectionAdmissionReceipt admit(const TrustedPreparedProjectionCandidate& candidate,
                                            const std::optional<Coordinate>& expected) const {
        return store->verifyPreparedProjection(candidate.publication.transactionID, candidate.candidateDigest,
                                               expected, coordinateOf(candidate.publication.newView));
    }

    fs::path directoryOf(const TrustedPreparedProjectionCandidate& candidate) const {
        return root() / "transactions" / candidate.publication.transactionID;
    }
    fs::path pendingOf(const TrustedPreparedProjectionCandidate& candidate) const {
        return root() / "transactions" / "pending" / candidate.publication.transactionID;
    }
    // A second store, in `genesisRoot()`, whose genesis import is claimed and
    // still pending.
    fs::path genesisRoot() const { return tree / "genesis"; }
    Store pendingGenesisStore() const {
        return protected_view_store_genesis_import_test_support::pendingGenesisStore(genesisRoot());
    }

    fs::path pointerPath() const { return root() / "published-view.json"; }
    std::string pointerBytes() const { return test_support::readFile(pointerPath()); }
    TrustedPublishedPointer pointer() const {
        return TrustedCanonical::decode<TrustedPublishedPointer>(pointerBytes());
    }

    test_support::TempTree tree;
    std::shared_ptr<std::vector<Failpoint>> passed = std::make_shared<std::vector<Failpoint>>();
    std::optional<Store> store;
    Coordinate base;
    std::string target;
};

}  // namespace orvel::trusted_core::protected_view_store_projection_test_support
