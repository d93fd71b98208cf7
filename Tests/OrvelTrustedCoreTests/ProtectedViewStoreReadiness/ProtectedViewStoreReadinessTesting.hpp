#pragma once

// What the tests of a protected view store's readiness share: a store in a
// folder of its own that counts the content chunks it verifies, its sample
// generation, the overlay events its views are made of, and the fixture's
// temporary tree.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

namespace orvel::trusted_core::protected_view_store_readiness_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::makeDirectory;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;

inline const std::string kCheckout = "checkout-1";
inline const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID(kCheckout);

// The root, "docs" and the file "docs/a.txt" holding `content`.
inline TrustedGenerationInput generationInput(const std::string& commit, const std::string& content = "hello") {
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf(commit);
    input.entries = {Entry::directory(kRoot, std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), kRoot, "docs", meta(3)),
                     Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf(content), meta(4, 0644))};
    return input;
}

inline const std::string& rootVersion() {
    static const std::string version = TrustedAuthorityIdentity::itemVersion(
               kRoot, std::nullopt, std::nullopt, "", "", TrustedNodeKind::directory, std::nullopt, meta(2));
    return version;
}

// One event that creates the directory `label` below the root (the node
// of that label, when the generation has one already).
inline TrustedOverlayEvent createDirectoryEvent(const std::string& label = "made") {
    const auto metadata = meta(100);
    internal::OverlayEventIdentity identity;
    identity.sequence = 1;
    identity.requestID = "request-1";
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::createDirectory;
    identity.operation.logicalID = idOf(label);
    identity.operation.parentLogicalID = kRoot;
    identity.operation.name = label;
    identity.operation.metadata = metadata;
    identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        idOf(label), kRoot, rootVersion(), label, label, TrustedNodeKind::directory, std::nullopt, metadata);
    return identity.sealed();
}

// A store in its own directory below the tree, counting the content chunks
// its content authority verifies.
struct ReadinessStore {
    ReadinessStore(const TempTree& tree, const std::string& name,
                   const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::canonicalVector())
        : root(tree / name), limits(limits) {
        makeDirectory(root);
        store.emplace(configuration());
    }

    // The configuration of the store, for another store object on its root.
    Store::Configuration configuration() const {
        Store::Configuration configuration;
        configuration.root = root;
        configuration.checkoutID = kCheckout;
        configuration.limits = limits;
        configuration.now = [] { return Store::canonicalVectorMilliseconds; };
        configuration.contentBufferObserver = [counter = verifiedChunks](const std::string& label, std::int64_t) {
            if (label == "verified-chunk") ++*counter;
        };
        return configuration;
    }

    std::string generation(const std::string& commit, const std::string& content = "hello") const {
        return store->prepareGeneration(generationInput(commit, content)).generationID;
    }
    TrustedViewReceipt view(const std::string& generationID, const std::vector<TrustedOverlayEvent>& events = {},
                            const std::optional<std::string>& parent = {}) const {
        const auto route = Internals::buildOverlayRoute(*store, generationID, events);
        return Internals::persistView(*store, generationID, route, parent);
    }
    TrustedGenerationManifest manifestOf(const std::string& generationID) const {
        return TrustedCanonical::decode<TrustedGenerationManifest>(
            test_support::readFile(root / "generations" / generationID / "manifest.json"));
    }
    // Seals `manifest` by hand, as the store writes a generation, with its
    // inventory digest recomputed; its ID.
    std::string sealByHand(TrustedGenerationManifest manifest) const {
        manifest.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(manifest.nodes);
        return protected_view_store_test_support::sealGenerationByHand(root, kCheckout, manifest);
    }
    // A copy of a generation under another commit, its file node changed.
    std::string variantOf(const std::string& generationID, const std::string& commit,
                          const std::function<void(TrustedStoredGenerationNode&)>& change) const {
        auto manifest = manifestOf(generationID);
        manifest.semanticCommitID = hashOf(commit);
        for (auto& node : manifest.nodes) {
            if (node.kind == TrustedNodeKind::file) change(node);
        }
        return sealByHand(std::move(manifest));
    }
    // A view file written by hand: the route of `view` under another parent.
    void viewSibling(const TrustedViewReceipt& view, const std::string& parent) const {
        internal::ViewIdentity identity = internal::ViewIdentity::of(view);
        identity.parentViewHash = parent;
        const auto receipt = identity.sealed();
        test_support::writeFile(root / "views" / (receipt.viewHash + ".json"), TrustedCanonical::encode(receipt), 0400);
    }
    void removeAllChunks() const {
        std::vector<fs::path> chunks;
        for (auto it = fs::recursive_directory_iterator(root / "content-chunks-v2");
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file()) chunks.push_back(it->path());
        }
        for (const auto& chunk : chunks) ::unlink(chunk.c_str());
    }
    std::string readiness() const {
        *verifiedChunks = 0;
        return outcomeOf([&] { store->validateChunkedContentActivationReadiness(); });
    }

    // The readiness of a store object that never met the store before.
    std::string freshReadiness() const {
        return outcomeOf([&] {
            const Store fresh(configuration());
            fresh.validateChunkedContentActivationReadiness();
        });
    }

    fs::path root;
    TrustedViewStoreLimits limits;
    std::shared_ptr<int> verifiedChunks = std::make_shared<int>(0);
    std::optional<Store> store;
};

class ProtectedViewStoreReadinessTest : public ::testing::Test {
protected:
    TempTree tree;
};

// `labels` as one chained overlay of directory creations below the root,
// inodes from 100: the events a view re-logs from the view it came from
// before its own.
inline std::vector<TrustedOverlayEvent> chainedDirectories(const std::vector<std::string>& labels) {
    std::vector<TrustedOverlayEvent> events;
    for (std::size_t index = 0; index < labels.size(); ++index) {
        const auto metadata = meta(100 + index);
        const std::string& label = labels[index];
        internal::OverlayEventIdentity identity;
        identity.sequence = static_cast<std::int64_t>(index) + 1;
        identity.requestID = "request-" + label;
        identity.requestHash = hashOf(identity.requestID);
        identity.operation.kind = TrustedMutationKind::createDirectory;
        identity.operation.logicalID = idOf(label);
        identity.operation.parentLogicalID = kRoot;
        identity.operation.name = label;
        identity.operation.metadata = metadata;
        identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
            idOf(label), kRoot, rootVersion(), label, label, TrustedNodeKind::directory, std::nullopt, metadata);
        if (!events.empty()) {
            identity.previousEventHash = events.back().eventHash;
        }
        events.push_back(identity.sealed());
    }
    return events;
}

}  // namespace orvel::trusted_core::protected_view_store_readiness_tests
