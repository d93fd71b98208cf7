/*
 * Serves a peer's open, close and read of files and decides whether an existing open may move to
 * another view. Open and close turn into lists of pin and unpin changes, which go through
 * commitControlResult together with the encoded reply, while a read changes no pins and hands its
 * own decision to the store. Pins tie an open identifier to one node in one view, so reads through
 * an open take attributes and bytes from that pinned view, not from the request's. Existing opens
 * are checked by the store's validatedOpenPin before their pin is used.
 */
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/ReplayableDecision.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"

namespace orvel::trusted_core_service {

namespace {

using trusted_core::TrustedNodeRecord;
using trusted_core::TrustedProjectionViewCoordinate;
using trusted_ipc::TrustedVolumeOpenHandle;
using trusted_ipc::TrustedVolumeOpenMode;
using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCVolumeWireCodec;

// How many hex digits of the request's digest an open identifier keeps.
constexpr std::size_t openHandlesIdentifierDigits = 48;

// Keeps just the three fields the projection is addressed by; the rest of the published view plays
// no part in lookups.
TrustedProjectionViewCoordinate openHandlesCoordinateOf(const TrustedUnifiedPublishedView& view) {
    return TrustedProjectionViewCoordinate{view.viewHash, view.generationID, view.routeHash};
}

// The open a new "handle.open" names: a peer repeating a request identifier
// names the same open again.
std::string openHandlesOpenID(const std::string& recoveryIdentityHash, const std::string& requestID) {
    // The identifier is the 5-character prefix plus 48 of the 64 hex digits of a SHA-256, so 53
    // characters in all. Hashing the recovery identity along with the request identifier keeps two
    // identities that pick the same request identifier from naming the same open.
    return "open-" + trusted_ipc::TrustedIPCSHA256::hex(recoveryIdentityHash + ":" + requestID)
                         .substr(0, openHandlesIdentifierDigits);
}

// The permission bits the volume presents a node with, and so the ones a pin
// binds: the store's node check compares a pin with these, whatever mode the
// projection records for the node.
std::uint32_t openHandlesPresentedMode(const TrustedNodeRecord& record) {
    return record.kind == trusted_core::TrustedNodeKind::directory ? TrustedProductionProjectionAuthority::directoryMode
                                                                   : TrustedProductionProjectionAuthority::fileMode;
}

// All rebase refusals share the busy code, so the message is what tells a missing node from a
// conflicting one. The failure is returned, not thrown, which keeps the throw visible at each
// check.
TrustedXPCDataPlaneFailure openHandlesRebaseRefusal(const char* message) {
    return TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::busy, message);
}

// A node of a view, or nothing when the projection cannot produce it for
// any reason; the rebase check turns that into its own refusal.
std::optional<TrustedNodeRecord> openHandlesAttributesOrNothing(const trusted_core::TrustedProtectedViewStore& projection,
                                                                const TrustedProjectionViewCoordinate& view,
                                                                const std::string& logicalID) {
    try {
        return projection.projectionAttributes(view, logicalID);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the node, so it must not be reported as a
        // missing one.
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Builds a change of the given kind from a pin the store has already validated, copying its fields
// unaltered. An unpin therefore describes exactly what was pinned, and closeFile can reuse the
// same fields for a pin that differs in mode alone.
TrustedUnifiedOpenPinChange TrustedNativeUnifiedProtectedCoreAuthority::pinChange(
    TrustedUnifiedOpenPinChange::Kind kind, const TrustedUnifiedValidatedOpenPin& pin) {
    TrustedUnifiedOpenPinChange change;
    change.kind = kind;
    change.openID = pin.openID;
    change.mountID = pin.mountID;
    change.leaseID = pin.leaseID;
    change.viewHash = pin.view.viewHash;
    change.logicalID = pin.node.logicalID;
    change.inode = pin.node.inode;
    change.handleID = pin.node.handleID;
    change.mode = pin.mode;
    change.nodeMode = pin.node.mode;
    change.itemVersion = pin.node.itemVersion;
    change.contentDigest = pin.node.contentDigest;
    change.createdMilliseconds = pin.node.createdMilliseconds;
    change.modifiedMilliseconds = pin.node.modifiedMilliseconds;
    return change;
}

// Pins a node of the request's view and answers with the handle for it. A new open yields one
// change, a pin; an open that names a previous handle yields two, an unpin of the old state and
// then a pin under the same identifier.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::openFile(
    const ComposedRequest& composed, const trusted_ipc::TrustedOpenPayload& payload) {
    const TrustedNodeRecord record = composed.projection.projectionAttributes(composed.coordinate, payload.handleID);
    // The handle and the inode must name the same node: if the handle resolves to inode 12 while
    // the payload says 11, the open is refused as noEntry before anything is pinned.
    if (record.metadata.inode != payload.inode) throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::noEntry);

    std::string openID;
    std::vector<TrustedUnifiedOpenPinChange> changes;
    if (!payload.previous) {
        openID = openHandlesOpenID(composed.recoveryIdentityHash, composed.request.requestID());
    } else {
        // Re-pinning an existing open: the store accepts it only while the
        // request's scope names the lease and view the open is pinned to.
        const TrustedVolumeOpenHandle& previous = *payload.previous;
        const TrustedUnifiedValidatedOpenPin pin = store_->validatedOpenPin(
            previous.openID, composed.scope, composed.request.peerSessionBindingHash(), composed.recoveryIdentityHash,
            previous.handleID, previous.inode, false, clock_());
        // Keeping the identifier makes this a change to the existing open, not a second one beside
        // it.
        openID = previous.openID;
        changes.push_back(pinChange(TrustedUnifiedOpenPinChange::Kind::unpin, pin));
    }

    // The new pin is filled from the record just looked up, even when re-pinning, so nothing but
    // the identifier carries over from the previous handle.
    TrustedUnifiedOpenPinChange pin;
    pin.kind = TrustedUnifiedOpenPinChange::Kind::pin;
    pin.openID = openID;
    pin.mountID = composed.scope.mountID;
    pin.leaseID = composed.scope.leaseID;
    pin.viewHash = composed.scope.viewHash;
    pin.logicalID = record.logicalID;
    pin.inode = record.metadata.inode;
    // The handle identifier is the node's logical identifier, which is why handles can be passed
    // straight to the projection's lookups.
    pin.handleID = record.logicalID;
    pin.mode = payload.mode;
    pin.nodeMode = openHandlesPresentedMode(record);
    pin.itemVersion = record.itemVersion;
    pin.contentDigest = record.contentDigest;
    pin.createdMilliseconds = record.metadata.createdMilliseconds;
    pin.modifiedMilliseconds = record.metadata.modifiedMilliseconds;
    changes.push_back(std::move(pin));

    // The handle repeats the identifier, scope, node and mode of the pin above; the two must stay
    // in step, since the peer presents these values again when it closes or re-pins.
    TrustedVolumeOpenHandle handle;
    handle.openID = openID;
    handle.access = trusted_ipc::TrustedVolumeAccess{composed.request.fields().sessionID, composed.scope.mountID,
                                                     composed.scope.leaseID, composed.scope.viewHash,
                                                     composed.scope.generationID};
    handle.inode = record.metadata.inode;
    handle.handleID = record.logicalID;
    handle.mode = payload.mode;
    return commitControlResult(composed.request, composed.key, TrustedXPCVolumeWireCodec::encode(handle), changes,
                               TrustedUnifiedReplayRetention::retainedUntilExpiry);
}

// Releases an open, or, when the payload retains a mode, swaps its pin for one with that mode. A
// plain close commits a single unpin and leaves the reply's open and scope unset.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::closeFile(
    const ComposedRequest& composed, const trusted_ipc::TrustedCloseOpenPayload& payload) {
    const TrustedUnifiedValidatedOpenPin pin = store_->validatedOpenPin(
        payload.open.openID, composed.scope, composed.request.peerSessionBindingHash(), composed.recoveryIdentityHash,
        payload.open.handleID, payload.open.inode, false, clock_());

    std::vector<TrustedUnifiedOpenPinChange> changes{pinChange(TrustedUnifiedOpenPinChange::Kind::unpin, pin)};
    trusted_ipc::TrustedCloseOpenReply reply;
    if (payload.retaining) {
        // The retained pin keeps the identifier, view and node attributes of the validated one, so
        // the open stays on its old view and just its mode changes. It follows the unpin in the
        // list because both carry the same identifier.
        TrustedUnifiedOpenPinChange retained = pinChange(TrustedUnifiedOpenPinChange::Kind::pin, pin);
        retained.mode = *payload.retaining;
        changes.push_back(std::move(retained));

        TrustedVolumeOpenHandle open;
        open.openID = pin.openID;
        // Access is echoed from the handle the peer sent, while the identifier, inode and handle
        // come from the pin the store validated.
        open.access = payload.open.access;
        open.inode = pin.node.inode;
        open.handleID = pin.node.handleID;
        open.mode = *payload.retaining;
        reply.open = std::move(open);
        reply.scope = composed.scope;
    }
    return commitControlResult(composed.request, composed.key, TrustedXPCVolumeWireCodec::encode(reply), changes,
                               TrustedUnifiedReplayRetention::retainedUntilExpiry);
}

