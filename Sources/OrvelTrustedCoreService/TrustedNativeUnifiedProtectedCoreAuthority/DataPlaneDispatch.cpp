/*
 * Routes each data-plane request to its handler and supplies the helpers that the handlers share.
 * A request is validated, its operation parsed and, except for the cartridge check, the activation
 * gate passed before any handler runs. Control results are stored in the same decision as their
 * replay entry, so that a repeated request is answered from the store. Replayed reads are rebuilt
 * from a stored coordinate and checked against a digest, while replayed cartridge replies are
 * checked against the live provisional mount. Failures of the two stores are turned into
 * data-plane codes here, with a mapping of its own for replay acknowledgements.
 */
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/ReplayableDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"

namespace orvel::trusted_core_service {

namespace {

using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCDataPlaneOperation;

TrustedXPCDataPlaneFailure dispatchFailure(TrustedXPCDataPlaneErrorCode code) { return TrustedXPCDataPlaneFailure(code); }

}  // namespace

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::dataPlane(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request,
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    // Both checks come before the operation is looked at, so they hold for the ungated cartridge
    // check as well.
    request.validate();
    peerAuthority.validate();
    const auto operation = trusted_ipc::parseTrustedXPCDataPlaneOperation(request.operation());
    if (!operation) throw dispatchFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
    // The cartridge check reads nothing but the enrolment, so it can be answered before
    // activation. A closed gate leaves here as a TrustedXPCError, not as a data-plane failure.
    if (*operation != TrustedXPCDataPlaneOperation::checkCartridge) requirePreflight();

    switch (*operation) {
        case TrustedXPCDataPlaneOperation::checkCartridge:
            return checkCartridge(request);
        case TrustedXPCDataPlaneOperation::prepareCartridge:
        case TrustedXPCDataPlaneOperation::commitCartridge:
        case TrustedXPCDataPlaneOperation::abortCartridge:
        case TrustedXPCDataPlaneOperation::recoverCartridge:
            return handleCartridgeLifecycle(request, *operation, peerAuthority);
        case TrustedXPCDataPlaneOperation::refresh:
        case TrustedXPCDataPlaneOperation::closeSession:
        case TrustedXPCDataPlaneOperation::revokeSession:
            return handleSessionLifecycle(request, *operation, peerAuthority);
        // Opening, closing and synchronizing go the way of the reads; the operations that change
        // the tree or a file's content are grouped separately below.
        case TrustedXPCDataPlaneOperation::lookup:
        case TrustedXPCDataPlaneOperation::enumerate:
        case TrustedXPCDataPlaneOperation::attributes:
        case TrustedXPCDataPlaneOperation::statistics:
        case TrustedXPCDataPlaneOperation::openFile:
        case TrustedXPCDataPlaneOperation::closeFile:
        case TrustedXPCDataPlaneOperation::read:
        case TrustedXPCDataPlaneOperation::synchronize:
            return handleComposedDataPlane(request, *operation, peerAuthority);
        case TrustedXPCDataPlaneOperation::create:
        case TrustedXPCDataPlaneOperation::remove:
        case TrustedXPCDataPlaneOperation::rename:
        case TrustedXPCDataPlaneOperation::write:
        case TrustedXPCDataPlaneOperation::truncate:
            return handleComposedMutation(request, *operation, peerAuthority);
        case TrustedXPCDataPlaneOperation::acknowledgeReplay:
            return acknowledgeReplay(request, peerAuthority);
    }
    // Reached only by a value that none of the cases names. As the switch has no default label, a
    // compiler that checks enum switches can point out a new operation that was not routed.
    throw dispatchFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
}

// Maps the view store's failures to the codes a peer sees. Several cases share a code, so the peer
// cannot tell them apart: a corrupt object and a corrupt store are both integrity failures.
trusted_ipc::TrustedXPCDataPlaneFailure TrustedNativeUnifiedProtectedCoreAuthority::translate(
    const trusted_core::TrustedViewStoreError& error) {
    using Case = trusted_core::TrustedViewStoreError::Case;
    switch (error.errorCase()) {
        case Case::invalidInput:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
        case Case::limitExceeded:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::noSpace);
        case Case::corruptStore:
        case Case::corruptObject:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
        // A conflict in the view store is answered as a replay conflict, whereas the overload for
        // the authority store answers its own conflict as a stale lease.
        case Case::conflict:
        case Case::rebaseConflict:
        case Case::requestReplayMismatch:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::replayConflict);
        case Case::injectedFault:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::ioFailure);
        case Case::unsupportedStore:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::unsupported);
        case Case::generationNotFound:
        case Case::viewNotFound:
        case Case::routeNotFound:
        case Case::nodeNotFound:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::noEntry);
        case Case::notDirectory:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::notDirectory);
        // The code names what the peer ran into: an operation that needs a file met a node that is
        // not one, which is reported as a directory.
        case Case::notFile:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::isDirectory);
        // Lost transactions and lost leases share one code, since in either case the state that
        // the request relied on is no longer usable.
        case Case::transactionNotFound:
        case Case::transactionAborted:
        case Case::leaseNotFound:
        case Case::leaseInactive:
        case Case::leaseReplayExpired:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::staleLease);
    }
    // A value outside the listed cases still yields an answer, the general input/output failure.
    return dispatchFailure(TrustedXPCDataPlaneErrorCode::ioFailure);
}

