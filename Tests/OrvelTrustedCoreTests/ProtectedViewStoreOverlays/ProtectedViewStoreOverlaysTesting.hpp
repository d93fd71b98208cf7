/*
 * Keeps the hashes of the overlay tests consistent: the root's metadata, its version and the
 * parent version inside each event are derived from the same few constants. SetUp opens a store in
 * a temporary tree and prepares the one generation that build, view and craftRoute work on, so
 * their results belong to generationID. build and view go through the store, while replaceFile and
 * craftRoute write past it, so a test can place chosen bytes under a correctly derived name. The
 * inputs of a chain follow from the sequence number and the previous hash alone, so a test can
 * rebuild the same events at will.
 */
#pragma once

// What the protected view store's overlay tests share: a store with a
// first generation (the root, "docs" and "docs/a.txt"), chains of events
// that each create a directory below the root, and overlays, routes and
// views built through the store or written by hand.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/SyncRecordingBarrier.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_core::protected_view_store_overlays_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::temporariesBelow;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Events = std::vector<TrustedOverlayEvent>;
using Failpoint = TrustedViewStoreFailpoint;

const std::string kCheckout = "checkout-1";
// Derived from kCheckout and therefore declared after it: constants of one translation unit are
// initialised in the order of their declaration.
const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID(kCheckout);

// The version of the root as generationInput describes it: no parent, an empty path and name, and
// meta(2). The metadata must stay equal to that of the root entry there, or the events would be
// versioned against a root the generation does not have and a precondition pinned on this version
// would fail.
inline const std::string& rootVersion() {
    static const std::string version = TrustedAuthorityIdentity::itemVersion(
        kRoot, std::nullopt, std::nullopt, "", "", TrustedNodeKind::directory, std::nullopt, meta(2));
    return version;
}

// The root, the directory "docs" and the file "docs/a.txt"; with `files`
// false only the root and "docs".
inline TrustedGenerationInput generationInput(bool files = true, const std::string& epochLabel = "commit") {
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    // Another label gives another commit ID, which lets a test prepare a second generation beside
    // the fixture's own.
    input.semanticCommitID = hashOf(epochLabel);
    input.entries = {Entry::directory(kRoot, std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), kRoot, "docs", meta(3))};
    // The content is the five bytes of "hello"; tests count on that size and on this being the
    // only file.
    if (files) {
        const std::string hello = "hello";
        input.entries.push_back(Entry::file(idOf("a"), idOf("docs"), "a.txt", Bytes(hello.begin(), hello.end()),
                                            meta(4, 0644)));
    }
    return input;
}

// Event `sequence` of a chain: creates the directory "d<sequence>" below the root.
inline TrustedOverlayEvent createDirectoryEvent(std::int64_t sequence, const std::optional<std::string>& previous) {
    const std::string name = "d" + std::to_string(sequence);
    // Sequence 1 gets meta(101) and sequence 2 gets meta(102), apart from meta(2) to meta(4) used
    // by the generation.
    const auto metadata = meta(static_cast<std::uint64_t>(100 + sequence));
    internal::OverlayEventIdentity identity;
    identity.sequence = sequence;
    identity.requestID = "request-" + std::to_string(sequence);
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::createDirectory;
    identity.operation.logicalID = idOf(name);
    identity.operation.parentLogicalID = kRoot;
    identity.operation.name = name;
    identity.operation.metadata = metadata;
    // The directory lies directly below the root, so its path and its name are the same string.
    // Creating a child leaves the root's version as it was, so rootVersion() is the right parent
    // version for later events of the chain too.
    identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        idOf(name), kRoot, rootVersion(), name, name, TrustedNodeKind::directory, std::nullopt, metadata);
    identity.previousEventHash = previous;
    return identity.sealed();
}

// Links each event to the one before by its hash; the first has no previous hash, and a count of 0
// gives an empty chain. A shorter chain is a prefix of a longer one: chainOf(1)[0] equals
// chainOf(2)[0].
inline Events chainOf(std::int64_t count) {
    Events events;
    for (std::int64_t sequence = 1; sequence <= count; ++sequence) {
        events.push_back(createDirectoryEvent(sequence, events.empty() ? std::nullopt
                                                                       : std::optional(events.back().eventHash)));
    }
    return events;
}