// Picks the view to read from, reads, then records the read with the store before answering, so a
// decision that throws means no bytes are returned.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::readFile(
    const ComposedRequest& composed, const trusted_ipc::TrustedReadPayload& payload) {
    TrustedProjectionViewCoordinate readView = composed.coordinate;
    TrustedNodeRecord record;
    if (payload.openID) {
        // A read through an open is served from the view the open is pinned
        // to, whatever was published since.
        const TrustedNodeRecord current =
            composed.projection.projectionAttributes(composed.coordinate, payload.handleID);
        // The inode checked against the pin comes from the request's view, so the handle has to
        // resolve there before the pinned view is consulted.
        const TrustedUnifiedValidatedOpenPin pin = store_->validatedOpenPin(
            *payload.openID, composed.scope, composed.request.peerSessionBindingHash(), composed.recoveryIdentityHash,
            payload.handleID, current.metadata.inode, false, clock_());
        if (pin.mode == TrustedVolumeOpenMode::write) {
            throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::badFileDescriptor);
        }
        // View and record are switched together; taking the size from one view and the bytes from
        // another would give a wrong end-of-file answer.
        readView = openHandlesCoordinateOf(pin.view);
        record = composed.projection.projectionAttributes(readView, pin.node.logicalID);
    } else {
        record = composed.projection.projectionAttributes(readView, payload.handleID);
    }
    // The projection takes a signed offset, so the check must come before the cast below: 2^63 - 1
    // is accepted and 2^63 is refused as invalidArgument.
    constexpr auto largestOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (payload.offset > largestOffset) throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);

    // End of file is judged by where the returned bytes stop. For a 10-byte file, 4 bytes from
    // offset 0 give 4 >= 10, false; 2 bytes from offset 8 give 10 >= 10, true.
    trusted_ipc::TrustedReadReply reply;
    reply.bytes = composed.projection.projectionRead(readView, record.logicalID, static_cast<std::int64_t>(payload.offset),
                                                     payload.length);
    // The count is at most the length, which the payload check bounded to
    // fit after the offset, so the sum cannot overflow.
    reply.eof = payload.offset + reply.bytes.size() >= static_cast<std::uint64_t>(record.size);
    // Encoded once, ahead of the decision, because the digest stored below must cover the very
    // bytes that are sent.
    platform::crypto::Bytes replyBytes = TrustedXPCVolumeWireCodec::encode(reply);

    // Describes the read well enough to repeat it. It names the view actually read, which for a
    // read through an open is the pinned one, so recomputing does not depend on what is published
    // later.
    TrustedUnifiedReadReplayCoordinate coordinate;
    coordinate.viewHash = readView.viewHash;
    coordinate.generationID = readView.generationID;
    coordinate.logicalID = record.logicalID;
    coordinate.handleID = record.logicalID;
    coordinate.inode = record.metadata.inode;
    coordinate.offset = payload.offset;
    coordinate.length = payload.length;
    coordinate.resultDigest = trusted_ipc::TrustedIPCSHA256::hex(replyBytes);
    const std::string encodedCoordinate = TrustedUnifiedCanonical::data(coordinate);

    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = "read";
    // The journal holds the coordinate and digest, not the file's bytes, so its entry does not
    // grow with the length read.
    result.payload = platform::crypto::toBytes(encodedCoordinate);

    // The decision expects the store's currently published view, which may differ from the view
    // the bytes came from.
    store_->decide(native_authority_internal::replayableDecision(
        "xpc-read-" + composed.request.requestID(), store_->publishedView().viewHash, composed.request, composed.key,
        std::move(result), TrustedUnifiedReplayRetention::recomputableRead));

    // A retried read is answered by the prologue, recomputed from the stored
    // coordinate; this answer is always the fresh one.
    return trusted_ipc::TrustedXPCDataPlaneReply(composed.request, true, std::nullopt, "read", false,
                                                 std::move(replyBytes), std::nullopt, std::nullopt);
}