// Maps the authority store's failures. Exhausted limits and missing capacity both become noSpace,
// and an unprovisioned store becomes unavailable. acknowledgeReplay does not use this mapping.
trusted_ipc::TrustedXPCDataPlaneFailure TrustedNativeUnifiedProtectedCoreAuthority::translate(
    const TrustedUnifiedAuthorityError& error) {
    using Case = TrustedUnifiedAuthorityError::Case;
    switch (error.errorCase()) {
        case Case::corruptStore:
        case Case::invalidMigrationReceipt:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
        case Case::insecureLayout:
        case Case::invalidDecision:
        case Case::cleanupFailed:
        case Case::injectedFailure:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::ioFailure);
        case Case::limitExceeded:
        case Case::capacityUnavailable:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::noSpace);
        case Case::unprovisioned:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        case Case::unsupportedSchema:
        case Case::legacyLiveAuthorityRequiresMigration:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::unsupported);
        // The store's state is not the one the request was made against, so the peer is told that
        // its lease is stale and not that its arguments were wrong.
        case Case::conflict:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::staleLease);
        case Case::readOnly:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::permissionDenied);
        case Case::replayConflict:
        case Case::invalidReplayCursor:
            return dispatchFailure(TrustedXPCDataPlaneErrorCode::replayConflict);
    }
    return dispatchFailure(TrustedXPCDataPlaneErrorCode::ioFailure);
}

// Answers a repeated read without a stored copy of the data. The replay entry holds a coordinate,
// which is the view, the node, the range and a digest of the first reply; the range is read again
// from that same view and must encode to the same digest.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::replayRead(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, const TrustedUnifiedReplayResult& replay,
    const trusted_core::TrustedProtectedViewStore& projection) {
    // The payload is viewed as text without being copied; replay outlives the call, so the view
    // stays valid while it is decoded.
    const auto coordinate = TrustedUnifiedCanonical::decode<TrustedUnifiedReadReplayCoordinate>(
        std::string_view(reinterpret_cast<const char*>(replay.payload.data()), replay.payload.size()));
    const auto view = store_->protectedView(coordinate.viewHash);
    // A view that can no longer be found gives a stale lease. The published view is not used in
    // its place, because the first answer came from the recorded one.
    if (!view || view->viewHash != coordinate.viewHash || view->generationID != coordinate.generationID) {
        throw dispatchFailure(TrustedXPCDataPlaneErrorCode::staleLease);
    }
    // The route hash comes from the view just looked up, so the coordinate used for reading is
    // complete and consistent with that view.
    const trusted_core::TrustedProjectionViewCoordinate at{view->viewHash, view->generationID, view->routeHash};
    const trusted_core::TrustedNodeRecord record = projection.projectionAttributes(at, coordinate.logicalID);
    constexpr auto largestOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The node must still be the one recorded, by identifier and by inode. The offset is checked
    // before the cast below: 2^63 does not fit a signed 64-bit integer, so it is refused as an
    // integrity failure.
    if (record.logicalID != coordinate.handleID || record.metadata.inode != coordinate.inode ||
        coordinate.offset > largestOffset) {
        throw dispatchFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
    }
    const auto offset = static_cast<std::int64_t>(coordinate.offset);
    // The end-of-file flag is computed again and not stored. For a file of 10 bytes read from
    // offset 4, 6 bytes reach 10 and set it, while 5 bytes reach 9 and do not.
    trusted_ipc::TrustedReadReply reply;
    reply.bytes = projection.projectionRead(at, coordinate.logicalID, offset, coordinate.length);
    // offset + count cannot overflow: the offset is at most 2^63 - 1 and the
    // view store reads at most its read limit.
    reply.eof = static_cast<std::uint64_t>(offset) + reply.bytes.size() >= static_cast<std::uint64_t>(record.size);
    // The digest covers the encoded reply and not the bare bytes, so a change in the codec's
    // output would make stored digests fail even though the data is the same.
    platform::crypto::Bytes encoded = trusted_ipc::TrustedXPCVolumeWireCodec::encode(reply);
    if (trusted_ipc::TrustedIPCSHA256::hex(encoded) != coordinate.resultDigest) {
        throw dispatchFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
    }
    return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, replay.message, true, std::move(encoded),
                                                 std::nullopt, std::nullopt);
}

