/*
 * Carries a mutation request from its entry checks to a committed decision and the reply.
 * handleComposedMutation answers repeats from the replay record, binds the request to the
 * published view or to an open pin, and has the builder for the operation produce a plan.
 * commitComposedMutation then derives the next lease, scope and session from the prepared view and
 * encodes the reply before it commits, because the encoded payload is stored with the decision for
 * later replays. Both steps work from one ComposedMutationContext, so they share the same
 * published view, time, replay key and pin.
 */
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseViewAdvance.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableMutationReceipt.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableWriteReceipt.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"

namespace orvel::trusted_core_service {

namespace {

using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCDataPlaneOperation;

TrustedXPCDataPlaneFailure composedMutationFailure(TrustedXPCDataPlaneErrorCode code) {
    return TrustedXPCDataPlaneFailure(code);
}

// How long the successor lease of a committed mutation lives.
constexpr std::int64_t kComposedMutationLeaseMilliseconds = 300000;

// The longest decision identifier a mutation may carry. The journal takes
// identifiers of up to 255 characters, but the view store finalises a
// projection only under an authority decision identifier of at most 128: a
// longer one would be journaled and then never finalised, leaving its
// receipt pending for good.
constexpr std::size_t kComposedMutationDecisionIDCharacters = 128;

trusted_core::TrustedProjectionViewCoordinate composedMutationCoordinate(const TrustedUnifiedPublishedView& view) {
    return trusted_core::TrustedProjectionViewCoordinate{view.viewHash, view.generationID, view.routeHash};
}

// Only a write or truncate that names an open can fall back to its open pin when the lease no
// longer resolves. The test for the open ID also makes the later dereference of that optional
// valid.
bool composedMutationTakesPinnedPath(TrustedXPCDataPlaneOperation operation,
                                     const trusted_ipc::TrustedXPCDataPlaneRequest& request) {
    return (operation == TrustedXPCDataPlaneOperation::write || operation == TrustedXPCDataPlaneOperation::truncate) &&
           request.fields().openID.has_value();
}

}  // namespace

bool TrustedNativeUnifiedProtectedCoreAuthority::composedBoundViewIsPublished(
    const TrustedUnifiedPublishedView& bound, const TrustedUnifiedPublishedView& published) {
    // All three values must agree. A view with the same hash but another generation or route does
    // not count as the published one.
    return bound.viewHash == published.viewHash && bound.generationID == published.generationID &&
           bound.routeHash == published.routeHash;
}

std::string TrustedNativeUnifiedProtectedCoreAuthority::composedPreparationRequestID(
    const std::string& recoveryIdentityHash, const std::string& operation, const std::string& mutationID) {
    // For operation "create" and mutation "m1" this gives "xpc-create-" followed by the SHA-256
    // hex of "<identity>:create:m1". It differs from the decision identifier, which carries the
    // mutation ID itself and no identity. The digest has a fixed length, so a long mutation ID
    // does not lengthen the result.
    return "xpc-" + operation + "-" +
           trusted_ipc::TrustedIPCSHA256::hex(recoveryIdentityHash + ":" + operation + ":" + mutationID);
}

void TrustedNativeUnifiedProtectedCoreAuthority::requireComposedTargetMatchesPin(
    const ComposedMutationContext& context, const trusted_core::TrustedNodeRecord& target) {
    // Without a pin the request came in through its lease, and there is no open file to compare
    // with.
    if (!context.pin) return;
    // The target must match the pinned node by handle, logical ID and inode together. A mismatch
    // in one of them means that the open refers to another file, so the request ends in
    // badFileDescriptor.
    if (target.logicalID != context.pin->node.handleID || target.logicalID != context.pin->node.logicalID ||
        target.metadata.inode != context.pin->node.inode) {
        throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::badFileDescriptor);
    }
}

