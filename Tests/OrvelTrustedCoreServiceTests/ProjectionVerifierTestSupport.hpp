#pragma once

// Views of a real protected view store for the projection verifiers' suite
// and benchmark: a store in a temporary directory whose durable steps sync
// nothing, and views of wide trees of a chosen node count, written through
// the store's own routines. Free of the test framework, so that the
// benchmark builds its views the same way.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

namespace orvel::trusted_core_service::projection_verifier_test_support {

using trusted_core::TrustedGenerationEntryInput;
using trusted_core::TrustedGenerationInput;
using trusted_core::TrustedProtectedViewStore;
using trusted_core::TrustedViewReceipt;

inline const std::string kVerifierCheckout = "checkout-1";

inline std::string verifierNodeID(const std::string& label) {
    return trusted_core::TrustedCanonical::hash(std::string_view("verifier-node:" + label));
}

// The configuration of a store at `root` (created 0700 when missing) with
// the canonical-vector limits but `maximumNodes` nodes a view, a constant
// clock and a barrier that syncs nothing.
inline TrustedProtectedViewStore::Configuration verifierStoreConfiguration(const std::filesystem::path& root,
                                                                          std::int64_t maximumNodes) {
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0700);
    TrustedProtectedViewStore::Configuration configuration;
    configuration.root = root;
    configuration.checkoutID = kVerifierCheckout;
    configuration.limits = trusted_core::TrustedViewStoreLimits::canonicalVector();
    configuration.limits.maximumGenerationEntries = maximumNodes;
    configuration.now = [] { return TrustedProtectedViewStore::canonicalVectorMilliseconds; };
    configuration.durabilityBarrier = trusted_core::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
    return configuration;
}

// What a wide tree is made of.
struct WideTreeShape {
    std::int64_t nodes = 1;                // the root included
    std::int64_t filesPerDirectory = 1000;  // the directories below the root hold this many files each
    bool distinctContent = false;           // each file its own content, or all the same text
    std::string label = "wide";             // makes the generation
};

// The root (inode 2), then directories "dir<i>" below it, each followed by up
// to `filesPerDirectory` files "file<j>.txt"; inodes count up from 3 in that
// order, so the highest inode is `nodes` + 1. Exactly `shape.nodes` nodes.
inline TrustedGenerationInput wideTreeInput(const std::string& rootID, const WideTreeShape& shape) {
    using Entry = TrustedGenerationEntryInput;
    const auto metadata = [](std::uint64_t inode, bool directory) {
        return trusted_core::TrustedNodeMetadata{inode, directory ? 0755u : 0644u, 1000, 2000};
    };
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = trusted_core::TrustedCanonical::hash(std::string_view(shape.label));
    input.entries.reserve(static_cast<std::size_t>(shape.nodes));
    std::uint64_t inode = 2;
    input.entries.push_back(Entry::directory(rootID, std::nullopt, "", metadata(inode++, true)));
    std::string directoryID;
    std::int64_t inDirectory = shape.filesPerDirectory;
    std::int64_t directories = 0;
    std::int64_t files = 0;
    while (static_cast<std::int64_t>(input.entries.size()) < shape.nodes) {
        if (inDirectory == shape.filesPerDirectory) {
            const std::string name = "dir" + std::to_string(directories++);
            directoryID = verifierNodeID(shape.label + "/" + name);
            input.entries.push_back(Entry::directory(directoryID, rootID, name, metadata(inode++, true)));
            inDirectory = 0;
            continue;
        }
        const std::string name = "file" + std::to_string(files++) + ".txt";
        const std::string content = shape.distinctContent ? "content of " + name : "content";
        input.entries.push_back(Entry::file(verifierNodeID(shape.label + "/" + name), directoryID, name,
                                            trusted_core::Bytes(content.begin(), content.end()),
                                            metadata(inode++, false)));
        ++inDirectory;
    }
    return input;
}

// A sealed generation of `input` with an overlay without events, and its
// view; nothing is published.
inline TrustedViewReceipt persistedViewOf(const TrustedProtectedViewStore& store, const TrustedGenerationInput& input) {
    using Internals = trusted_core::TrustedProtectedViewStoreInternals;
    const std::string generationID = store.prepareGeneration(input).generationID;
    const auto route = Internals::buildOverlayRoute(store, generationID, {});
    return Internals::persistView(store, generationID, route);
}

inline TrustedUnifiedPublishedView publishedViewOf(const TrustedViewReceipt& view) {
    return {view.viewHash, view.generationID, view.overlayRouteHash};
}

}  // namespace orvel::trusted_core_service::projection_verifier_test_support
