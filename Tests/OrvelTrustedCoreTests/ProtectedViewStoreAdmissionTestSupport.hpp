/*
 * Builds stores and requests whose hashes agree with each other, so that a test can alter one
 * field and see the effect of that alone. publishFirstView writes a generation, a route without
 * events, a view and the pointer through the internals, with no admission involved. publishedState
 * reads back from the pointer to the nodes, and the request makers take their expected hashes and
 * item versions from its result. A PublishedState is a copy of one moment: once an admission has
 * moved the view, new requests made from it are stale.
 */
#pragma once

// Helpers of the direct mutation admission tests: a store with a published
// view of a small tree, its materialised nodes, and the requests of each
// mutation kind made against the published view.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_admission_test_support {

namespace fs = std::filesystem;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::meta;

inline const std::string& admissionCheckout() {
    static const std::string checkout = "checkout-1";
    return checkout;
}
// Derived from the checkout ID, so it fits stores configured with admissionCheckout().
inline const std::string& admissionRootID() {
    static const std::string id = TrustedAuthorityIdentity::rootLogicalID(admissionCheckout());
    return id;
}

// The store's configuration with a clock the test moves.
inline TrustedProtectedViewStore::Configuration admissionConfiguration(
    const fs::path& root, const std::shared_ptr<std::int64_t>& clock, TrustedViewStoreLimits limits = TrustedViewStoreLimits::canonicalVector(),
    TrustedProtectedViewStore::FaultInjector injector = {}) {
    TrustedProtectedViewStore::Configuration value;
    value.root = root;
    value.checkoutID = admissionCheckout();
    value.limits = limits;
    // The lambda holds its own share of the counter, so the clock outlives the caller's pointer,
    // and a change by the test shows at the store's next reading.
    value.now = [clock] { return *clock; };
    value.faultInjector = std::move(injector);
    return value;
}

inline TrustedViewStoreLimits admissionLimits() { return TrustedViewStoreLimits::canonicalVector(); }

// Publishes the first view of the store: the root (inode 2), the directory
// "docs" (inode 3) and its file "a.txt" (`fileContent`, inode `fileInode`).
inline TrustedViewReceipt publishFirstView(const TrustedProtectedViewStore& store, std::uint64_t fileInode = 4,
                                           const std::string& fileContent = "hello") {
    using Entry = TrustedGenerationEntryInput;
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf("first");
    input.entries = {Entry::directory(admissionRootID(), std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), admissionRootID(), "docs", meta(3)),
                     Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf(fileContent), meta(fileInode, 0644))};
    // Each step takes what the one before it returned: the route needs the generation's ID, the
    // view needs both, and the pointer goes last so that it never names a view not yet written. As
    // no view was published before, nullopt is passed ahead of the new hash.
    const auto generation = store.prepareGeneration(input);
    const auto route = TrustedProtectedViewStoreInternals::buildOverlayRoute(store, generation.generationID, {});
    const auto view = TrustedProtectedViewStoreInternals::persistView(store, generation.generationID, route);
    TrustedProtectedViewStoreInternals::replacePublishedPointer(store, std::nullopt, view.viewHash);
    return view;
}

// The tree of a second generation on the first view's: the same nodes,
// "a.txt" of other content ("hello again", inode 4).
inline TrustedGenerationInput secondGenerationInput() {
    using Entry = TrustedGenerationEntryInput;
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 2;
    input.semanticCommitID = hashOf("second");
    // The inode of "a.txt" is fixed at 4, so this input continues a first view that was published
    // with the default fileInode.
    input.entries = {Entry::directory(admissionRootID(), std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), admissionRootID(), "docs", meta(3)),
                     Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf("hello again"), meta(4, 0644))};
    return input;
}

// The published view's events and its materialised node map.
struct PublishedState {
    TrustedViewReceipt view;
    std::vector<TrustedOverlayEvent> events;
    TrustedProtectedViewStoreInternals::NodeMap nodes;
};