// Stores a successful control reply together with its pin changes and answers from the receipt.
// Handlers pass the payload they have computed, but the receipt decides which payload goes out.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::commitControlResult(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, const TrustedUnifiedReplayKey& key,
    const platform::crypto::Bytes& payload, const std::vector<TrustedUnifiedOpenPinChange>& openPinChanges,
    TrustedUnifiedReplayRetention retention) {
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = request.operation();
    result.payload = payload;

    // The decision identifier is formed from the operation and the request identifier, so a retry
    // of the same request presents the same one. The decision also names the view published at
    // this moment as the one it expects.
    TrustedUnifiedDecision decision = native_authority_internal::replayableDecision(
        "xpc-" + request.operation() + "-" + request.requestID(), store_->publishedView().viewHash, request, key,
        std::move(result), retention);
    // The pins travel in the same decision as the replay entry, so neither is submitted without
    // the other.
    decision.openPinChanges = openPinChanges;
    const TrustedUnifiedDecisionReceipt receipt = store_->decide(decision);

    // When the store recognises a repeat, its recorded payload is sent in place of the one just
    // computed, so the peer gets the first answer again. The payload passed in serves only when
    // the receipt carries no result.
    platform::crypto::Bytes answered = receipt.replayResult ? receipt.replayResult->payload : payload;
    return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, request.operation(), receipt.replayed,
                                                 std::move(answered), std::nullopt, std::nullopt);
}

// Must be called from inside a catch block. The bare throw picks up the exception being handled,
// and with none active it ends the process. Handlers can thus share one list of translations.
void TrustedNativeUnifiedProtectedCoreAuthority::rethrowAsDataPlaneFailure() {
    try {
        throw;
    } catch (const TrustedXPCDataPlaneFailure&) {
        // Already in the peer's terms, so it keeps its code and its detail.
        throw;
    } catch (const trusted_core::TrustedViewStoreError& error) {
        throw translate(error);
    } catch (const TrustedUnifiedAuthorityError& error) {
        throw translate(error);
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on as it is; without this clause the catch-all below
        // would report it as an input/output failure.
        throw;
    } catch (...) {
        throw dispatchFailure(TrustedXPCDataPlaneErrorCode::ioFailure);
    }
}

// --- Cartridge check, replay acknowledgement and the lifecycle helpers.

// Answers whether the descriptor is the enrolled cartridge; writes nothing
// and needs no activation.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::checkCartridge(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request) {
    const TrustedUnifiedEnrollment enrollment = store_->enrollment();
    const auto descriptor = trusted_ipc::TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedCartridgeDescriptor>(
        request);
    // Throws on a mismatch, so the reply below is reached only by a matching descriptor. The
    // answer is in the message; the payload stays empty.
    validateCartridge(descriptor, enrollment);
    return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, "cartridge-binding-valid", false, {},
                                                 std::nullopt, std::nullopt);
}

