#pragma once

// The two stores the projection coordinator moves projections between, on
// one checkout in a temporary tree: a view store holding the view `base()`
// and an authority store enrolled with that view as its genesis view, whose
// view verifier is the view store's own admission of the prepared candidate.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedProjectionCoordinator.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "UnifiedJournalStoreTestSupport.hpp"
#include "UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_projection_coordinator_test_support {

namespace fs = std::filesystem;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using AuthorityStore = TrustedUnifiedAuthorityStore;
using ViewStore = trusted_core::TrustedProtectedViewStore;
using Coordinate = trusted_core::TrustedProjectionViewCoordinate;
using Candidate = trusted_core::TrustedPreparedProjectionCandidate;
using Inventory = trusted_core::TrustedProjectionCandidateInventoryRecord;
using Coordinator = TrustedUnifiedProjectionCoordinator;
using CoordinatorError = TrustedUnifiedProjectionCoordinatorError;
using Step = TrustedUnifiedProjectionCoordinatorStep;
using unified_journal_store_test_support::JournalRoot;
using trusted_core::protected_view_store_projection_test_support::generationInput;
using trusted_core::protected_view_store_projection_test_support::kCheckout;
using trusted_core::protected_view_store_test_support::coordinateOf;

inline constexpr std::int64_t kCoordinatorNow = 1700000000000;

inline TrustedUnifiedPublishedView publishedOf(const Coordinate& coordinate) {
    return {coordinate.viewHash, coordinate.generationID, coordinate.routeHash};
}
inline Coordinate coordinateOfPublished(const TrustedUnifiedPublishedView& view) {
    return {view.viewHash, view.generationID, view.routeHash};
}
inline TrustedUnifiedPublishedView newViewOf(const Candidate& candidate) {
    return publishedOf(coordinateOf(candidate.publication.newView));
}

// The inventory record the view store lists for `candidate` prepared on `oldView`.
inline Inventory inventoryOf(const Candidate& candidate, const std::optional<Coordinate>& oldView) {
    return Inventory{candidate.publication.transactionID, candidate.publication.requestID, candidate.candidateDigest,
                     oldView, coordinateOf(candidate.publication.newView)};
}