// Follows the published chain: the view names its route, the route its overlay, and the overlay's
// events applied to the generation give the nodes. The store must have a published view, since the
// optional is dereferenced.
inline PublishedState publishedState(const TrustedProtectedViewStore& store) {
    using Internals = TrustedProtectedViewStoreInternals;
    PublishedState state;
    state.view = *store.currentView();
    const auto route = Internals::readAndVerifyRoute(store, state.view.overlayRouteHash);
    state.events = Internals::readAndVerifyOverlay(store, route.overlay);
    state.nodes = Internals::materialize(store, state.view.generationID, state.events, true);
    return state;
}

// at() throws for an ID the state does not hold, so a modify, rename or delete request can be made
// for existing nodes only.
inline std::string versionOf(const PublishedState& state, const std::string& logicalID) {
    return state.nodes.at(logicalID).itemVersion;
}

// A request against the published view, of `kind`, without preconditions.
inline TrustedMutationRequest requestOn(const PublishedState& state, const std::string& requestID,
                                        TrustedMutationKind kind, const std::string& logicalID) {
    TrustedMutationRequest request;
    request.requestID = requestID;
    // The two hashes bind the request to the view it was made against; a new request is refused
    // once either of them has moved.
    request.expectedViewHash = state.view.viewHash;
    request.expectedRouteHash = state.view.overlayRouteHash;
    request.kind = kind;
    request.logicalID = logicalID;
    return request;
}

// A new directory or file `name` below `parent` (absence of the new ID; a
// file of `text`).
inline TrustedMutationRequest createRequest(const PublishedState& state, const std::string& requestID,
                                            const std::string& logicalID, const std::string& parent,
                                            const std::string& name, std::optional<std::string> text = std::nullopt) {
    // The presence of text chooses the kind, so an empty string still makes a file, of no bytes,
    // while nullopt makes a directory.
    auto request = requestOn(state, requestID,
                             text ? TrustedMutationKind::createFile : TrustedMutationKind::createDirectory, logicalID);
    request.parentLogicalID = parent;
    request.name = name;
    if (text) request.bytes = bytesOf(*text);
    // A precondition without a version demands that the ID be absent.
    request.preconditions = {{logicalID, std::nullopt}};
    return request;
}

inline TrustedMutationRequest modifyRequest(const PublishedState& state, const std::string& requestID,
                                            const std::string& logicalID, const std::string& text) {
    auto request = requestOn(state, requestID, TrustedMutationKind::modifyFile, logicalID);
    request.bytes = bytesOf(text);
    request.preconditions = {{logicalID, versionOf(state, logicalID)}};
    return request;
}

// Parent and name are both given even if one of them stays the same. The new parent is not pinned
// and no replaced item is named; a test that needs either adds it to the result.
inline TrustedMutationRequest renameRequest(const PublishedState& state, const std::string& requestID,
                                            const std::string& logicalID, const std::string& parent,
                                            const std::string& name) {
    auto request = requestOn(state, requestID, TrustedMutationKind::rename, logicalID);
    request.parentLogicalID = parent;
    request.name = name;
    request.preconditions = {{logicalID, versionOf(state, logicalID)}};
    return request;
}

// A delete naming the item and, for a directory, every item below it.
inline TrustedMutationRequest deleteRequest(const PublishedState& state, const std::string& requestID,
                                            const std::string& logicalID) {
    auto request = requestOn(state, requestID, TrustedMutationKind::delete_, logicalID);
    request.preconditions = {{logicalID, versionOf(state, logicalID)}};
    // The preconditions must match the subtree exactly, as a directory delete with one entry too
    // few or too many is refused. For "docs" in the first view this gives two entries, "docs"
    // itself and "a.txt".
    for (const auto& descendant : TrustedNodeMapApplication::descendantIDs(logicalID, state.nodes)) {
        request.preconditions.push_back({descendant, versionOf(state, descendant)});
    }
    return request;
}

}  // namespace orvel::trusted_core::protected_view_store_admission_test_support
