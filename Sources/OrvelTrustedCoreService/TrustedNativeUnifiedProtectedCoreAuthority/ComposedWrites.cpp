#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedWriteAssemblyScopeBinding.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkAck.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"

// The builders of "overlay.write" and "overlay.truncate". A write arrives in
// numbered chunks: each is staged durably in its write assembly and
// acknowledged through a control decision of its own, and only the final
// chunk turns the complete assembly into a projection mutation for the frame
// to commit. A truncate is one mutation.
//
// A write or truncate through an open is tied to the file that open pins:
// whether the open comes in the payload or is the pin that carries the
// request past an expired lease, the written file must be the pinned file,
// handle and inode, or the request is refused as a bad file descriptor. The
// commit moves the pin onto the written file, so anything looser would let
// an open of one file write another and then follow it there.

namespace orvel::trusted_core_service {

namespace {

using trusted_core::TrustedNodeKind;
using trusted_core::TrustedNodeMetadata;
using trusted_core::TrustedNodeRecord;
using trusted_ipc::TrustedVolumeOpenHandle;
using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCVolumeWireCodec;

// How long a staged chunk keeps its assembly alive.
constexpr std::int64_t composedWritesAssemblyLifetimeMilliseconds = 300000;

TrustedXPCDataPlaneFailure composedWritesRefusal(TrustedXPCDataPlaneErrorCode code) {
    return TrustedXPCDataPlaneFailure(code);
}

// The file a write or truncate names, read in the base view; a directory is refused.
TrustedNodeRecord composedWritesFile(const trusted_core::TrustedProtectedViewStore& projection,
                                     const trusted_core::TrustedProjectionViewCoordinate& base,
                                     const std::string& handleID) {
    TrustedNodeRecord file = projection.projectionAttributes(base, handleID);
    if (file.kind == TrustedNodeKind::directory) throw composedWritesRefusal(TrustedXPCDataPlaneErrorCode::isDirectory);
    return file;
}

// The file's metadata with its modification time moved on to `now`, never back.
TrustedNodeMetadata composedWritesMetadata(const TrustedNodeRecord& file, std::int64_t now) {
    TrustedNodeMetadata metadata;
    metadata.inode = file.metadata.inode;
    metadata.mode = file.metadata.mode;
    metadata.createdMilliseconds = file.metadata.createdMilliseconds;
    metadata.modifiedMilliseconds = TrustedProtectedTimestamp::successor(file.metadata.modifiedMilliseconds, now);
    return metadata;
}

std::set<std::string> composedWritesTouchedDirectories(const TrustedNodeRecord& file) {
    if (!file.parentLogicalID) return {};
    return {*file.parentLogicalID};
}

}  // namespace

void TrustedNativeUnifiedProtectedCoreAuthority::requireComposedWriteFile(
    const ComposedMutationContext& context, const std::optional<TrustedVolumeOpenHandle>& open,
    const TrustedNodeRecord& file) {
    // On the pinned-write path the pin is what lets the request through: it
    // must hold the written file, whether or not the payload names an open.
    requireComposedTargetMatchesPin(context, file);
    if (!open) return;
    // The open the payload presents: its pin is looked up by open ID under
    // the request's scope (mount, lease, view, write mode) and its file is
    // compared here, so that an open of another file is a bad descriptor
    // rather than a stale lease.
    const TrustedUnifiedValidatedOpenPin pin =
        store_->validatedOpenPin(open->openID, context.scope, context.request.peerSessionBindingHash(),
                                 context.recoveryIdentityHash, std::nullopt, std::nullopt, true, context.now);
    if (context.pin && context.pin->openID != pin.openID) {
        throw composedWritesRefusal(TrustedXPCDataPlaneErrorCode::badFileDescriptor);
    }
    if (open->handleID != pin.node.handleID || open->handleID != pin.node.logicalID ||
        open->inode != pin.node.inode || pin.node.logicalID != file.logicalID ||
        pin.node.inode != file.metadata.inode) {
        throw composedWritesRefusal(TrustedXPCDataPlaneErrorCode::badFileDescriptor);
    }
}

TrustedNativeUnifiedProtectedCoreAuthority::ComposedMutationOutcome
TrustedNativeUnifiedProtectedCoreAuthority::composedWrite(const ComposedMutationContext& context) {
    const auto& request = context.request;
    const auto payload = TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedWriteChunkPayload>(request);
    const TrustedNodeRecord file = composedWritesFile(context.projection, context.base, payload.handleID);
    requireComposedWriteFile(context, payload.open, file);

    TrustedUnifiedWriteAssemblyScopeBinding binding;
    binding.accountID = context.scope.accountID;
    binding.checkoutID = context.scope.checkoutID;
    binding.namespaceID = context.scope.namespaceID;
    binding.mountID = context.scope.mountID;
    binding.mountIncarnationID = context.scope.mountIncarnationID;
    binding.leaseID = context.scope.leaseID;
    binding.viewHash = context.scope.viewHash;
    binding.generationID = context.scope.generationID;
    binding.peerSessionBindingHash = request.peerSessionBindingHash();

    // The assembly's expiry must be a time: a clock this close to the end
    // of time has no five minutes left.
    if (context.now > std::numeric_limits<std::int64_t>::max() - composedWritesAssemblyLifetimeMilliseconds) {
        throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::capacityUnavailable);
    }
    const auto& fields = request.fields();
    trusted_core::TrustedProjectionWriteAssemblyChunk chunk;
    chunk.recoveryIdentityHash = context.recoveryIdentityHash;
    chunk.scopeBindingHash = binding.digest();
    chunk.ownerMountID = context.scope.mountID;
    chunk.ownerLeaseID = context.scope.leaseID;
    chunk.createdAtMilliseconds = context.now;
    chunk.expiresAtMilliseconds = context.now + composedWritesAssemblyLifetimeMilliseconds;
    chunk.view = context.base;
    chunk.mutationID = context.mutationID;
    chunk.logicalID = file.logicalID;
    chunk.handleID = payload.handleID;
    if (payload.open) chunk.openID = payload.open->openID;
    chunk.inode = file.metadata.inode;
    chunk.baseItemVersion = file.itemVersion;
    chunk.offset = payload.offset;
    chunk.totalBytes = payload.totalBytes;
    chunk.chunkIndex = fields.chunkIndex;
    chunk.bytes = payload.bytes;
    chunk.finalChunk = fields.finalChunk;

