#pragma once

// Seeding of protected view stores for the benchmarks: a real store on disk,
// written by the store's own routines under a barrier that syncs nothing,
// holding a base generation and a history of committed writes.
//
//   seedProtectedViewStore(root, writes, files)
//     one generation of `files` files in directories of 20 below the root,
//     then `writes` writes, each a sealed overlay on that generation with
//     its route and its view, the route chained to the previous route and
//     the view to the previous view. Write i changes the content of one
//     file (stored in the content store) and, for odd i, also creates a
//     directory: one or two events. The newest view is then published.
//
// Everything reaches the store through TrustedProtectedViewStoreInternals,
// the door the tests use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

namespace orvel::trusted_core::bench_seeding {

using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;

inline const std::string& seededCheckoutID() {
    static const std::string id = "bench-checkout";
    return id;
}

inline std::string seededID(const std::string& label) {
    return TrustedCanonical::hash(std::string_view("bench-node:" + label));
}

inline Bytes bytesOfText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Production limits, a constant clock and a barrier that syncs nothing, so
// that seeding and opening measure the store's work, not the device's.
inline Store::Configuration seededStoreConfiguration(const std::filesystem::path& root) {
    Store::Configuration configuration;
    configuration.root = root;
    configuration.checkoutID = seededCheckoutID();
    configuration.limits = TrustedViewStoreLimits{};
    configuration.now = [] { return Store::canonicalVectorMilliseconds; };
    configuration.durabilityBarrier = TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
    return configuration;
}

struct SeededStore {
    std::filesystem::path root;
    std::string generationID;
    std::int64_t nodeCount = 0;
    // Every view in the order written; the last one is the newest.
    std::vector<std::string> viewHashes;
    double seedingSeconds = 0;
};

namespace detail {

inline TrustedNodeMetadata metadataOf(std::uint64_t inode, bool directory) {
    return {inode, directory ? 0755u : 0644u, 1000, 2000};
}

inline std::string pathUnder(const TrustedNodeMapApplication::NodeMap& nodes, const std::string& parent,
                             const std::string& name) {
    const std::string parentPath = TrustedNodeMapApplication::authorityPath(
        parent, nodes, TrustedAuthorityIdentity::rootLogicalID(seededCheckoutID()));
    return parentPath.empty() ? name : parentPath + "/" + name;
}

inline TrustedOverlayEvent sealedEvent(std::int64_t sequence, const std::optional<std::string>& previous,
                                       const std::string& requestID, TrustedPersistedMutation operation) {
    internal::OverlayEventIdentity identity;
    identity.sequence = sequence;
    identity.requestID = requestID;
    identity.requestHash = TrustedCanonical::hash(std::string_view(requestID));
    identity.operation = std::move(operation);
    identity.previousEventHash = previous;
    return identity.sealed();
}

// The content of file `file` replaced by `content`, stored first, recorded
// as the mutation builder records it against `nodes`.
inline TrustedPersistedMutation modification(const Store& store, const TrustedNodeMapApplication::NodeMap& nodes,
                                             const std::string& file, const std::string& content,
                                             std::int64_t later) {
    const TrustedStoredGenerationNode& existing = nodes.at(file);
    const TrustedContentReference reference =
        store.governedContentAuthorityHandle()->storeBytes(ByteView(bytesOfText(content)));
    TrustedPersistedMutation record;
    record.kind = TrustedMutationKind::modifyFile;
    record.logicalID = file;
    record.contentDigest = reference.contentDigest;
    record.contentReference = reference;
    record.size = reference.logicalLength;
    record.metadata = existing.metadata;
    record.metadata->modifiedMilliseconds += later;
    const std::string& parent = *existing.parentLogicalID;
    record.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        file, parent, nodes.at(parent).itemVersion, pathUnder(nodes, parent, existing.name), existing.name,
        TrustedNodeKind::file, reference.contentDigest, *record.metadata);
    record.preconditions = {TrustedItemPrecondition{file, existing.itemVersion}};
    return record;
}

inline TrustedPersistedMutation directoryCreation(const TrustedNodeMapApplication::NodeMap& nodes,
                                                  const std::string& parent, const std::string& name,
                                                  std::uint64_t inode) {
    TrustedPersistedMutation record;
    record.kind = TrustedMutationKind::createDirectory;
    record.logicalID = seededID("created:" + name);
    record.parentLogicalID = parent;
    record.name = name;
    record.metadata = metadataOf(inode, true);
    record.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        record.logicalID, parent, nodes.at(parent).itemVersion, pathUnder(nodes, parent, name), name,
        TrustedNodeKind::directory, std::nullopt, *record.metadata);
    record.preconditions = {TrustedItemPrecondition{record.logicalID, std::nullopt},
                            TrustedItemPrecondition{parent, nodes.at(parent).itemVersion}};
    return record;
}

}  // namespace detail