// Retires the stored reply the payload names, for the peer whose live scope
// sent it. Store refusals travel with codes of their own: an unknown key or
// digest is the caller's mistake, a key acknowledged under another digest a
// replay conflict, anything else of the store an unavailable core.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::acknowledgeReplay(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request,
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    // Only the authority store's errors are given new codes at the end of this block. The
    // data-plane failures thrown inside it, with their details, pass through unchanged.
    try {
        const std::optional<trusted_ipc::TrustedXPCDataPlaneScope> scope = request.scope();
        if (!scope) throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, "replay-ack-scope");
        // Proves the scope bound to this peer and live; the view is not used.
        static_cast<void>(store_->resolveBoundView(*scope, request.peerSessionBindingHash(),
                                                   peerAuthority.recoveryIdentityHash, clock_(), false));

        const auto acknowledgement =
            trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedXPCReplayAcknowledgementPayload>(
                platform::crypto::ByteView(request.payload()));
        acknowledgement.validate();
        // Only the bytes its writer sends are acknowledged: the codec's own encoding.
        if (trusted_ipc::TrustedXPCVolumeWireCodec::encode(acknowledgement) != request.payload()) {
            throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, "replay-ack-canonical");
        }

        // The identity in the key comes from the authenticated peer context and not from the
        // payload, so a peer can name only entries kept under its own recovery identity.
        const TrustedUnifiedReplayKey key{peerAuthority.recoveryIdentityHash, acknowledgement.operation,
                                          acknowledgement.stableID, acknowledgement.chunkIndex};
        // The identifier is derived from the payload, so sending the same acknowledgement twice
        // yields the same decision. The canonical check above matters here, since two encodings of
        // one value would hash to two identifiers. The first 48 of the 64 hex digits are kept.
        const std::string decisionID =
            "xpc-replay-ack-" +
            trusted_ipc::TrustedIPCSHA256::hex(platform::crypto::ByteView(request.payload())).substr(0, 48);
        store_->acknowledgeReplay(key, acknowledgement.digest, decisionID);
    } catch (const TrustedUnifiedAuthorityError& error) {
        switch (error.errorCase()) {
            case TrustedUnifiedAuthorityError::Case::conflict:
                throw dispatchFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
            case TrustedUnifiedAuthorityError::Case::replayConflict:
                throw dispatchFailure(TrustedXPCDataPlaneErrorCode::replayConflict);
            // Coarser than translate: a corrupt store, for example, is an integrity failure there
            // but unavailable here.
            default:
                throw dispatchFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        }
    }
    return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, "replay-acknowledged", false, {},
                                                 std::nullopt, std::nullopt);
}

// Rebuilds the reply to a repeated cartridge operation from its stored result. The recorded mount
// access is returned as it stands, whereas provisional access is first compared with the live
// mount.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::cartridgeReplayReply(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, const TrustedUnifiedReplayResult& replay,
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    std::optional<trusted_ipc::TrustedXPCMountAccess> mountAccess;
    // Access is rebuilt only when all four fields are present; a record with some of them gives a
    // reply without mount access.
    if (replay.mountID && replay.mountIncarnationID && replay.rebindCapability && replay.activePeerSessionBindingHash) {
        mountAccess = trusted_ipc::TrustedXPCMountAccess{*replay.mountID, *replay.mountIncarnationID,
                                                         *replay.rebindCapability, *replay.activePeerSessionBindingHash};
    }

    std::optional<trusted_ipc::TrustedXPCProvisionalMountAccess> provisionalAccess;
    // The same rule for the six provisional fields. The check also makes the dereferences below
    // valid.
    if (replay.provisionalID && replay.provisionalMountID && replay.provisionalMountIncarnationID &&
        replay.provisionalCommitCapability && replay.provisionalAbortCapability &&
        replay.provisionalExpiresAtMilliseconds) {
        // The prepared mount must still be live and exactly the one recorded.
        const TrustedUnifiedProvisionalMountChange live = store_->provisionalMount(
            *replay.provisionalID, peerAuthority.recoveryIdentityHash, request.peerSessionBindingHash(), clock_());
        // The capabilities are handed out again only if identity, both capabilities and expiry
        // still agree with the live mount. A mount whose expiry has changed is refused even though
        // its identifiers match.
        if (live.mountID != *replay.provisionalMountID ||
            live.mountIncarnationID != *replay.provisionalMountIncarnationID ||
            live.commitCapability != *replay.provisionalCommitCapability ||
            live.abortCapability != *replay.provisionalAbortCapability ||
            live.expiresAtMilliseconds != *replay.provisionalExpiresAtMilliseconds) {
            throw dispatchFailure(TrustedXPCDataPlaneErrorCode::permissionDenied);
        }
        // The session binding comes from the present request, under which the live mount was just
        // looked up; the other values come from the record.
        provisionalAccess = trusted_ipc::TrustedXPCProvisionalMountAccess{
            *replay.provisionalID,
            *replay.provisionalMountID,
            *replay.provisionalMountIncarnationID,
            *replay.provisionalCommitCapability,
            *replay.provisionalAbortCapability,
            *replay.provisionalExpiresAtMilliseconds,
            request.peerSessionBindingHash()};
    }

    std::optional<TrustedXPCDataPlaneErrorCode> code;
    // A recorded refusal is replayed as a refusal: the success flag, the code and the message come
    // from the record and not from the present state.
    if (replay.code) code = trusted_ipc::parseTrustedXPCDataPlaneErrorCode(*replay.code);
    return trusted_ipc::TrustedXPCDataPlaneReply(request, replay.ok, code, replay.message, true, replay.payload,
                                                 mountAccess, provisionalAccess);
}

