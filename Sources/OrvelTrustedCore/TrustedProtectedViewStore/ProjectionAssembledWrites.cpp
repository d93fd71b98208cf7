#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedViewStore/AssembledWrites.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationPreparation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionCandidates.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionMutations.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/WriteAssemblies.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_core {

using internal::ChunkedContentMutationRequestIdentity;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;

namespace fs = std::filesystem;

// An assembled write turns a complete write assembly into one projection
// mutation of its file: the file's new content is its current content with
// the assembly's bytes laid over the written range, built by copy-on-write so
// that every untouched chunk is shared with the old content. Its request hash
// binds the assembly's state hash, so the same request ID over other staged
// bytes is a replay mismatch. The assembly itself is left for its owner to
// retire.
//
// Content chunks and the manifest are written before any record of the
// transaction; a later failure leaves them unreferenced in the content store.

namespace {

using store_files::kRequestIDCharacters;

[[noreturn]] void streamFailure() { throw TrustedViewStoreError::corruptStore("write assembly stream"); }

}  // namespace

// --- Assembled write --------------------------------------------------------------------------------

TrustedPreparedProjectionMutation TrustedProtectedViewStore::prepareProjectionAssembledWrite(
    const std::string& requestID, const std::string& assemblyID,
    const TrustedProjectionViewCoordinate& authoritativeBase, const TrustedNodeMetadata& metadata) const {
    const AssembledWrites assembled(*this);
    const WriteAssemblies assemblies(*this);
    return withExclusiveStoreLock([&]() -> TrustedPreparedProjectionMutation {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        ProjectionCandidates(*this).ensureProjectionPreparationCapacity();
        TrustedStoreDisk::validateToken(requestID, "request id", kRequestIDCharacters);
        if (!TrustedChunkedContentAuthority::isDigestText(assemblyID)) {
            throw TrustedViewStoreError::invalidInput("write assembly id");
        }

        // Every chunk file is read and proven against the state here.
        const fs::path directory = assemblies.writeAssemblyArea() / assemblyID;
        const TrustedWriteAssemblyState state = assemblies.validatedWriteAssembly(directory, assemblyID);
        const auto& assembly = state.identity;
        constexpr auto kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (assembly.coveredBytes != assembly.totalBytes || assembly.view != authoritativeBase ||
            assembly.startOffset > kLargestOffset) {
            throw TrustedViewStoreError::conflict("write assembly incomplete");
        }

        VerifiedHistory verified;
        const auto [baseView, tree] =
            ProjectionVerification(*this).verifyProjectionStructureLocked(authoritativeBase, verified);
        const NodeMap& nodes = *tree;
        const auto found = nodes.find(assembly.logicalID);
        if (found == nodes.end() || found->second.kind != TrustedNodeKind::file ||
            found->second.itemVersion != assembly.baseItemVersion || found->second.metadata.inode != assembly.inode) {
            throw TrustedViewStoreError::conflict("write assembly target changed");
        }
        const TrustedStoredGenerationNode& node = found->second;
        TrustedNodeMapApplication::validateNodeMetadata(metadata, TrustedNodeKind::file);

        const auto startOffset = static_cast<std::int64_t>(assembly.startOffset);
        if (assembly.totalBytes < 0 || assembly.totalBytes > std::numeric_limits<std::int64_t>::max() - startOffset ||
            startOffset + assembly.totalBytes > limits_.maximumObjectBytes) {
            throw TrustedViewStoreError::limitExceeded("object bytes");
        }
        const std::int64_t end = startOffset + assembly.totalBytes;

        ChunkedContentMutationRequestIdentity identity;
        identity.requestID = requestID;
        identity.view = authoritativeBase;
        identity.logicalID = assembly.logicalID;
        identity.expectedItemVersion = node.itemVersion;
        identity.operation = ChunkedContentMutationRequestIdentity::assembledWriteOperation;
        identity.targetLength = std::max(node.size, end);
        identity.assemblyID = assemblyID;
        identity.assemblyStateHash = state.stateHash;
        identity.metadata = metadata;
        const std::string requestHash = identity.digest();
        if (auto replayed =
                ProjectionMutations(*this).replayedPreparedProjectionMutation(requestID, requestHash, verified)) {
            return std::move(*replayed);
        }

        const TrustedContentReference content = contentAuthority_->copyOnWrite(
            TrustedNodeMapApplication::requiredContentReference(node), identity.targetLength, startOffset,
            assembly.totalBytes, assembled.writeAssemblyPatchReader(directory, state));
        return assembled.prepareChunkedContentMutation(identity, requestHash, baseView, nodes, node, content, verified);
    });
}