// The error case `body` fails with; fails the test when it passes or fails otherwise.
template <typename Body>
std::optional<CoordinatorError::Case> coordinatorFailure(Body&& body) {
    try {
        body();
    } catch (const CoordinatorError& error) {
        return error.errorCase();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other failure: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "passed";
    return std::nullopt;
}

// The commit of `candidate` from `expected`, carrying nothing else.
inline TrustedUnifiedDecisionReceipt commitOnly(Coordinator& coordinator, const std::string& decisionID,
                                                const Candidate& candidate,
                                                const TrustedUnifiedPublishedView& expected) {
    return coordinator.commit(decisionID, candidate, expected, {}, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, TrustedUnifiedReplayRetention::retainedUntilExpiry, std::nullopt,
                              std::nullopt, {}, {});
}

inline void abortOnly(Coordinator& coordinator, const std::string& decisionID, const Inventory& candidate) {
    coordinator.abort(decisionID, candidate, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// How `CoordinatorStores` opens its stores.
struct CoordinatorOptions {
    bool viewVerifier = true;  // false: the store has no view verifier configured
    std::string enrolledCheckout = kCheckout;
    std::optional<Coordinate> genesisView;  // absent: `base()`
    ViewStore::FaultInjector viewFaults;
    AuthorityStore::FaultInjector authorityFaults;
    Coordinator::StepObserver steps;
};

class CoordinatorStores {
public:
    using Options = CoordinatorOptions;

    // Both stores and a coordinator over them.
    struct Opened {
        std::shared_ptr<const ViewStore> view;
        std::shared_ptr<AuthorityStore> authority;
        std::unique_ptr<Coordinator> coordinator;
    };

    CoordinatorStores() {
        trusted_core::protected_view_store_test_support::makeDirectory(viewRoot());
        const auto view = openView();
        using Internals = trusted_core::TrustedProtectedViewStoreInternals;
        const auto generation = view->prepareGeneration(generationInput("first")).generationID;
        const auto route = Internals::buildOverlayRoute(*view, generation, {});
        base_ = coordinateOf(Internals::persistView(*view, generation, route));
    }

    fs::path viewRoot() const { return tree_ / "view"; }
    const JournalRoot& journal() const { return journal_; }
    const Coordinate& base() const { return base_; }
    TrustedUnifiedPublishedView basePublished() const { return publishedOf(base_); }

    // With the canonical vector's limits unless others are given.
    std::shared_ptr<const ViewStore> openView(
        ViewStore::FaultInjector faults = {},
        const std::optional<trusted_core::TrustedViewStoreLimits>& limits = std::nullopt) const {
        ViewStore::Configuration configuration;
        configuration.root = viewRoot();
        configuration.checkoutID = kCheckout;
        configuration.limits =
            limits ? *limits : viewLimits_.value_or(trusted_core::TrustedViewStoreLimits::canonicalVector());
        configuration.now = [] { return ViewStore::canonicalVectorMilliseconds; };
        configuration.faultInjector = std::move(faults);
        return std::make_shared<const ViewStore>(configuration);
    }

    // The limits every later `openView` opens the view store with (the
    // canonical vector's until set).
    void setViewLimits(const trusted_core::TrustedViewStoreLimits& limits) { viewLimits_ = limits; }

    // A folder of the tree for a store of a test's own.
    fs::path scratch(const std::string& name) const { return tree_ / name; }

    // The reference enrolment of `checkout` with `genesis` (or `base()`) as its genesis view.
    TrustedUnifiedEnrollment enrollment(const std::string& checkout = kCheckout,
                                        const std::optional<Coordinate>& genesis = std::nullopt) const {
        const Coordinate& view = genesis ? *genesis : base_;
        TrustedUnifiedEnrollment value = unified_record_test_support::referenceEnrollment();
        value.checkoutID = checkout;
        value.genesisViewHash = view.viewHash;
        value.genesisGenerationID = view.generationID;
        value.genesisRouteHash = view.routeHash;
        value.cartridgeBindingDigest = trusted_ipc::TrustedCartridgeDescriptor::bindingHash(
            value.cartridgeVolumeUUID, value.namespaceDigest, value.genesisViewHash);
        return value;
    }

    // The authority store, enrolled on first open. Its view verifier admits a
    // successor only when the view store admits its candidate on its old view.
    std::shared_ptr<AuthorityStore> openAuthority(const std::shared_ptr<const ViewStore>& view,
                                                  const Options& options = {}) const {
        AuthorityStore::ConstructionArguments arguments;
        arguments.bootstrapEnrollment = enrollment(options.enrolledCheckout, options.genesisView);
        arguments.now = [] { return kCoordinatorNow; };
        arguments.faultInjector = options.authorityFaults;
        if (options.viewVerifier) {
            arguments.protectedViewVerifier = [view](const TrustedUnifiedPublishedView&,
                                                     const TrustedUnifiedProjectionSuccessor& successor) {
                static_cast<void>(view->verifyPreparedProjection(successor.transactionID, successor.candidateDigest,
                                                                 coordinateOfPublished(successor.oldView),
                                                                 coordinateOfPublished(successor.newView)));
            };
        }
        return AuthorityStore::construct(Access::configuration(journal_.root()), std::move(arguments));
    }

    Opened open(const Options& options = {}) const {
        Opened opened;
        opened.view = openView(options.viewFaults);
        opened.authority = openAuthority(opened.view, options);
        opened.coordinator = std::make_unique<Coordinator>(opened.authority, opened.view, options.steps);
        return opened;
    }

    // A candidate of a new generation whose file holds `label`, prepared on `on`.
    Candidate prepare(const ViewStore& view, const std::string& requestID, const std::optional<Coordinate>& on,
                      const std::string& label) const {
        const auto generation = view.prepareGeneration(generationInput(label)).generationID;
        return view.prepareProjectionCandidate(requestID, on, generation);
    }

    // The identifiers of the journal's decision records, in journal order.
    std::vector<std::string> decisionIDs() const {
        std::vector<std::string> identifiers;
        for (const auto sequence : journal_.journalSequences()) {
            const auto record = journal_.record(sequence);
            if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
                identifiers.push_back(decision->decisionID);
            }
        }
        return identifiers;
    }

    // The view store's published pointer.
    trusted_core::TrustedPublishedPointer pointer() const {
        return trusted_core::TrustedCanonical::decode<trusted_core::TrustedPublishedPointer>(
            test_support::readFile(viewRoot() / "published-view.json"));
    }

private:
    test_support::TempTree tree_;
    JournalRoot journal_;
    Coordinate base_;
    std::optional<trusted_core::TrustedViewStoreLimits> viewLimits_;
};

}  // namespace orvel::trusted_core_service::unified_projection_coordinator_test_support