// The order of the steps matters: entry checks, replay, view binding, pin validation, then
// dispatch. Failures of the entry checks leave directly, while those raised inside the try block
// pass through rethrowAsDataPlaneFailure.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::handleComposedMutation(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, TrustedXPCDataPlaneOperation operation,
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    // Entry.
    if (!projection_ || !projectionCoordinator_) {
        throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::unavailable);
    }
    const std::optional<trusted_ipc::TrustedXPCDataPlaneScope> scope = request.scope();
    if (!scope) throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::unavailable);
    const std::optional<std::string>& mutationID = request.fields().mutationID;
    if (!mutationID) throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::unavailable);
    // A decision identifier the stores cannot finalise is refused before
    // anything is staged, prepared or journaled.
    if (("xpc-" + request.operation() + "-" + *mutationID).size() > kComposedMutationDecisionIDCharacters) {
        throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
    }

    try {
        const std::string& recoveryIdentityHash = peerAuthority.recoveryIdentityHash;
        // The chunk index is part of the key, so the chunks of one write share a mutation ID and
        // still have separate replay records.
        TrustedUnifiedReplayKey key{recoveryIdentityHash, request.operation(), *mutationID,
                                    request.fields().chunkIndex};

        // Replay: before the view binding, so that a mutation whose lease has
        // moved on since its commit still gets its reply.
        if (const auto replay = store_->replay(key, request.replayDigest(), request.requestID())) {
            // The commit and the retirement of the write assembly are separate steps, and a call
            // can end between them. Repeating the retirement when the final chunk is replayed
            // clears an assembly left behind in that way.
            if (operation == TrustedXPCDataPlaneOperation::write && request.fields().finalChunk) {
                projection_->retireProjectionWriteAssembly(recoveryIdentityHash, *mutationID);
            }
            std::optional<TrustedXPCDataPlaneErrorCode> code;
            if (replay->code) code = trusted_ipc::parseTrustedXPCDataPlaneErrorCode(*replay->code);
            // The stored outcome is returned as recorded, a failure with its code as well as a
            // success, and the reply is marked as replayed.
            return trusted_ipc::TrustedXPCDataPlaneReply(request, replay->ok, code, replay->message, true,
                                                         replay->payload, std::nullopt, std::nullopt);
        }

        // View binding.
        const TrustedUnifiedPublishedView published = store_->publishedView();
        bool pinnedPath = false;
        try {
            const std::int64_t boundAt = clock_();
            const TrustedUnifiedPublishedView bound = store_->resolveBoundView(
                *scope, request.peerSessionBindingHash(), recoveryIdentityHash, boundAt, true);
            // A lease can resolve and still point to an earlier view. That is refused, since the
            // plan is built on the published view.
            if (!composedBoundViewIsPublished(bound, published)) {
                throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::staleLease);
            }
        } catch (const TrustedXPCDataPlaneFailure&) {
            // The staleLease thrown just above must leave unchanged. If it reached the last
            // handler, a write with an open ID would move to the pinned path although its lease
            // had resolved.
            throw;
        } catch (const TrustedUnifiedAuthorityError& error) {
            // A read-only refusal holds for every operation; having an open file does not get a
            // write past it.
            if (error.errorCase() == TrustedUnifiedAuthorityError::Case::readOnly) throw;
            if (!composedMutationTakesPinnedPath(operation, request)) {
                throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::staleLease);
            }
            pinnedPath = true;
        } catch (const std::bad_alloc&) {
            // Running out of memory says nothing about the lease, so it is kept apart from the
            // general handler below.
            throw;
        } catch (...) {
            if (!composedMutationTakesPinnedPath(operation, request)) {
                throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::staleLease);
            }
            pinnedPath = true;
        }

        const trusted_core::TrustedProjectionViewCoordinate base = composedMutationCoordinate(published);
        std::optional<TrustedUnifiedValidatedOpenPin> pin;
        if (pinnedPath) {
            const std::int64_t pinnedAt = clock_();
            // The open ID is present here, because pinnedPath is set only after
            // composedMutationTakesPinnedPath has returned true.
            pin = store_->validatedOpenPin(*request.fields().openID, *scope, request.peerSessionBindingHash(),
                                           recoveryIdentityHash, std::nullopt, std::nullopt, true, pinnedAt);
            // The pin may belong to an older view than the base. This check has to pass before a
            // builder works on the base on behalf of that open.
            requireSafeOpenRebase(*pin, base, *projection_);
        }

        // Dispatch.
        const std::int64_t operationTime = clock_();
        const ComposedMutationContext context{
            request,
            operation,
            *scope,
            recoveryIdentityHash,
            published,
            base,
            operationTime,
            *mutationID,
            std::move(key),
            composedPreparationRequestID(recoveryIdentityHash, request.operation(), *mutationID),
            std::move(pin),
            *projection_,
        };
        switch (operation) {
            case TrustedXPCDataPlaneOperation::create:
                return commitComposedMutation(context, composedCreate(context));
            case TrustedXPCDataPlaneOperation::remove:
                return commitComposedMutation(context, composedRemove(context));
            case TrustedXPCDataPlaneOperation::rename:
                return commitComposedMutation(context, composedRename(context));
            case TrustedXPCDataPlaneOperation::write: {
                // A write has two outcomes: a finished reply, which is returned without a commit,
                // or a plan, which is committed like those of the other operations.
                ComposedMutationOutcome outcome = composedWrite(context);
                if (auto* reply = std::get_if<trusted_ipc::TrustedXPCDataPlaneReply>(&outcome)) {
                    return std::move(*reply);
                }
                return commitComposedMutation(context, std::get<TrustedComposedMutationPlan>(outcome));
            }
            case TrustedXPCDataPlaneOperation::truncate:
                return commitComposedMutation(context, composedTruncate(context));
            default:
                throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::unsupported);
        }
    } catch (...) {
        // The call stands inside the handler so that the current exception is still active.
        // Control must not come back from it, as no return statement follows.
        rethrowAsDataPlaneFailure();
    }
}

