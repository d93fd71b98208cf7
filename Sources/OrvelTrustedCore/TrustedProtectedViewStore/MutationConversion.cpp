/*
 * Checks a requested change to the view's tree and turns it into the record that `apply` later
 * carries out. The normaliser looks at the request alone, while the conversion takes its result
 * together with a node map and goes through one branch per mutation kind. In a branch, structure
 * comes first, then pinned versions, then metadata, and content is stored after these have passed.
 * The create, modify and rename branches meet in `placedItemVersion`, which reads the parent's
 * version and path from that same map. The node map itself is read here and not changed.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationConversion.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationPreparation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// A mutation request becomes an overlay event in two steps: the normaliser
// checks the request's syntax and builds the identity its request hash is
// taken over; the conversion checks it against the view's node map, stores
// the content of a file and fixes the metadata and the item version the node
// will have. `apply` re-derives that item version when the event is applied,
// so the conversion computes it exactly as `apply` does, whether the metadata
// was supplied or derived.

namespace {

using store_files::kRequestIDCharacters;


// A check of shape alone: whether a node with this ID exists is settled later by the conversion,
// against the node map. The reason names the refused field.
void requireHashShaped(const std::string& text, const char* reason) {
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(text)) {
        throw TrustedViewStoreError::invalidInput(reason);
    }
}

// An absent value passes, because which fields must be present depends on the mutation kind and is
// decided in `persistedMutation`. For a precondition, an absent version has a meaning of its own:
// the node must not exist.
void requireHashShaped(const std::optional<std::string>& text, const char* reason) {
    if (text) {
        requireHashShaped(*text, reason);
    }
}

// Whether a precondition requires `logicalID` at exactly `version`.
bool pins(const std::vector<TrustedItemPrecondition>& preconditions, const std::string& logicalID,
          const std::string& version) {
    // An empty expected version equals no string, so a precondition of absence does not count as a
    // pin.
    return std::any_of(preconditions.begin(), preconditions.end(), [&](const TrustedItemPrecondition& precondition) {
        return precondition.logicalID == logicalID && precondition.expectedVersion == version;
    });
}

// Whether a precondition demands that no node has this ID, which is how a missing expected version
// is read.
bool requiresAbsence(const std::vector<TrustedItemPrecondition>& preconditions, const std::string& logicalID) {
    return std::any_of(preconditions.begin(), preconditions.end(), [&](const TrustedItemPrecondition& precondition) {
        return precondition.logicalID == logicalID && !precondition.expectedVersion.has_value();
    });
}

// Gives null both for an absent ID and for one the map does not hold, so a single null check
// covers the two. The pointer leads into the map and is good while that entry stays.
const TrustedStoredGenerationNode* nodeOf(const TrustedNodeMapApplication::NodeMap& nodes,
                                          const std::optional<std::string>& logicalID) {
    if (!logicalID) {
        return nullptr;
    }
    const auto found = nodes.find(*logicalID);
    return found == nodes.end() ? nullptr : &found->second;
}

// Takes null as well, so a result of `nodeOf` can be passed straight in. A true answer therefore
// also proves that the ID was given and that the pointer may be dereferenced.
bool isDirectory(const TrustedStoredGenerationNode* node) {
    return node != nullptr && node->kind == TrustedNodeKind::directory;
}

// The condition is evaluated before the call, so conditions that dereference a node put the null
// check earlier in the same `&&` chain or in a preceding `require`.
void require(bool condition, const char* reason) {
    if (!condition) {
        throw TrustedViewStoreError::invalidInput(reason);
    }
}

}  // namespace

// --- Normalisation ---------------------------------------------------------------------------

TrustedProtectedViewStore::NormalizedMutation TrustedProtectedViewStore::MutationPreparation::normalizeMutationRequest(
    const TrustedMutationRequest& request) const {
    TrustedStoreDisk::validateToken(request.requestID, "request id", kRequestIDCharacters);
    requireHashShaped(request.expectedViewHash, "expected view hash");
    requireHashShaped(request.expectedRouteHash, "expected route hash");
    requireHashShaped(request.logicalID, "logical id");
    requireHashShaped(request.parentLogicalID, "parent logical id");
    if (request.name) {
        TrustedStoreDisk::validateName(*request.name, false);
    }
    requireHashShaped(request.replacedLogicalID, "replaced logical id");
    // The limit is raised to at least 0 before the cast: a limit of -1 would otherwise become 2^64
    // - 1 and admit content of any size. With a limit of 10, 10 bytes pass and 11 are refused;
    // with 0, just empty content passes.
    if (request.bytes && static_cast<std::uint64_t>(request.bytes->size()) >
                             static_cast<std::uint64_t>(std::max<std::int64_t>(store_.limits_.maximumObjectBytes, 0))) {
        throw TrustedViewStoreError::limitExceeded("object bytes");
    }
    // The kind passed here makes no difference, since `validateNodeMetadata` applies the same
    // bounds to files and directories.
    if (request.metadata) {
        TrustedNodeMapApplication::validateNodeMetadata(*request.metadata, TrustedNodeKind::file);
    }
    // Clamped like the byte limit. The count is checked before the identity is built, so that the
    // sorting works on a list of bounded length.
    if (static_cast<std::uint64_t>(request.preconditions.size()) >
        static_cast<std::uint64_t>(std::max<std::int64_t>(store_.limits_.maximumGenerationEntries, 0))) {
        throw TrustedViewStoreError::limitExceeded("mutation preconditions");
    }

    NormalizedMutation normalized;
    // The identity sorts the preconditions stably by logical ID; the
    // normalised mutation keeps them in that same order.
    normalized.identity = internal::MutationRequestIdentity::of(request);
    // These checks run over the sorted list, so of several malformed preconditions the one with
    // the lowest logical ID is reported, whatever order the request had.
    for (const auto& precondition : normalized.identity.preconditions) {
        requireHashShaped(precondition.logicalID, "precondition logical id");
        requireHashShaped(precondition.expectedVersion, "precondition version");
    }
    normalized.kind = request.kind;
    normalized.logicalID = request.logicalID;
    normalized.parentLogicalID = request.parentLogicalID;
    normalized.name = request.name;
    normalized.replacedLogicalID = request.replacedLogicalID;
    normalized.bytes = request.bytes;
    normalized.preconditions = normalized.identity.preconditions;
    normalized.metadata = request.metadata;
    return normalized;
}

// --- Conversion --------------------------------------------------------------------------------

TrustedPersistedMutation TrustedProtectedViewStore::MutationPreparation::persistedMutation(
    const NormalizedMutation& mutation, const NodeMap& nodes, const std::string& requestHash,
    bool requireExplicitMetadata) const {
    // The request hash is fixed by the request and carried by the event,
    // not by its operation; the item version below covers the node alone.
    static_cast<void>(requestHash);
    // Every logical ID is hash-shaped once normalised, so with explicit
    // metadata required the mutation is bound to the authority tree and
    // must pin the parent it places the node under.
    const bool authorityBound = requireExplicitMetadata && TrustedSupportedNamespaceInventoryHasher::isHash(mutation.logicalID);
    const auto& preconditions = mutation.preconditions;
    // Null when the ID is free, which the create branch needs and the other branches refuse.
    const TrustedStoredGenerationNode* existing = nodeOf(nodes, mutation.logicalID);

    // The authority item version of the node once placed below `parentID`
    // as `name`: the value re-versioning gives it when the event is applied.
    const auto resultingItemVersion = [&](const std::string& parentID, const std::string& name, TrustedNodeKind kind,
                                          const std::optional<std::string>& contentDigest,
                                          const TrustedNodeMetadata& metadata) {
        return placedItemVersion(mutation.logicalID, parentID, name, kind, contentDigest, metadata, nodes);
    };

    TrustedPersistedMutation record;
    record.kind = mutation.kind;
    record.logicalID = mutation.logicalID;
    record.preconditions = preconditions;

    switch (mutation.kind) {
        case TrustedMutationKind::createDirectory:
        case TrustedMutationKind::createFile: {
            const bool file = mutation.kind == TrustedMutationKind::createFile;
            const char* reason = file ? "create file mutation" : "create directory mutation";
            const TrustedStoredGenerationNode* parent = nodeOf(nodes, mutation.parentLogicalID);
            // A file must bring bytes, even if there are none in them, and a directory must bring
            // no byte value at all: creating a file with empty content passes with size 0, while a
            // directory with an empty byte value is refused. `isDirectory(parent)` also shows that
            // the parent ID is set, which the dereferences below rely on.
            require(existing == nullptr && isDirectory(parent) && mutation.name.has_value() &&
                        mutation.bytes.has_value() == file,
                    reason);
            // The map already shows that the ID is free. The precondition is demanded too because
            // it travels in the record, where `validatePreconditions` can test it again against
            // the map the event is applied to.
            require(requiresAbsence(preconditions, mutation.logicalID), reason);
            if (authorityBound) {
                // The parent's version is an input to the new node's version, so a parent that has
                // changed since would give another result. The pin turns that into a failed
                // precondition.
                require(pins(preconditions, *mutation.parentLogicalID, parent->itemVersion), reason);
            }
            const TrustedNodeKind kind = file ? TrustedNodeKind::file : TrustedNodeKind::directory;
            // Settled before the content is stored, so that refused metadata leaves no stored
            // content behind.
            const TrustedNodeMetadata metadata =
                mutationCreationMetadata(mutation.metadata, kind, nodes, requireExplicitMetadata);
            if (file) {
                const TrustedContentReference reference =
                    store_.contentAuthority_->storeBytes(ByteView(*mutation.bytes));
                // Digest, reference and size are recorded side by side, and `applyCreate` refuses
                // the record unless they agree. The cast to a signed size cannot overflow, as the
                // normaliser held the byte count to a signed 64-bit limit.
                record.contentDigest = reference.contentDigest;
                record.contentReference = reference;
                record.size = static_cast<std::int64_t>(mutation.bytes->size());
            }
            record.parentLogicalID = mutation.parentLogicalID;
            record.name = mutation.name;
            // Reads the record's content digest, so it has to come after the content was stored.
            // For a directory the digest is still absent here.
            record.resultingItemVersion =
                resultingItemVersion(*mutation.parentLogicalID, *mutation.name, kind, record.contentDigest, metadata);
            record.metadata = metadata;
            return record;
        }
        case TrustedMutationKind::modifyFile: {
            const char* reason = "modify file mutation";
            // Parent and name must be left out, because a content change keeps the node where it
            // is; both are taken from the existing node below.
            require(existing != nullptr && existing->kind == TrustedNodeKind::file &&
                        !mutation.parentLogicalID.has_value() && !mutation.name.has_value() &&
                        mutation.bytes.has_value(),
                    reason);
            require(pins(preconditions, mutation.logicalID, existing->itemVersion), reason);
            const TrustedNodeMetadata metadata =
                mutationUpdateMetadata(mutation.metadata, *existing, requireExplicitMetadata);
            const TrustedContentReference reference = store_.contentAuthority_->storeBytes(ByteView(*mutation.bytes));
            // A file without a parent has no place to compute a version for; the check also guards
            // the dereference that follows.
            if (!existing->parentLogicalID) {
                throw TrustedViewStoreError::invalidInput("modify authority parent");
            }
            record.contentDigest = reference.contentDigest;
            record.contentReference = reference;
            record.size = static_cast<std::int64_t>(mutation.bytes->size());
            record.resultingItemVersion = resultingItemVersion(*existing->parentLogicalID, existing->name,
                                                               TrustedNodeKind::file, record.contentDigest, metadata);
            record.metadata = metadata;
            return record;
        }
        case TrustedMutationKind::rename: {
            const char* reason = "rename mutation";
            const TrustedStoredGenerationNode* parent = nodeOf(nodes, mutation.parentLogicalID);
            // The root cannot be moved. Parent and name are both required even if one of them
            // stays as it is, so a rename within a directory repeats the current parent.
            require(existing != nullptr && mutation.logicalID != store_.authoritativeRootLogicalID_ &&
                        isDirectory(parent) && mutation.name.has_value() && !mutation.bytes.has_value(),
                    reason);
            require(pins(preconditions, mutation.logicalID, existing->itemVersion), reason);
            if (authorityBound) {
                require(pins(preconditions, *mutation.parentLogicalID, parent->itemVersion), reason);
            }
            // Without a replaced ID, a name that is already taken is not looked for here;
            // `applyRename` refuses it through the index, as it does a directory moved below
            // itself.
            if (mutation.replacedLogicalID) {
                const char* replacement = "rename replacement mutation";
                const TrustedStoredGenerationNode* replaced = nodeOf(nodes, mutation.replacedLogicalID);
                // The replaced node must sit exactly at the destination and be of the same kind.
                // Moving a file to parent P as "b" can replace the file "b" in P, but not a
                // directory "b" or a file "c".
                require(replaced != nullptr && *mutation.replacedLogicalID != mutation.logicalID &&
                            replaced->parentLogicalID == mutation.parentLogicalID &&
                            replaced->name == *mutation.name && replaced->kind == existing->kind,
                        replacement);
                // Scans the whole map once. The replaced ID has a value here, so a node without a
                // parent cannot match it.
                const bool hasChildren = std::any_of(nodes.begin(), nodes.end(), [&](const auto& entry) {
                    return entry.second.parentLogicalID == mutation.replacedLogicalID;
                });
                require(!hasChildren, replacement);
                require(pins(preconditions, *mutation.replacedLogicalID, replaced->itemVersion), replacement);
            }
            const TrustedNodeMetadata metadata =
                mutationUpdateMetadata(mutation.metadata, *existing, requireExplicitMetadata);
            record.parentLogicalID = mutation.parentLogicalID;
            record.name = mutation.name;
            record.replacedLogicalID = mutation.replacedLogicalID;
            // The content digest comes from the existing node, since a rename leaves content
            // alone; the record itself carries no digest, reference or size for this kind.
            record.resultingItemVersion = resultingItemVersion(*mutation.parentLogicalID, *mutation.name,
                                                               existing->kind, existing->contentDigest, metadata);
            record.metadata = metadata;
            return record;
        }
        case TrustedMutationKind::delete_: {
            const char* reason = "delete mutation";
            require(existing != nullptr && mutation.logicalID != store_.authoritativeRootLogicalID_ &&
                        !mutation.parentLogicalID.has_value() && !mutation.name.has_value() &&
                        !mutation.bytes.has_value(),
                    reason);
            require(pins(preconditions, mutation.logicalID, existing->itemVersion), reason);
            if (mutation.metadata) {
                throw TrustedViewStoreError::invalidInput("delete metadata");
            }
            if (existing->kind == TrustedNodeKind::directory) {
                std::set<std::string> subtree{mutation.logicalID};
                for (auto& descendant : TrustedNodeMapApplication::descendantIDs(mutation.logicalID, nodes)) {
                    subtree.insert(std::move(descendant));
                }
                std::set<std::string> named;
                for (const auto& precondition : preconditions) {
                    named.insert(precondition.logicalID);
                }
                // The named IDs must equal the subtree, target included, with nothing missing and
                // nothing extra. For a directory D holding file F and directory E, which holds G,
                // the set must be D, E, F and G. Versions are compared here for the target alone;
                // those of the descendants are left to `validatePreconditions`.
                if (named != subtree) {
                    throw TrustedViewStoreError::invalidInput("recursive delete preconditions");
                }
            }
            // The item version stays unset, which `applyDelete` requires: a deleted node has no
            // version for a recorded one to match.
            return record;
        }
    }
    // Reached when the kind holds a value that none of the cases names.
    throw TrustedViewStoreError::invalidInput("mutation kind");
}

std::string TrustedProtectedViewStore::MutationPreparation::placedItemVersion(
    const std::string& logicalID, const std::string& parentID, const std::string& name, TrustedNodeKind kind,
    const std::optional<std::string>& contentDigest, const TrustedNodeMetadata& metadata, const NodeMap& nodes) const {
    const TrustedStoredGenerationNode* parent = nodeOf(nodes, parentID);
    if (!isDirectory(parent)) {
        throw TrustedViewStoreError::invalidInput("missing authority parent");
    }
    const std::string parentPath = GenerationRecords(store_).authorityPath(parentID, nodes);
    // An empty parent path adds no slash: "a" stays "a", while "a" below "docs" gives "docs/a".
    // This must agree with `childPath` in the node map application, because the path enters the
    // version and `apply` refuses a recorded version that differs from its own.
    const std::string path = parentPath.empty() ? name : parentPath + "/" + name;
    return TrustedAuthorityIdentity::itemVersion(logicalID, parentID, parent->itemVersion, path, name, kind,
                                                 contentDigest, metadata);
}

}  // namespace orvel::trusted_core
