#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeKind.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"

namespace orvel::trusted_core {

// The production parity evidence of a published view: the artifact, a
// description of the view's materialised tree in which every entry is named by
// a semantic identity derived from its chain of names and kinds, and the
// binding, which ties the artifact's SHA-256 to the view, its generation and
// route, and the identity of the projection's root.
//
// Unlike the store's other records these write an absent optional value as
// the key with a JSON null, never leaving the key out. Decoders check the
// keys, JSON types and enumeration raw values only (platform::json::JsonError
// otherwise); a constant key must be present with its JSON type, and a reader
// that re-encodes refuses any other constant value by the byte difference.
// The store only ever encodes them.

struct TrustedProductionSemanticHistory {
    static constexpr const char* currentMaterializedKind = "current-materialized-combined-state";

    std::string kind;
    bool predecessorIncluded = false;

    Json toJson() const;
    static TrustedProductionSemanticHistory fromJson(const JsonView& view);
    friend bool operator==(const TrustedProductionSemanticHistory&, const TrustedProductionSemanticHistory&) = default;

    // The one history a receipt describes: the current state alone.
    static TrustedProductionSemanticHistory currentMaterialized() { return {currentMaterializedKind, false}; }
};

// One entry of the artifact's tree.
struct TrustedProductionParityNode {
    std::string semanticNodeID;                        // "root" for the root entry
    std::optional<std::string> parentSemanticNodeID;   // "root" for a top-level entry; null only for the root entry
    std::string name;                                  // empty for the root entry
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::int64_t size = 0;
    std::optional<std::string> contentDigest;
    std::optional<TrustedNodeMetadata> metadata;       // null for the root entry

    Json toJson() const;
    static TrustedProductionParityNode fromJson(const JsonView& view);
    friend bool operator==(const TrustedProductionParityNode&, const TrustedProductionParityNode&) = default;

    // {"root", null, "", directory, 0, null, null}.
    static TrustedProductionParityNode rootEntry();
};

// The artifact. Only `nodes` is stored; the version, schema and semantic
// history are constants its encoder writes.
struct TrustedProductionParityReceipt {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr const char* schema = "quillbank-trusted-production-materialized-state-v1";

    std::vector<TrustedProductionParityNode> nodes;  // ascending by semantic node ID

    Json toJson() const;
    static TrustedProductionParityReceipt fromJson(const JsonView& view);
    friend bool operator==(const TrustedProductionParityReceipt&, const TrustedProductionParityReceipt&) = default;
};

// The binding. Fifteen stored fields; the version, schema, implementation and
// root identity kind are constants its encoder writes.
struct TrustedProductionParityBinding {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr const char* schema = "quillbank-trusted-production-parity-binding-v1";
    static constexpr const char* implementation = "native-trusted-protected-view-store";
    static constexpr const char* rootIdentityKind = "canonical-authority-root";

    std::string artifactSHA256;  // written "artifactSha256"
    std::string checkoutID;
    std::string generationID;
    std::string generationInventoryDigest;
    std::string generationManifestDigest;
    std::string viewHash;
    std::optional<std::string> parentViewHash;
    std::string routeHash;
    std::string overlayCheckpointHash;
    // The route's overlay checkpoint receipt, written whole.
    TrustedOverlayCheckpointReceipt overlay;
    std::int64_t sourceEpoch = 0;
    std::string sourceSemanticCommitID;
    std::string actualRootLogicalID;
    std::string actualRootItemVersion;
    std::string actualRootIdentityCommitment;

    Json toJson() const;
    static TrustedProductionParityBinding fromJson(const JsonView& view);
    friend bool operator==(const TrustedProductionParityBinding&, const TrustedProductionParityBinding&) = default;
};

// What the binding takes from the published view's receipts: the view, its
// generation and its route. Values in memory, never coded.
struct TrustedProductionParitySource {
    // The view receipt.
    std::string checkoutID;
    std::string generationID;
    std::string viewHash;
    std::optional<std::string> parentViewHash;
    std::string overlayRouteHash;
    std::string overlayCheckpointHash;
    // The generation receipt.
    std::string generationInventoryDigest;
    std::string generationManifestDigest;
    std::int64_t sourceEpoch = 0;
    std::string semanticCommitID;
    // The route receipt's overlay checkpoint receipt.
    TrustedOverlayCheckpointReceipt overlay;

    friend bool operator==(const TrustedProductionParitySource&, const TrustedProductionParitySource&) = default;
};

// The canonical JSON bytes of the receipt and of the binding.
struct TrustedProductionParityEvidence {
    std::string artifact;
    std::string binding;

    friend bool operator==(const TrustedProductionParityEvidence&, const TrustedProductionParityEvidence&) = default;
};

// The derivations over the materialised nodes of a view, keyed by logical ID.
// Pure functions without state, safe on any thread; each call keeps its own
// memo. Their refusals are TrustedViewStoreError::corruptStore with the
// reasons named below.
struct TrustedProductionParity {
    TrustedProductionParity() = delete;

    static constexpr const char* rootSemanticNodeID = "root";

    // The actual root: the one node without a parent, with an empty name and
    // of kind directory; anything but exactly one such node is
    // corruptStore("parity projection root").
    static const TrustedStoredGenerationNode& actualRoot(
        const std::map<std::string, TrustedStoredGenerationNode>& nodes);

    // The semantic identity of every node other than the root, by logical ID.
    // A node's identity is the digest of its parent's identity ("root" below
    // the root), its name and its kind, so it rests only on the chain of
    // names and kinds from the root down. A node other than the root without
    // a parent is corruptStore("parity projection parent"); a parent chain
    // that comes back to itself, "parity topology cycle"; one that reaches a
    // node without a parent or a parent that is not among the nodes, "parity
    // topology parent". The nodes are taken in logical ID order.
    static std::map<std::string, std::string> semanticNodeIDs(
        const std::map<std::string, TrustedStoredGenerationNode>& nodes, std::string_view rootLogicalID);

    // One entry per node other than the root, plus the root entry, in
    // ascending order of semantic node ID (the root entry last).
    static TrustedProductionParityReceipt receipt(const std::map<std::string, TrustedStoredGenerationNode>& nodes,
                                                  std::string_view rootLogicalID);

    // The digest of the root identity {1, logical ID, item version}.
    static std::string actualRootIdentityCommitment(const std::string& rootLogicalID,
                                                    const std::string& rootItemVersion);

    // The artifact of the nodes under their actual root, and the binding of
    // its SHA-256 to the source and that root.
    static TrustedProductionParityEvidence evidence(const std::map<std::string, TrustedStoredGenerationNode>& nodes,
                                                    const TrustedProductionParitySource& source);
};

}  // namespace orvel::trusted_core
