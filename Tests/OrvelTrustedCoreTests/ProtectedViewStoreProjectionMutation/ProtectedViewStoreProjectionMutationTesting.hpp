/*
 * A test opens a store through the fixture, reads the state of its published view, builds a
 * request on that state and prepares it against the view's coordinate. The builders copy item
 * versions and metadata out of the state they are given, so state and coordinate have to come from
 * the same view of the same store unless a test wants a conflict. Opening again replaces both the
 * store and the published receipt, so states and requests made earlier belong to the previous
 * store. Preparing leaves the published view where it is, which lets one test prepare several
 * requests on the same base.
 */
#pragma once

// What the protected view store's projection mutation tests share: a fresh
// store of its own directory with its first view published, the state of
// any view, and requests of each kind on a given state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

namespace admission = protected_view_store_admission_test_support;
using admission::admissionCheckout;
using admission::admissionRootID;
using admission::PublishedState;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Coordinate = TrustedProjectionViewCoordinate;
using Failpoint = TrustedViewStoreFailpoint;

using protected_view_store_test_support::coordinateOf;

// The events and node map of any view, published or not.
inline PublishedState stateOf(const Store& store, const std::string& viewHash) {
    // The reads form a chain: the view names its route, the route names its overlay, and the
    // overlay's events are applied to the view's generation to give the nodes. Each step needs the
    // result of the one before.
    PublishedState state;
    state.view = Internals::readAndVerifyView(store, viewHash);
    const auto route = Internals::readAndVerifyRoute(store, state.view.overlayRouteHash);
    state.events = Internals::readAndVerifyOverlay(store, route.overlay);
    state.nodes = Internals::materialize(store, state.view.generationID, state.events, true);
    return state;
}

// Only the request ID varies here, not the request's content. Two different requests under one ID
// therefore meet at the same transaction, which is how a replay mismatch can be noticed.
inline std::string transactionIDOf(const std::string& requestID) {
    return internal::TransactionLocatorIdentity{1, admissionCheckout(), requestID}.digest();
}

// The requests of this road carry explicit metadata and pin the parent they
// place an item under.
inline TrustedMutationRequest createOn(const PublishedState& state, const std::string& requestID,
                                const std::string& logicalID, const std::string& parent, const std::string& name,
                                std::uint64_t inode, std::optional<std::string> text = std::nullopt) {
    auto request = admission::createRequest(state, requestID, logicalID, parent, name, text);
    // Text makes the item a file with mode 0644; without text it is a directory with mode 0755.
    // Inode 9 with "bee" gives a file of mode 0644.
    request.metadata = meta(inode, text ? 0644 : 0755);
    // The parent's pin goes last, so a test that pops the last precondition drops exactly this
    // one.
    request.preconditions.push_back({parent, admission::versionOf(state, parent)});
    return request;
}

inline TrustedMutationRequest modifyOn(const PublishedState& state, const std::string& requestID,
                                const std::string& logicalID, const std::string& text) {
    auto request = admission::modifyRequest(state, requestID, logicalID, text);
    // The metadata stays that of the item in the state, so a modification changes content alone.
    // The item must exist in the state, since at() throws for a missing key.
    request.metadata = state.nodes.at(logicalID).metadata;
    return request;
}

inline TrustedMutationRequest renameOn(const PublishedState& state, const std::string& requestID,
                                const std::string& logicalID, const std::string& parent, const std::string& name) {
    auto request = admission::renameRequest(state, requestID, logicalID, parent, name);
    request.metadata = state.nodes.at(logicalID).metadata;
    // The pin is on the destination parent, whose version is read from the same state as the rest
    // of the request.
    request.preconditions.push_back({parent, admission::versionOf(state, parent)});
    return request;
}


class ProtectedViewStoreProjectionMutationTest : public ::testing::Test {
protected:
    // Tests that need other limits call open again; the store made here is then replaced, but its
    // directory stays in the tree.
    void SetUp() override { open(TrustedViewStoreLimits::canonicalVector()); }

    // A fresh store of its own directory with the first view published.
    void open(const TrustedViewStoreLimits& limits, Store::FaultInjector injector = {}) {
        // The counter gives store-1, store-2 and so on, so a second open in one test never meets
        // the files of the first.
        root = tree / ("store-" + std::to_string(++stores));
        makeDirectory(root);
        store = std::make_unique<Store>(admission::admissionConfiguration(
            root, clock, limits, [this, injector](Failpoint point) {
                // Calling an empty std::function throws, so the default injector has to be
                // skipped.
                if (injector) injector(point);
            }));
        // The injector is already in place here, so it also sees the failpoints passed while the
        // first view is published.
        published = admission::publishFirstView(*store);
    }

    PublishedState base() const { return stateOf(*store, published.viewHash); }
    // The coordinate is passed apart from the request so that a test can pair a request with a
    // view it was not built on.
    TrustedPreparedProjectionMutation prepare(const TrustedMutationRequest& request,
                                              const TrustedViewReceipt& on) const {
        return store->prepareProjectionMutation(request, coordinateOf(on));
    }
    // Gives the outcome as text, "ok" or the error with its argument, and drops the prepared
    // result. The base is the published view.
    std::string outcomeOfPreparing(const TrustedMutationRequest& request) const {
        return outcomeOf([&] { static_cast<void>(prepare(request, published)); });
    }
    std::vector<std::string> pendingNames() const { return test_support::namesIn(root / "transactions" / "pending"); }

    // Declared before the store, so it is destroyed after it and the directory outlives the open
    // store.
    TempTree tree;
    int stores = 0;
    fs::path root;
    // Shared with the store's configuration, so a test can move the time of a store that is
    // already open.
    std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(Store::canonicalVectorMilliseconds);
    std::unique_ptr<Store> store;
    TrustedViewReceipt published;
};

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