// Returns normally when the pinned node and its whole path are unchanged between the pinned view
// and the current one, and throws a busy refusal otherwise. It changes nothing itself.
void TrustedNativeUnifiedProtectedCoreAuthority::requireSafeOpenRebase(
    const TrustedUnifiedValidatedOpenPin& pin, const TrustedProjectionViewCoordinate& currentView,
    const trusted_core::TrustedProtectedViewStore& projection) {
    const TrustedProjectionViewCoordinate pinnedView = openHandlesCoordinateOf(pin.view);
    const auto old = openHandlesAttributesOrNothing(projection, pinnedView, pin.node.logicalID);
    // The current view is not consulted once the old node is missing, as both cases end in the
    // same refusal.
    const auto now = old ? openHandlesAttributesOrNothing(projection, currentView, pin.node.logicalID) : std::nullopt;
    if (!old || !now) throw openHandlesRebaseRefusal("open-rebase-target-missing");

    // Inode, version and content are held against the pin in both views, while parent and name are
    // compared between the views. A file renamed from a.txt to b.txt is thus refused even if its
    // content is the same.
    const bool sameTarget = old->metadata.inode == pin.node.inode && old->itemVersion == pin.node.itemVersion &&
                            old->contentDigest == pin.node.contentDigest && now->metadata.inode == pin.node.inode &&
                            now->itemVersion == pin.node.itemVersion && now->contentDigest == pin.node.contentDigest &&
                            now->parentLogicalID == old->parentLogicalID && now->name == old->name;
    if (!sameTarget) throw openHandlesRebaseRefusal("open-rebase-target-conflict");

    // Every ancestor must be the same directory in both views; the walk is
    // bounded by the most nodes a generation may hold, so a cycle ends too.
    std::optional<std::string> a = old->parentLogicalID;
    std::optional<std::string> b = now->parentLogicalID;
    const std::int64_t maximumSteps = projection.limits().maximumGenerationEntries;
    std::int64_t steps = 0;
    while (true) {
        // Both chains must run out of parents at the same step; this is the one successful way out
        // of the loop.
        if (!a) {
            if (b) throw openHandlesRebaseRefusal("open-rebase-path-conflict");
            return;
        }
        if (!b || *b != *a) throw openHandlesRebaseRefusal("open-rebase-path-conflict");
        // Counted before the lookups: with a limit of 3, three ancestors are examined and a fourth
        // is refused.
        steps += 1;
        if (steps > maximumSteps) throw openHandlesRebaseRefusal("open-rebase-path-conflict");
        const auto oa = openHandlesAttributesOrNothing(projection, pinnedView, *a);
        const auto na = oa ? openHandlesAttributesOrNothing(projection, currentView, *b) : std::nullopt;
        if (!oa || !na) throw openHandlesRebaseRefusal("open-rebase-path-missing");
        // For docs/reports/file with docs renamed, the first step finds reports equal in both
        // views and the second refuses on the name of docs. Content digests are not compared for
        // ancestors.
        if (oa->metadata.inode != na->metadata.inode || oa->itemVersion != na->itemVersion ||
            oa->parentLogicalID != na->parentLogicalID || oa->name != na->name) {
            throw openHandlesRebaseRefusal("open-rebase-path-conflict");
        }
        a = oa->parentLogicalID;
        b = na->parentLogicalID;
    }
}

}  // namespace orvel::trusted_core_service
