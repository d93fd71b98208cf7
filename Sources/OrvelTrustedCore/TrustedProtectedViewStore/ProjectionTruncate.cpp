/*
 * Prepares a new length and new metadata for one file of a named base view, and returns the result
 * as a prepared mutation without publishing it. The whole call runs under the exclusive store
 * lock: it checks the request, proves the base view, finds the file in that view's node map and
 * hashes the request. An earlier answer to the same request is returned if there is one. Otherwise
 * the resized content is made and handed to the chunked content mutation.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedViewStore/AssembledWrites.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionCandidates.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionMutations.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace orvel::trusted_core {

using internal::ChunkedContentMutationRequestIdentity;

// A truncate gives one file a new length and new metadata as a projection
// mutation of its own: the new content is the file's current content cut to
// the length or extended with zero bytes, by copy-on-write, so the chunks it
// keeps whole are shared with the old content. It takes the assembled
// write's road from the content on.

namespace {

using store_files::kRequestIDCharacters;
constexpr std::int64_t kLogicalIDCharacters = 128;

}  // namespace

TrustedPreparedProjectionMutation TrustedProtectedViewStore::prepareProjectionTruncate(
    const std::string& requestID, const TrustedProjectionViewCoordinate& authoritativeBase,
    const std::string& logicalID, const std::string& expectedItemVersion, std::int64_t targetLength,
    const TrustedNodeMetadata& metadata) const {
    return withExclusiveStoreLock([&]() -> TrustedPreparedProjectionMutation {
        // Comes before the arguments are checked, so while an import is pending even a malformed
        // request is answered with this conflict.
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        ProjectionCandidates(*this).ensureProjectionPreparationCapacity();
        TrustedStoreDisk::validateToken(requestID, "request id", kRequestIDCharacters);
        TrustedStoreDisk::validateToken(logicalID, "logical id", kLogicalIDCharacters);
        // Tests only the shape of the version. A malformed one is invalid input, while a
        // well-formed but stale one gets past here and becomes a conflict below.
        if (!TrustedChunkedContentAuthority::isDigestText(expectedItemVersion)) {
            throw TrustedViewStoreError::invalidInput("expected item version");
        }
        // Both ends are inclusive: with a limit of 1000, the lengths 0 and 1000 pass while -1 and
        // 1001 are refused, before any content is made.
        if (targetLength < 0 || targetLength > limits_.maximumObjectBytes) {
            throw TrustedViewStoreError::limitExceeded("object bytes");
        }

        VerifiedHistory verified;
        const auto [baseView, tree] =
            ProjectionVerification(*this).verifyProjectionStructureLocked(authoritativeBase, verified);
        // This refers into the map that the pointer above keeps alive until the lambda returns,
        // and so does the node taken from it below.
        const NodeMap& nodes = *tree;
        const auto found = nodes.find(logicalID);
        // A missing ID, a node that is not a file and a changed version all give the same
        // conflict. The end test must stay first, because the other two read through the iterator.
        if (found == nodes.end() || found->second.kind != TrustedNodeKind::file ||
            found->second.itemVersion != expectedItemVersion) {
            throw TrustedViewStoreError::conflict("truncate target changed");
        }
        const TrustedStoredGenerationNode& node = found->second;
        TrustedNodeMapApplication::validateNodeMetadata(metadata, TrustedNodeKind::file);

        // The length and metadata are part of the digest, so a request ID used again with another
        // length yields another hash.
        ChunkedContentMutationRequestIdentity identity;
        identity.requestID = requestID;
        identity.view = authoritativeBase;
        identity.logicalID = logicalID;
        identity.expectedItemVersion = expectedItemVersion;
        identity.operation = ChunkedContentMutationRequestIdentity::truncateOperation;
        identity.targetLength = targetLength;
        identity.metadata = metadata;
        const std::string requestHash = identity.digest();
        // Asked before the copy-on-write, so a repeated request makes no new content.
        if (auto replayed =
                ProjectionMutations(*this).replayedPreparedProjectionMutation(requestID, requestHash, verified)) {
            return std::move(*replayed);
        }

        // The absent source, zero offset and empty bytes mean that nothing is written into the
        // content. Cutting 10 bytes to 4 keeps the first 4, and a target of 12 adds two zeros.
        const TrustedContentReference content = contentAuthority_->copyOnWrite(
            TrustedNodeMapApplication::requiredContentReference(node), targetLength, std::nullopt, 0, {});
        return AssembledWrites(*this).prepareChunkedContentMutation(identity, requestHash, baseView, nodes, node,
                                                                    content, verified);
    });
}

}  // namespace orvel::trusted_core
