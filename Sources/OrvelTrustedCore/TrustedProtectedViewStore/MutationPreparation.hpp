#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationConversion.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The steps that turn a mutation request into its stored form against a
// node map: its normalisation, its replay, the metadata of the node it
// creates or changes, and the stored mutation itself.
// Its members are defined in MutationAdmission.cpp (replay and metadata) and
// MutationConversion.cpp (normalisation and the stored form).
class TrustedProtectedViewStore::MutationPreparation {
public:
    explicit MutationPreparation(const TrustedProtectedViewStore& store) : store_(store) {}

    // The earlier admission's receipt (`replayed` set) when the request ID
    // has a committed mutation transaction of this request hash; nothing when
    // the request is new or its aborted transaction was reclaimed.
    // requestReplayMismatch when the ID belongs to another request.
    std::optional<TrustedMutationAdmissionReceipt> replayedMutation(const std::string& requestID,
                                                                    const std::string& requestHash) const;
    // The metadata of a node being created: the supplied one, or (unless
    // `requireExplicit`) a fresh inode at or above 2^52, the kind's default
    // mode and the clock's time; bounded and with an inode no node has.
    TrustedNodeMetadata mutationCreationMetadata(const std::optional<TrustedNodeMetadata>& supplied,
                                                 TrustedNodeKind kind, const NodeMap& nodes,
                                                 bool requireExplicit) const;
    // The metadata of a node after a content change or a move: the supplied
    // one, or (unless `requireExplicit`) the node's own with its modification
    // time moved forward to the clock; inode, mode and creation time kept.
    TrustedNodeMetadata mutationUpdateMetadata(const std::optional<TrustedNodeMetadata>& supplied,
                                               const TrustedStoredGenerationNode& existing,
                                               bool requireExplicit) const;
    // The fewest events an overlay holds before the next mutation folds its
    // view into a generation and starts an empty overlay on it.
    std::int64_t overlayFoldThreshold() const;

    // Checks every field of a request and builds its identity; invalidInput
    // or limitExceeded with the field's reason at the first fault.
    NormalizedMutation normalizeMutationRequest(const TrustedMutationRequest& request) const;
    // The stored form of a normalised mutation against `nodes`: its kind's
    // structural and precondition checks, the node's metadata, the content
    // of a created or modified file stored as chunked content, and the item
    // version the node will have once the mutation is applied.
    TrustedPersistedMutation persistedMutation(const NormalizedMutation& mutation, const NodeMap& nodes,
                                               const std::string& requestHash,
                                               bool requireExplicitMetadata) const;
    // The authority item version node `logicalID` has once placed below
    // `parentID` as `name` with this kind, content and metadata: the value
    // re-versioning gives it when the mutation is applied.
    // invalidInput("missing authority parent") unless the parent is a
    // directory of `nodes`.
    std::string placedItemVersion(const std::string& logicalID, const std::string& parentID, const std::string& name,
                                  TrustedNodeKind kind, const std::optional<std::string>& contentDigest,
                                  const TrustedNodeMetadata& metadata, const NodeMap& nodes) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