void TrustedNativeUnifiedProtectedCoreAuthority::validateCartridge(
    const trusted_ipc::TrustedCartridgeDescriptor& descriptor, const TrustedUnifiedEnrollment& enrollment) {
    // The view is compared with the enrolment's genesis view and not with the published one, so a
    // descriptor goes on matching after later commits. The four mismatches share one code, and the
    // peer is not told which field differed.
    if (descriptor.volumeUUID() != enrollment.cartridgeVolumeUUID ||
        descriptor.namespaceDigest() != enrollment.namespaceDigest ||
        descriptor.expectedViewHash() != enrollment.genesisViewHash ||
        descriptor.bindingDigest() != enrollment.cartridgeBindingDigest) {
        throw dispatchFailure(TrustedXPCDataPlaneErrorCode::permissionDenied);
    }
}

std::string TrustedNativeUnifiedProtectedCoreAuthority::randomAuthorityHash(const std::string& label) const {
    // The fixed prefix and the label keep hashes made for different purposes apart, and the UUID
    // makes each one new. With an injected UUID source that repeats itself, the same label gives
    // the same hash again.
    return trusted_ipc::TrustedIPCSHA256::hex("quillbank-unified-v2:" + label + ":" + randomUUID_());
}

// Works in two steps so that the blame falls rightly: a malformed request identifier is the
// caller's invalid argument, while a failure to mint from a valid one is an integrity failure.
trusted_ipc::TrustedWireLeaseID TrustedNativeUnifiedProtectedCoreAuthority::wireLeaseID(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, const trusted_ipc::TrustedWireMountID& mountID,
    const std::string& mountIncarnationID) {
    // An optional, because the value is created inside the try block but needed after it.
    std::optional<trusted_ipc::TrustedWireRequestID> requestID;
    try {
        requestID = trusted_ipc::TrustedWireRequestID::validating(request.requestID());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw dispatchFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
    }
    try {
        // The lease is tied to the request, the mount and the mount's incarnation; no clock
        // reading or random value is passed in.
        return trusted_ipc::TrustedWireLeaseID::minted(*requestID, mountID, mountIncarnationID);
    } catch (const TrustedXPCDataPlaneFailure&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw dispatchFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
    }
}

// Returns a copy that differs in its kind alone. Identifiers, capabilities and expiry carry over,
// so the new change refers to the same provisional mount, and the caller's record is left
// untouched.
TrustedUnifiedProvisionalMountChange TrustedNativeUnifiedProtectedCoreAuthority::provisionalChange(
    TrustedUnifiedProvisionalMountChange::Kind kind, const TrustedUnifiedProvisionalMountChange& change) {
    TrustedUnifiedProvisionalMountChange copy = change;
    copy.kind = kind;
    return copy;
}

}  // namespace orvel::trusted_core_service
