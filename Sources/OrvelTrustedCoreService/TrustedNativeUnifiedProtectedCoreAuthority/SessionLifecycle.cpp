#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/ReplayableDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRefreshPlan.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedTerminationPlan.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRefreshPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSessionReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"

namespace orvel::trusted_core_service {

namespace {

using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCDataPlaneOperation;
using trusted_ipc::TrustedXPCVolumeWireCodec;

// The lease a refresh offers the store lives this long.
constexpr std::int64_t kSessionLifecycleLeaseMilliseconds = 300000;
// What one decision of a session's end may encode: the store's decision
// bound less what the journal envelope adds around it, as the store's own
// detaches reckon.
constexpr std::size_t kSessionLifecycleEnvelopeAllowance = 1024;
constexpr std::size_t kSessionLifecycleDecisionByteBudget =
    static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumDecisionBytes) - kSessionLifecycleEnvelopeAllowance;

TrustedXPCDataPlaneFailure sessionLifecycleFailure(TrustedXPCDataPlaneErrorCode code) {
    return TrustedXPCDataPlaneFailure(code);
}

// The decision identifier of a session request; empty for an operation that
// is no session operation.
std::string sessionLifecycleDecisionID(TrustedXPCDataPlaneOperation operation,
                                       const trusted_ipc::TrustedXPCDataPlaneRequest& request) {
    switch (operation) {
        case TrustedXPCDataPlaneOperation::refresh:
            return "xpc-session-refresh-" + request.requestID();
        case TrustedXPCDataPlaneOperation::closeSession:
        case TrustedXPCDataPlaneOperation::revokeSession:
            return "xpc-session-" + request.operation() + "-" + request.requestID();
        default:
            return {};
    }
}

template <typename Record>
std::size_t sessionLifecycleEncodedSize(const Record& record) {
    return TrustedUnifiedCanonical::data(record).size();
}

// The session's access as the payload must name it.
void requireSessionLifecycleAccess(const trusted_ipc::TrustedVolumeAccess& access,
                                   const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                   const trusted_ipc::TrustedXPCDataPlaneScope& scope) {
    if (access.sessionID != request.fields().sessionID || access.mountID != scope.mountID ||
        access.leaseID != scope.leaseID || access.viewHash != scope.viewHash ||
        access.generationID != scope.generationID) {
        throw sessionLifecycleFailure(TrustedXPCDataPlaneErrorCode::staleLease);
    }
}

// A session decision against the published view `viewHash`, keyed by the
// request and retained until expiry.
TrustedUnifiedDecision sessionLifecycleDecision(std::string decisionID, const std::string& viewHash,
                                                const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                const TrustedUnifiedReplayKey& key, TrustedUnifiedReplayResult result,
                                                std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles,
                                                std::vector<TrustedUnifiedOpenPinChange> openPinChanges) {
    TrustedUnifiedDecision decision = native_authority_internal::replayableDecision(
        std::move(decisionID), viewHash, request, key, std::move(result),
        TrustedUnifiedReplayRetention::retainedUntilExpiry);
    decision.lifecycles = std::move(lifecycles);
    decision.openPinChanges = std::move(openPinChanges);
    return decision;
}

// Splits the unpins of a session's end that do not fit its decision into
// unkeyed decisions of their own, each within the byte budget, in plan
// order. Each is named after the end's decision and its own unpins, so a
// retry that plans the same unpins meets the same decision and one that
// plans fewer (some were committed before a crash) names new ones.
std::vector<TrustedUnifiedDecision> sessionLifecycleUnpinBatches(const std::string& endDecisionID,
                                                                 const std::string& viewHash,
                                                                 std::vector<TrustedUnifiedOpenPinChange> unpins) {
    std::vector<TrustedUnifiedDecision> batches;
    std::size_t next = 0;
    while (next < unpins.size()) {
        TrustedUnifiedDecision batch;
        // A placeholder of the final identifier's length, so the size counts it.
        batch.decisionID = "xpc-session-unpin-" + std::string(64, '0');
        batch.expectedViewHash = viewHash;
        std::size_t bytes = sessionLifecycleEncodedSize(batch);
        while (next < unpins.size()) {
            // Every member adds its bytes and one separating comma.
            const std::size_t added = sessionLifecycleEncodedSize(unpins[next]) + 1;
            if (!batch.openPinChanges.empty() && bytes + added > kSessionLifecycleDecisionByteBudget) break;
            bytes += added;
            batch.openPinChanges.push_back(std::move(unpins[next++]));
        }
        std::string named = endDecisionID;
        for (const TrustedUnifiedOpenPinChange& unpin : batch.openPinChanges) {
            named += '\n';
            named += TrustedUnifiedCanonical::data(unpin);
        }
        batch.decisionID = "xpc-session-unpin-" + TrustedUnifiedCanonical::hashBytes(named);
        batches.push_back(std::move(batch));
    }
    return batches;
}

}  // namespace

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::handleSessionLifecycle(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, TrustedXPCDataPlaneOperation operation,
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    try {
        const std::optional<trusted_ipc::TrustedXPCDataPlaneScope> requestScope = request.scope();
        if (!projection_ || !projectionCoordinator_ || !requestScope) {
            throw sessionLifecycleFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        }
        const trusted_ipc::TrustedXPCDataPlaneScope& scope = *requestScope;
        const trusted_core::TrustedProtectedViewStore& projection = *projection_;

        // Decision identifiers carry the client's request identifier. The
        // replay lookup below refuses any request identifier that is not a
        // wire request identifier (86 characters), so a new request always
        // names a decision identifier the store takes.
        std::string decisionID = sessionLifecycleDecisionID(operation, request);

        const std::string& recoveryIdentity = peerAuthority.recoveryIdentityHash;
        const TrustedUnifiedReplayKey key{recoveryIdentity, request.operation(), request.requestID(),
                                          request.fields().chunkIndex};
        if (const auto stored = store_->replay(key, request.replayDigest(), request.requestID())) {
            // The answer stands only once the pending projection work is done.
            static_cast<void>(projectionCoordinator_->recover());
            std::optional<TrustedXPCDataPlaneErrorCode> code;
            if (stored->code) code = trusted_ipc::parseTrustedXPCDataPlaneErrorCode(*stored->code);
            return trusted_ipc::TrustedXPCDataPlaneReply(request, stored->ok, code, stored->message, true,
                                                         stored->payload, std::nullopt, std::nullopt);
        }

        const std::int64_t now = clock_();
        const TrustedUnifiedPublishedView published = store_->publishedView();
        const TrustedUnifiedEnrollment enrollment = store_->enrollment();
        if (decisionID.empty()) throw sessionLifecycleFailure(TrustedXPCDataPlaneErrorCode::unavailable);

        TrustedUnifiedReplayResult result;
        result.ok = true;
        result.message = request.operation();

        if (operation == TrustedXPCDataPlaneOperation::refresh) {
            const auto payload = TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedRefreshPayload>(request);
            requireSessionLifecycleAccess(payload.access, request, scope);
            std::optional<trusted_ipc::TrustedWireMountID> mountID;
            try {
                mountID = trusted_ipc::TrustedWireMountID::validating(scope.mountID);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
                throw sessionLifecycleFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
            }
            const std::string nextLeaseID = wireLeaseID(request, *mountID, scope.mountIncarnationID).rawValue();
            // A clock within five minutes of the 64-bit end offers the
            // largest expiry instead of wrapping; the plan judges it.
            const std::int64_t nextLeaseExpiresAt =
                now > std::numeric_limits<std::int64_t>::max() - kSessionLifecycleLeaseMilliseconds
                    ? std::numeric_limits<std::int64_t>::max()
                    : now + kSessionLifecycleLeaseMilliseconds;
            TrustedUnifiedRefreshPlan plan = store_->refreshPlan(
                scope, request.peerSessionBindingHash(), recoveryIdentity, nextLeaseID, nextLeaseExpiresAt, now);

            // The refreshed session always addresses the published view.
            const trusted_ipc::TrustedXPCDataPlaneScope refreshed{
                enrollment.accountID, enrollment.checkoutID, enrollment.namespaceID, scope.mountID,
                scope.mountIncarnationID, plan.resultingLeaseID, published.viewHash, published.generationID};
            refreshed.validate();
            const trusted_core::TrustedProjectionViewCoordinate coordinate{published.viewHash, published.generationID,
                                                                           published.routeHash};
            const trusted_core::TrustedNodeRecord rootRecord =
                projection.projectionAttributes(coordinate, projection.authoritativeRootLogicalID());
            trusted_ipc::TrustedSessionReply reply;
            reply.session.access = trusted_ipc::TrustedVolumeAccess{request.fields().sessionID, scope.mountID,
                                                                    plan.resultingLeaseID, published.viewHash,
                                                                    published.generationID};
            reply.session.volumeUUID = enrollment.cartridgeVolumeUUID;
            reply.session.namespaceDigest = enrollment.namespaceDigest;
            reply.session.root = volumeNode(rootRecord, request, refreshed, coordinate, projection);
            reply.session.readOnly = plan.readOnly;
            reply.scope = refreshed;
            platform::crypto::Bytes built = TrustedXPCVolumeWireCodec::encode(reply);
            result.payload = built;

            const TrustedUnifiedDecisionReceipt receipt =
                store_->decide(sessionLifecycleDecision(std::move(decisionID), published.viewHash, request, key,
                                                        std::move(result), std::move(plan.lifecycles), {}));
            static_cast<void>(projectionCoordinator_->recover());
            platform::crypto::Bytes answered = receipt.replayResult ? receipt.replayResult->payload : std::move(built);
            return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, request.operation(),
                                                         receipt.replayed, std::move(answered), std::nullopt,
                                                         std::nullopt);
        }

        // Close and revoke.
        const auto payload = TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedAccessPayload>(request);
        requireSessionLifecycleAccess(payload.access, request, scope);
        const bool revoke = request.operation() == "view.revoke";
        TrustedUnifiedTerminationPlan plan =
            store_->terminationPlan(scope, request.peerSessionBindingHash(), recoveryIdentity, revoke, now);

        TrustedUnifiedDecision end =
            sessionLifecycleDecision(decisionID, published.viewHash, request, key, std::move(result),
                                     {std::move(plan.lifecycle)}, std::move(plan.openPinChanges));
        // A mount with many open files ends in several decisions: its unpins
        // first, in decisions that fit, then the end itself with its answer.
        if (sessionLifecycleEncodedSize(end) > kSessionLifecycleDecisionByteBudget) {
            std::vector<TrustedUnifiedDecision> batches =
                sessionLifecycleUnpinBatches(decisionID, published.viewHash, std::move(end.openPinChanges));
            end.openPinChanges.clear();
            for (const TrustedUnifiedDecision& batch : batches) static_cast<void>(store_->decide(batch));
        }
        const TrustedUnifiedDecisionReceipt receipt = store_->decide(end);
        static_cast<void>(projectionCoordinator_->recover());
        return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, request.operation(),
                                                     receipt.replayed, {}, std::nullopt, std::nullopt);
    } catch (...) {
        rethrowAsDataPlaneFailure();
    }
}

}  // namespace orvel::trusted_core_service
