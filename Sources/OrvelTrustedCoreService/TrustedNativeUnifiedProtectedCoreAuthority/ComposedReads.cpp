#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <exception>
#include <new>
#include <utility>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"

namespace orvel::trusted_core_service {

// The positions enumeration pages resume from.
class TrustedNativeEnumerationCursorCache {};

namespace {

using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCDataPlaneOperation;
using trusted_ipc::TrustedXPCVolumeWireCodec;

TrustedXPCDataPlaneFailure composedFailure(TrustedXPCDataPlaneErrorCode code) { return TrustedXPCDataPlaneFailure(code); }

}  // namespace

std::shared_ptr<TrustedNativeEnumerationCursorCache>
TrustedNativeUnifiedProtectedCoreAuthority::makeEnumerationCursorCache() {
    return std::make_shared<TrustedNativeEnumerationCursorCache>();
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::handleComposedDataPlane(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, TrustedXPCDataPlaneOperation operation,
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    try {
        if (!projection_) throw composedFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        const std::optional<trusted_ipc::TrustedXPCDataPlaneScope> scope = request.scope();
        if (!scope) throw composedFailure(TrustedXPCDataPlaneErrorCode::staleLease);
        const std::int64_t now = clock_();
        const std::string& recoveryIdentityHash = peerAuthority.recoveryIdentityHash;
        TrustedUnifiedPublishedView view =
            store_->resolveBoundView(*scope, request.peerSessionBindingHash(), recoveryIdentityHash, now, false);
        TrustedUnifiedReplayKey key{recoveryIdentityHash, request.operation(), request.requestID(),
                                    request.fields().chunkIndex};

        if (const auto replay = store_->replay(key, request.replayDigest(), request.requestID())) {
            if (operation == TrustedXPCDataPlaneOperation::read) return replayRead(request, *replay, *projection_);
            std::optional<TrustedXPCDataPlaneErrorCode> code;
            if (replay->code) code = trusted_ipc::parseTrustedXPCDataPlaneErrorCode(*replay->code);
            return trusted_ipc::TrustedXPCDataPlaneReply(request, replay->ok, code, replay->message, true,
                                                         replay->payload, std::nullopt, std::nullopt);
        }

        const trusted_core::TrustedProjectionViewCoordinate coordinate{view.viewHash, view.generationID,
                                                                       view.routeHash};
        const ComposedRequest composed{request, *scope,      std::move(view),      coordinate,
                                       std::move(key), now, recoveryIdentityHash, *projection_};
        switch (operation) {
            case TrustedXPCDataPlaneOperation::lookup:
                return composedLookup(composed,
                                      TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedLookupPayload>(request));
            case TrustedXPCDataPlaneOperation::enumerate:
                return composedEnumerate(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedEnumeratePayload>(request));
            case TrustedXPCDataPlaneOperation::attributes:
                return composedAttributes(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedAttributesPayload>(request));
            case TrustedXPCDataPlaneOperation::statistics:
                return composedStatistics(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedAccessPayload>(request));
            case TrustedXPCDataPlaneOperation::synchronize:
                return composedSynchronize(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedSynchronizePayload>(request));
            case TrustedXPCDataPlaneOperation::openFile:
                return openFile(composed,
                                TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedOpenPayload>(request));
            case TrustedXPCDataPlaneOperation::closeFile:
                return closeFile(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedCloseOpenPayload>(request));
            case TrustedXPCDataPlaneOperation::read:
                return readFile(composed,
                                TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedReadPayload>(request));
            default:
                throw composedFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        }
    } catch (const TrustedXPCDataPlaneFailure&) {
        throw;
    } catch (const trusted_core::TrustedViewStoreError& error) {
        throw translate(error);
    } catch (const TrustedUnifiedAuthorityError& error) {
        throw translate(error);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw composedFailure(TrustedXPCDataPlaneErrorCode::ioFailure);
    }
}

// --- The four view reads and synchronize.

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedLookup(
    const ComposedRequest&, const trusted_ipc::TrustedLookupPayload&) {
    throw composedFailure(TrustedXPCDataPlaneErrorCode::unsupported);
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedEnumerate(
    const ComposedRequest&, const trusted_ipc::TrustedEnumeratePayload&) {
    throw composedFailure(TrustedXPCDataPlaneErrorCode::unsupported);
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedAttributes(
    const ComposedRequest&, const trusted_ipc::TrustedAttributesPayload&) {
    throw composedFailure(TrustedXPCDataPlaneErrorCode::unsupported);
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedStatistics(
    const ComposedRequest&, const trusted_ipc::TrustedAccessPayload&) {
    throw composedFailure(TrustedXPCDataPlaneErrorCode::unsupported);
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedSynchronize(
    const ComposedRequest&, const trusted_ipc::TrustedSynchronizePayload&) {
    throw composedFailure(TrustedXPCDataPlaneErrorCode::unsupported);
}

trusted_ipc::TrustedVolumeNode TrustedNativeUnifiedProtectedCoreAuthority::volumeNode(
    const trusted_core::TrustedNodeRecord&, const trusted_ipc::TrustedXPCDataPlaneRequest&,
    const trusted_ipc::TrustedXPCDataPlaneScope&, const trusted_core::TrustedProjectionViewCoordinate&,
    const trusted_core::TrustedProtectedViewStore&) {
    throw composedFailure(TrustedXPCDataPlaneErrorCode::unsupported);
}

std::uint64_t TrustedNativeUnifiedProtectedCoreAuthority::directoryVerifier(const std::string&, const std::string&) {
    return 1;
}

trusted_ipc::TrustedWireLeaseID TrustedNativeUnifiedProtectedCoreAuthority::wireSuccessorLeaseID(
    const std::string&, const std::string&, const std::string&) {
    throw composedFailure(TrustedXPCDataPlaneErrorCode::unsupported);
}

std::int64_t TrustedProtectedTimestamp::successor(std::optional<std::int64_t>, std::int64_t) {
    throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::capacityUnavailable);
}

}  // namespace orvel::trusted_core_service