// Everything the reply says is worked out from the prepared next view before the commit call. An
// error up to that point leaves the decision uncommitted.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::commitComposedMutation(
    const ComposedMutationContext& context, const TrustedComposedMutationPlan& plan) {
    const trusted_ipc::TrustedXPCDataPlaneRequest& request = context.request;
    const trusted_core::TrustedProtectedViewStore& projection = context.projection;

    // Next view, successor lease, next scope and access.
    const auto& newView = plan.prepared.candidate.publication.newView;
    const trusted_core::TrustedProjectionViewCoordinate next{newView.viewHash, newView.generationID,
                                                             newView.overlayRouteHash};
    // The successor lease ID is computed from the current lease, the mount and the next view hash,
    // so it belongs to this one transition.
    const std::string successor =
        wireSuccessorLeaseID(context.scope.leaseID, context.scope.mountID, next.viewHash).rawValue();
    // The next scope starts as a copy, and only lease, view hash and generation change. The mount
    // and the other fields stay as they were.
    trusted_ipc::TrustedXPCDataPlaneScope nextScope = context.scope;
    nextScope.leaseID = successor;
    nextScope.viewHash = next.viewHash;
    nextScope.generationID = next.generationID;
    const trusted_ipc::TrustedVolumeAccess nextAccess{request.fields().sessionID, context.scope.mountID, successor,
                                                      next.viewHash, next.generationID};
    // The limit is tested by subtraction because adding first could overflow, which is undefined
    // for signed integers. A time of exactly the maximum minus 300000 passes and gives the maximum
    // as expiry; one millisecond more is refused.
    if (context.now > std::numeric_limits<std::int64_t>::max() - kComposedMutationLeaseMilliseconds) {
        throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::capacityUnavailable);
    }

    // Root and next session.
    const trusted_core::TrustedNodeRecord rootRecord =
        projection.projectionAttributes(next, projection.authoritativeRootLogicalID());
    const TrustedUnifiedEnrollment enrollment = store_->enrollment();
    trusted_ipc::TrustedVolumeSession nextSession;
    nextSession.access = nextAccess;
    nextSession.volumeUUID = enrollment.cartridgeVolumeUUID;
    nextSession.namespaceDigest = enrollment.namespaceDigest;
    nextSession.root = volumeNode(rootRecord, request, nextScope, next, projection);
    nextSession.readOnly = false;

    // The node the reply describes, in the next view.
    std::optional<trusted_ipc::TrustedVolumeNode> node;
    // A remove names no target, so its reply carries no node.
    if (plan.targetLogicalID) {
        node = volumeNode(projection.projectionAttributes(next, *plan.targetLogicalID), request, nextScope, next,
                          projection);
    }

    // Open pin moves: on the pinned path the open follows its own file, and
    // only that file, onto the next view.
    std::vector<TrustedUnifiedOpenPinChange> openPinChanges;
    std::optional<trusted_ipc::TrustedVolumeOpenHandle> reboundOpen;
    if (context.pin && node) {
        const TrustedUnifiedValidatedOpenPin& pin = *context.pin;
        // The node in the next view must still be the file that the open was pinned to. Otherwise
        // the open would move to another file under the same open ID.
        if (node->handleID != pin.node.handleID || node->inode != pin.node.inode) {
            throw composedMutationFailure(TrustedXPCDataPlaneErrorCode::badFileDescriptor);
        }
        // The old pin is released before the new one is added. Both entries carry the same open
        // ID, so the order in the list matters.
        openPinChanges.push_back(pinChange(TrustedUnifiedOpenPinChange::Kind::unpin, pin));
        TrustedUnifiedOpenPinChange moved;
        moved.kind = TrustedUnifiedOpenPinChange::Kind::pin;
        moved.openID = pin.openID;
        moved.mountID = pin.mountID;
        moved.leaseID = successor;
        moved.viewHash = next.viewHash;
        moved.logicalID = node->handleID;
        moved.inode = node->inode;
        moved.handleID = node->handleID;
        // This is the mode the file was opened with, kept from the old pin. The mode of the node
        // itself is taken from the next view in the following line.
        moved.mode = pin.mode;
        moved.nodeMode = node->mode;
        moved.itemVersion = node->itemVersion;
        moved.contentDigest = node->contentDigest;
        moved.createdMilliseconds = node->createdMilliseconds;
        moved.modifiedMilliseconds = node->modifiedMilliseconds;
        openPinChanges.push_back(std::move(moved));
        // The rebound handle keeps the open ID and open mode and gains the next access, so the
        // client can go on using its open file under the successor lease.
        reboundOpen = trusted_ipc::TrustedVolumeOpenHandle{pin.openID, nextAccess, node->inode, node->handleID,
                                                           pin.mode};
    }

    // Receipt and reply payload.
    std::map<std::string, std::uint64_t> directoryVerifiers;
    for (const std::string& directory : plan.touchedDirectories) {
        // A directory that appears twice, as in a rename within one parent, yields one entry
        // because emplace leaves an existing key alone.
        directoryVerifiers.emplace(directory, directoryVerifier(next.viewHash, directory));
    }
    trusted_ipc::TrustedDurableMutationReceipt receipt;
    receipt.mutationID = context.mutationID;
    receipt.durableSequence = plan.prepared.eventSequence;
    receipt.eventHash = plan.prepared.eventHash;
    receipt.nextSession = std::move(nextSession);
    // The node is copied, not moved, since the inode allocation below still reads it.
    receipt.node = node;
    receipt.reboundOpen = std::move(reboundOpen);
    receipt.directoryVerifiers = std::move(directoryVerifiers);
    platform::crypto::Bytes payload;
    // The presence of the count decides, not its value: a write of zero bytes still gets a write
    // reply.
    if (plan.bytesWritten) {
        payload = trusted_ipc::TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedWriteReply{
            trusted_ipc::TrustedDurableWriteReceipt{std::move(receipt), *plan.bytesWritten}, nextScope});
    } else {
        payload = trusted_ipc::TrustedXPCVolumeWireCodec::encode(
            trusted_ipc::TrustedMutationReply{std::move(receipt), nextScope});
    }

    // The created node's inode, as the next view holds it.
    std::optional<TrustedUnifiedNodeBinding> inodeAllocation;
    // The binding is rebuilt from the node as read back, so the journaled item version and digest
    // are those of the prepared view and not the initial values set by the builder. Plans without
    // an allocation take the other branch and stay empty.
    if (plan.inodeAllocation && node) {
        inodeAllocation = TrustedUnifiedNodeBinding{node->handleID,
                                                    node->inode,
                                                    node->handleID,
                                                    node->mode,
                                                    node->createdMilliseconds,
                                                    node->modifiedMilliseconds,
                                                    node->itemVersion,
                                                    node->contentDigest};
    } else {
        inodeAllocation = plan.inodeAllocation;
    }

    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = request.operation();
    // The payload is copied here because the original is still needed as the fallback answer after
    // the commit.
    result.payload = payload;
    const std::string decisionID = "xpc-" + request.operation() + "-" + context.mutationID;
    // On the pinned path the lease moves from the view held by the pin, which can be older than
    // the published one. With a pin on V1 and V2 published, the advance runs from V1 to the next
    // view V3; without a pin it starts at V2.
    const TrustedUnifiedLeaseViewAdvance advance{
        context.scope.mountID,
        context.scope.leaseID,
        successor,
        context.now + kComposedMutationLeaseMilliseconds,
        context.pin ? context.pin->view.viewHash : context.published.viewHash,
        next.viewHash,
    };

    // The candidate, replay result, inode allocation, lease advance and pin changes go into one
    // commit call under a single decision ID. The published view passed along is the copy that the
    // plan was based on.
    const TrustedUnifiedDecisionReceipt decided = projectionCoordinator_->commit(
        decisionID, plan.prepared.candidate, context.published, {}, context.key, request.requestID(),
        request.replayDigest(), result, TrustedUnifiedReplayRetention::retainedUntilAcknowledged, inodeAllocation,
        std::nullopt, {advance}, openPinChanges);

    // The assembly is retired only after the commit has returned. If the commit throws, the
    // assembled write data is not retired by this call.
    if (context.operation == TrustedXPCDataPlaneOperation::write) {
        projection.retireProjectionWriteAssembly(context.recoveryIdentityHash, context.mutationID);
    }

    // A payload stored with the decision takes precedence over the one encoded above. If the
    // decision had already been made, the client gets the recorded answer, and the replayed flag
    // in the reply says so.
    platform::crypto::Bytes answered = decided.replayResult ? decided.replayResult->payload : std::move(payload);
    return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, request.operation(), decided.replayed,
                                                 std::move(answered), std::nullopt, std::nullopt);
}

}  // namespace orvel::trusted_core_service