// The file logical IDs of the seeded generation, "f<index>".
inline std::string seededFileID(std::int64_t index) { return seededID("f" + std::to_string(index)); }

// Seeds an empty existing directory `root` (mode 0700, its own real path).
inline SeededStore seedProtectedViewStore(const std::filesystem::path& root, std::int64_t writes,
                                          std::int64_t files) {
    constexpr std::int64_t kFilesPerDirectory = 20;
    const auto start = std::chrono::steady_clock::now();
    const Store store(seededStoreConfiguration(root));
    const std::string rootID = store.authoritativeRootLogicalID();

    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = seededID("commit");
    std::uint64_t inode = 2;
    input.entries.push_back(
        TrustedGenerationEntryInput::directory(rootID, std::nullopt, "", detail::metadataOf(inode++, true)));
    for (std::int64_t file = 0; file < files; ++file) {
        const std::string directory = seededID("d" + std::to_string(file / kFilesPerDirectory));
        if (file % kFilesPerDirectory == 0) {
            input.entries.push_back(TrustedGenerationEntryInput::directory(
                directory, rootID, "dir" + std::to_string(file / kFilesPerDirectory),
                detail::metadataOf(inode++, true)));
        }
        input.entries.push_back(TrustedGenerationEntryInput::file(
            seededFileID(file), directory, "file" + std::to_string(file) + ".txt",
            bytesOfText("content of file " + std::to_string(file)), detail::metadataOf(inode++, false)));
    }

    SeededStore seeded;
    seeded.root = root;
    seeded.generationID = store.prepareGeneration(input).generationID;
    const TrustedNodeMapApplication::NodeMap base = Internals::materialize(store, seeded.generationID, {}, false);
    seeded.nodeCount = static_cast<std::int64_t>(base.size());

    std::optional<std::string> parentRoute;
    std::optional<std::string> parentView;
    seeded.viewHashes.reserve(static_cast<std::size_t>(writes));
    for (std::int64_t write = 0; write < writes; ++write) {
        const std::string request = "write-" + std::to_string(write);
        std::vector<TrustedOverlayEvent> events;
        events.push_back(detail::sealedEvent(
            1, std::nullopt, request,
            detail::modification(store, base, seededFileID(write % files), request + " content", write + 1)));
        if (write % 2 == 1) {
            events.push_back(detail::sealedEvent(
                2, events.back().eventHash, request,
                detail::directoryCreation(base, rootID, "made" + std::to_string(write),
                                          static_cast<std::uint64_t>(1000000 + write))));
        }
        const TrustedOverlayRouteReceipt route =
            Internals::buildOverlayRoute(store, seeded.generationID, events, parentRoute);
        const TrustedViewReceipt view = Internals::persistView(store, seeded.generationID, route, parentView);
        parentRoute = route.routeHash;
        parentView = view.viewHash;
        seeded.viewHashes.push_back(view.viewHash);
    }
    // The newest view is the published one, as the last commit leaves it.
    if (parentView) {
        Internals::replacePublishedPointer(store, std::nullopt, *parentView);
    }
    seeded.seedingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seeded;
}

}  // namespace orvel::trusted_core::bench_seeding