    const trusted_core::TrustedProjectionWriteAssemblyReceipt receipt =
        context.projection.stageProjectionWriteChunk(chunk);
    if (receipt.acceptedChunkIndex != fields.chunkIndex || receipt.complete != fields.finalChunk) {
        throw composedWritesRefusal(TrustedXPCDataPlaneErrorCode::integrityFailure);
    }

    if (!fields.finalChunk) {
        // The acknowledgement is journalled under the chunk's own replay key:
        // a resent chunk is answered from it and not staged again.
        const trusted_ipc::TrustedWriteChunkAck ack{fields.chunkIndex};
        return commitControlResult(request, context.key, TrustedXPCVolumeWireCodec::encode(ack), {},
                                   TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
    }

    constexpr auto largestOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (receipt.totalBytes != payload.totalBytes || receipt.startOffset > largestOffset) {
        throw composedWritesRefusal(TrustedXPCDataPlaneErrorCode::integrityFailure);
    }

    TrustedComposedMutationPlan plan;
    plan.prepared = context.projection.prepareProjectionAssembledWrite(
        context.preparationRequestID, receipt.assemblyID, context.base, composedWritesMetadata(file, context.now));
    plan.targetLogicalID = file.logicalID;
    plan.touchedDirectories = composedWritesTouchedDirectories(file);
    plan.bytesWritten = payload.totalBytes;
    return plan;
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedComposedMutationPlan
TrustedNativeUnifiedProtectedCoreAuthority::composedTruncate(const ComposedMutationContext& context) {
    const auto payload = TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedTruncatePayload>(context.request);
    const TrustedNodeRecord file = composedWritesFile(context.projection, context.base, payload.handleID);
    if (payload.size > static_cast<std::uint64_t>(context.projection.limits().maximumObjectBytes)) {
        throw composedWritesRefusal(TrustedXPCDataPlaneErrorCode::noSpace);
    }
    requireComposedWriteFile(context, payload.open, file);

    TrustedComposedMutationPlan plan;
    plan.prepared = context.projection.prepareProjectionTruncate(
        context.preparationRequestID, context.base, file.logicalID, file.itemVersion,
        static_cast<std::int64_t>(payload.size), composedWritesMetadata(file, context.now));
    plan.targetLogicalID = file.logicalID;
    plan.touchedDirectories = composedWritesTouchedDirectories(file);
    return plan;
}

}  // namespace orvel::trusted_core_service