// --- Shared with truncation ----------------------------------------------------------------------------

TrustedPreparedProjectionMutation TrustedProtectedViewStore::AssembledWrites::prepareChunkedContentMutation(
    const ChunkedContentMutationRequestIdentity& identity, const std::string& requestHash,
    const TrustedViewReceipt& baseView, const NodeMap& nodes, const TrustedStoredGenerationNode& node,
    const TrustedContentReference& content, VerifiedHistory& verified) const {
    const ViewHistory history(store_);
    if (!node.parentLogicalID) {
        throw TrustedViewStoreError::invalidInput("modify authority parent");
    }
    TrustedPersistedMutation operation;
    operation.kind = TrustedMutationKind::modifyFile;
    operation.logicalID = node.logicalID;
    operation.contentDigest = content.contentDigest;
    operation.contentReference = content;
    operation.size = content.logicalLength;
    operation.resultingItemVersion = MutationPreparation(store_).placedItemVersion(
        node.logicalID, *node.parentLogicalID, node.name, TrustedNodeKind::file, content.contentDigest,
        identity.metadata, nodes);
    operation.preconditions = {TrustedItemPrecondition{node.logicalID, node.itemVersion}};
    operation.metadata = identity.metadata;

    const TrustedOverlayRouteReceipt& baseRoute = history.readAndVerifyRoute(identity.view.routeHash, verified);
    OverlayEvents events = history.readAndVerifyOverlay(baseRoute.overlay, verified);
    return ProjectionMutations(store_).preparePersistedProjectionMutation(
        identity.view, baseView, nodes, identity.requestID, requestHash, operation, std::move(events), verified);
}

// --- Chunk reader ------------------------------------------------------------------------------------

TrustedChunkedContentAuthority::ReadCallback TrustedProtectedViewStore::AssembledWrites::writeAssemblyPatchReader(
    const fs::path& directory, const TrustedWriteAssemblyState& state) const {
    // Where the loaded chunk starts within the written range, the next
    // chunk to load and the loaded chunk; the reader only moves forward.
    struct Cursor {
        std::int64_t start = 0;
        std::int64_t nextIndex = 0;
        std::optional<TrustedWriteAssemblyPersistedChunk> loaded;
    };
    auto cursor = std::make_shared<Cursor>();
    const std::int64_t total = state.identity.totalBytes;
    const std::int64_t chunkCount = state.identity.nextChunkIndex;
    const std::uint64_t startOffset = state.identity.startOffset;
    // The reader outlives this helper: it holds the store itself.
    return [&store = store_, directory, cursor, total, chunkCount, startOffset](std::int64_t position,
                                                                                 std::int64_t length) -> Bytes {
        if (position < 0 || length < 0) {
            streamFailure();
        }
        if (position >= total) {
            return {};
        }
        const auto loadedEnd = [&] {
            return cursor->start + static_cast<std::int64_t>(cursor->loaded->bytes.size());
        };
        while (!cursor->loaded || position >= loadedEnd()) {
            if (cursor->nextIndex >= chunkCount) {
                streamFailure();
            }
            if (cursor->loaded) {
                cursor->start = loadedEnd();
            }
            // Proves the chunk file's digest again as it is consumed, and
            // that it holds the bytes of exactly this place in the range.
            std::optional<TrustedWriteAssemblyPersistedChunk> read;
            try {
                read = WriteAssemblies(store).readWriteAssemblyChunk(directory, cursor->nextIndex);
            } catch (const TrustedViewStoreError&) {
                streamFailure();
            } catch (const platform::files::PosixError&) {
                // A chunk the reader cannot open or read is as lost to the
                // stream as one that fails its checks.
                streamFailure();
            }
            auto& chunk = *read;
            if (chunk.offset != startOffset + static_cast<std::uint64_t>(cursor->start) ||
                static_cast<std::int64_t>(chunk.bytes.size()) > total - cursor->start) {
                streamFailure();
            }
            cursor->loaded = std::move(chunk);
            ++cursor->nextIndex;
        }
        if (position < cursor->start) {
            streamFailure();
        }
        const std::int64_t within = position - cursor->start;
        const std::int64_t count =
            std::min({length, TrustedChunkedContentAuthority::streamPiece,
                      static_cast<std::int64_t>(cursor->loaded->bytes.size()) - within, total - position});
        const auto first = cursor->loaded->bytes.begin() + within;
        return Bytes(first, first + count);
    };
}

}  // namespace orvel::trusted_core