// Each line is closed by a line feed, the last one included; no events give an empty log.
inline std::string logOf(const Events& events) {
    std::string log;
    for (const auto& event : events) log += TrustedCanonical::encode(event) + "\n";
    return log;
}

class ProtectedViewStoreOverlaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectory(root());
        store.emplace(configuration(root()));
        generationID = store->prepareGeneration(generationInput()).generationID;
    }
    fs::path root() const { return tree / "store"; }
    fs::path overlays() const { return root() / "overlays"; }
    fs::path overlayDirectory(const TrustedOverlayRouteReceipt& route) const {
        return overlays() / route.overlay.overlayID;
    }
    fs::path routeFile(const std::string& hash) const { return root() / "routes" / (hash + ".json"); }
    fs::path viewFile(const std::string& hash) const { return root() / "views" / (hash + ".json"); }
    static Store::Configuration configuration(const fs::path& storeRoot) {
        Store::Configuration value;
        value.root = storeRoot;
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();  // five overlay operations
        // A constant clock keeps the time of the run out of the results.
        value.now = [] { return Store::canonicalVectorMilliseconds; };
        return value;
    }
    TrustedOverlayRouteReceipt build(const Events& events, const std::optional<std::string>& parent = {}) const {
        return Internals::buildOverlayRoute(*store, generationID, events, parent);
    }
    TrustedViewReceipt view(const TrustedOverlayRouteReceipt& route, const std::optional<std::string>& parent = {}) const {
        return Internals::persistView(*store, generationID, route, parent);
    }
    // Writes past the store with mode 0400, the mode the store gives its own view files, so that a
    // refusal comes from the content and not from the permissions.
    static void replaceFile(const fs::path& path, const std::string& content) {
        test_support::writeFile(path, content, 0400);
    }
    // An overlay and its route written by hand: the log as given and a
    // checkpoint with the given count and final event, digesting `digested`
    // (the log itself when empty), sealed under its own hash unless another
    // is given. Returns the route hash.
    std::string craftRoute(const std::string& log, std::int64_t operationCount,
                           const std::optional<std::string>& finalEventHash,
                           const std::optional<std::string>& digested = {},
                           const std::optional<std::string>& checkpointHash = {}) const {
        internal::OverlayCheckpointIdentity identity;
        // A new ID for each call, so crafted overlays never share a directory.
        identity.overlayID = platform::files::randomLowercaseUuid();
        identity.baseGenerationID = generationID;
        identity.epoch = operationCount;
        identity.operationCount = operationCount;
        identity.finalEventHash = finalEventHash;
        identity.operationsDigest = hashOf(digested.value_or(log));
        // With a given hash the checkpoint carries that one in place of its own.
        const auto checkpoint = checkpointHash ? identity.sealedAs(*checkpointHash) : identity.sealed();
        const fs::path directory = overlays() / identity.overlayID;
        makeDirectory(directory);
        replaceFile(directory / "events.jsonl", log);
        replaceFile(directory / "checkpoint.json", TrustedCanonical::encode(checkpoint));
        replaceFile(directory / "SEALED", "SEALED");
        internal::OverlayRouteIdentity route;
        route.checkoutID = kCheckout;
        route.overlay = checkpoint;
        // The route is sealed over whatever checkpoint came out, even one under a wrong hash. Its
        // own hash therefore fits, and a reader gets as far as the overlay before it refuses.
        const auto receipt = route.sealed();
        replaceFile(routeFile(receipt.routeHash), TrustedCanonical::encode(receipt));
        return receipt.routeHash;
    }

    // Declared before the store and so destroyed after it: the directory outlives the object that
    // works in it.
    TempTree tree;
    std::optional<Store> store;
    std::string generationID;
};

}  // namespace orvel::trusted_core::protected_view_store_overlays_tests
