#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerHandler.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedAuthenticatedXPCPeerIdentity.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

namespace ipc = trusted_ipc;
using platform::crypto::Bytes;
using platform::crypto::ByteView;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using FrameCodec = ipc::TrustedBoundedXPCFrameCodec;
using FrameError = ipc::TrustedBoundedXPCFrameError;
using Op = ipc::TrustedBoundedXPCOperation;
using SyncOp = ipc::TrustedSyncAgentOperation;
using XPCCase = ipc::TrustedXPCError::Case;
using DataCode = ipc::TrustedXPCDataPlaneErrorCode;

ipc::TrustedXPCReply success(std::string message) {
    ipc::TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.message = std::move(message);
    return reply;
}

// A backend call of a control operation: a control error it raises becomes
// the failure reply, sent as a success frame; anything else goes on.
template <typename Call>
std::optional<ipc::TrustedXPCReply> controlCall(Call&& call) {
    try {
        call();
    } catch (const ipc::TrustedXPCError& error) {
        return ipc::TrustedXPCReply::failure(error);
    }
    return std::nullopt;
}

// The reply a sync-agent handler delivers within the call (the last one when
// it delivers several); `unavailable` when it delivered none.
template <typename Reply, typename Call>
Reply deliveredReply(Call&& call) {
    std::optional<Reply> box;
    call([&box](const Reply& reply) { box = reply; });
    if (!box) throw ipc::TrustedXPCError(XPCCase::unavailable);
    return std::move(*box);
}

void requireSessionBinding(const std::string& granted, const std::string& requested) {
    if (granted != requested) throw ipc::TrustedXPCError(XPCCase::sessionDenied);
}

bool isMountAdapterOperation(Op operation) {
    switch (operation) {
        case Op::mount:
        case Op::rebind:
        case Op::acquire:
        case Op::renew:
        case Op::release: return true;
        default: return ipc::dataPlaneOperation(operation).has_value();
    }
}

bool isSyncAgentOperation(Op operation) {
    switch (operation) {
        case Op::syncSubmitEvidence:
        case Op::syncFetchOutbox:
        case Op::syncAcknowledgeUpload:
        case Op::syncControl:
        case Op::syncAcknowledgeReplay: return true;
        default: return false;
    }
}

ipc::TrustedBoundedXPCContext requestContext(const platform::xpc::XpcDictionary& message) {
    return ipc::TrustedBoundedXPCContext(message.uint64("c0").value_or(0), message.uint64("c1").value_or(0),
                                         message.uint64("c2").value_or(0), message.uint64("c3").value_or(0));
}

}  // namespace

ipc::TrustedBoundedXPCAdmission TrustedBoundedXPCPeerHandler::defaultAdmission(
    const ipc::TrustedCodeRequirementProfile& profile, TrustedBoundedXPCPeerConnection& connection,
    const platform::xpc::XpcDictionary& message) {
    return ipc::TrustedAuthenticatedXPCPeerIdentity::admitReceivedMessage(connection.codeIdentity(), profile,
                                                                         connection.facts(), message);
}

TrustedBoundedXPCPeerHandler::TrustedBoundedXPCPeerHandler(
    std::shared_ptr<TrustedBoundedXPCPeerConnection> connection, ipc::TrustedCodeRequirementProfile profile,
    std::string serviceBuild, std::shared_ptr<ipc::TrustedProtectedCoreBackend> backend,
    std::shared_ptr<ipc::TrustedSyncAgentBackend> syncAgentBackend,
    std::shared_ptr<const ipc::TrustedSyncAgentTrustPolicy> syncAgentTrustPolicy,
    std::shared_ptr<ipc::TrustedSyncAgentReplayLedger> syncAgentReplayLedger,
    std::shared_ptr<ipc::TrustedBoundedXPCCopyMetrics> metrics,
    std::shared_ptr<TrustedGovernedConnectionRegistry> connectionRegistry, AdmissionProvider admissionProvider,
    FrameRefusalObserver frameRefusalObserver, ApplicationRefusalObserver applicationRefusalObserver,
    std::shared_ptr<ipc::TrustedXPCNonceSource> nonceSource)
    : connection_(std::move(connection)),
      profile_(std::move(profile)),
      serviceBuild_(std::move(serviceBuild)),
      backend_(std::move(backend)),
      metrics_(std::move(metrics)),
      authorizer_(std::make_shared<ipc::TrustedXPCSessionAuthorizer>(
          profile_, profile_.authenticatedBuildIdentity(), serviceBuild_,
          ipc::TrustedXPCPeerFacts{connection_ ? connection_->facts().auditSessionIdentifier : 0,
                                   connection_ ? connection_->facts().effectiveUserIdentifier : 0,
                                   connection_ ? connection_->facts().effectiveGroupIdentifier : 0,
                                   connection_ ? connection_->facts().processIdentifier : 0},
          std::move(nonceSource))),
      connectionRegistry_(std::move(connectionRegistry)),
      syncHandler_(authorizer_, syncAgentBackend, syncAgentTrustPolicy, syncAgentReplayLedger),
      admissionProvider_(admissionProvider ? std::move(admissionProvider) : AdmissionProvider(&defaultAdmission)),
      frameRefusalObserver_(frameRefusalObserver ? std::move(frameRefusalObserver)
                                                 : FrameRefusalObserver([](const FrameError&) {})),
      applicationRefusalObserver_(applicationRefusalObserver ? std::move(applicationRefusalObserver)
                                                             : ApplicationRefusalObserver([](std::string_view) {})) {
    if (!connection_ || !backend_ || !metrics_ || !connectionRegistry_) {
        throw std::invalid_argument("a peer handler needs its connection, backend, metrics and registry");
    }
    if (profile_.role == ipc::TrustedXPCRole::syncAgent &&
        (!syncAgentBackend || !syncAgentTrustPolicy || !syncAgentReplayLedger)) {
        throw std::invalid_argument("a sync-agent peer handler needs the sync-agent backend, policy and ledger");
    }
}

TrustedGovernedConnectionAdmission::Decision TrustedBoundedXPCPeerHandler::accept() {
    auto self = shared_from_this();
    return TrustedGovernedConnectionAdmission::admit(
        authorizer_, *connectionRegistry_,
        [&] {
            connection_->setEventHandler([self](const TrustedBoundedXPCPeerEvent& event) { self->receive(event); });
            connection_->activate();
        },
        [&] { connection_->cancel(); });
}

void TrustedBoundedXPCPeerHandler::receive(const TrustedBoundedXPCPeerEvent& event) {
    const auto* message = std::get_if<platform::xpc::XpcDictionary>(&event);
    if (!message) {
        revoke();
        return;
    }
    // Unknown codes and a missing key name health in refusal replies.
    const Op refusalOperation =
        ipc::parseTrustedBoundedXPCOperation(message->uint64("op").value_or(0)).value_or(Op::health);

    ipc::TrustedBoundedXPCAdmission admission;
    try {
        admission = admissionProvider_(profile_, *connection_, *message);
    } catch (...) {
        applicationRefusalObserver_(peerRequirementRefused);
        revoke();
        connection_->cancel();
        return;
    }

    try {
        if (expectedFrameSequence_ == ~std::uint64_t{0}) throw FrameError(FrameError::Case::sequenceExhausted);
        const auto parsed = FrameCodec::parseRequest(*message, admission, expectedFrameSequence_, *metrics_);
        // Spent as soon as the frame parses, also by a frame dispatch refuses.
        ++expectedFrameSequence_;
        const Bytes payload = dispatch(parsed);
        connection_->send(
            FrameCodec::makeResponse(message, parsed.operation, parsed.sequence, statusSuccess, parsed.context, payload));
    } catch (const FrameError& error) {
        frameRefusalObserver_(error);
        sendRefusal(*message, refusalOperation, error);
    } catch (const ipc::TrustedXPCError& error) {
        applicationRefusalObserver_(error.wireCode());
        sendApplicationRefusal(*message, refusalOperation);
    } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
        applicationRefusalObserver_(ipc::wireText(failure.code()));
        sendApplicationRefusal(*message, refusalOperation);
    } catch (...) {
        applicationRefusalObserver_(authorityRefusedCode);
        sendApplicationRefusal(*message, refusalOperation);
    }
}

void TrustedBoundedXPCPeerHandler::requireRoleAllows(Op operation) const {
    bool allowed = operation == Op::negotiate || operation == Op::health;
    switch (profile_.role) {
        case ipc::TrustedXPCRole::mountAdapter: allowed = allowed || isMountAdapterOperation(operation); break;
        case ipc::TrustedXPCRole::hostControl: break;
        case ipc::TrustedXPCRole::syncAgent: allowed = allowed || isSyncAgentOperation(operation); break;
    }
    if (!allowed) throw FrameError(FrameError::Case::operationDenied);
}

trusted_ipc::Bytes TrustedBoundedXPCPeerHandler::dispatch(const ipc::TrustedBoundedXPCParsedFrame& frame) {
    requireRoleAllows(frame.operation);
    const ByteView payload(frame.payload.data(), frame.payload.size());
    constexpr auto mountAdapter = ipc::TrustedXPCRole::mountAdapter;

    switch (frame.operation) {
        case Op::negotiate: {
            const auto request = Codec::decodeNegotiation(payload);
            auto session = authorizer_->negotiate(request);
            auto reply = success("authenticated");
            reply.sessionID = std::move(session.sessionID);
            reply.peerSessionBindingHash = std::move(session.peerSessionBindingHash);
            reply.serverNonce = std::move(session.serverNonce);
            reply.serviceBuild = std::move(session.serviceBuild);
            return Codec::encode(reply);
        }
        case Op::mount: {
            const auto request = Codec::decodeMount(payload);
            ipc::TrustedXPCRequestValidation::mount(request);
            authorizer_->authorize(request, mountAdapter);
            const auto context = authorizer_->peerAuthorityContext();
            std::optional<ipc::TrustedXPCMountAccess> access;
            if (auto failure = controlCall([&] { access = backend_->mount(request, context); })) {
                return Codec::encode(*failure);
            }
            requireSessionBinding(access->activePeerSessionBindingHash, request.peerSessionBindingHash);
            auto reply = success("mounted");
            reply.mountID = access->mountID;
            reply.mountIncarnationID = access->mountIncarnationID;
            reply.rebindCapability = access->rebindCapability;
            return Codec::encode(reply);
        }
        case Op::rebind: {
            const auto request = Codec::decodeRebind(payload);
            ipc::TrustedXPCRequestValidation::rebind(request.mountID, request.mountIncarnationID,
                                                     request.rebindCapability,
                                                     request.previousPeerSessionBindingHash);
            authorizer_->authorize(request, mountAdapter);
            std::optional<ipc::TrustedXPCMountRebindReceipt> receipt;
            if (auto failure = controlCall([&] { receipt = backend_->rebind(request); })) {
                return Codec::encode(*failure);
            }
            if (receipt->mountID != request.mountID || receipt->mountIncarnationID != request.mountIncarnationID ||
                receipt->previousPeerSessionBindingHash != request.previousPeerSessionBindingHash) {
                throw ipc::TrustedXPCError(XPCCase::sessionDenied);
            }
            requireSessionBinding(receipt->activePeerSessionBindingHash, request.peerSessionBindingHash);
            auto reply = success("rebound");
            reply.mountID = receipt->mountID;
            reply.mountIncarnationID = receipt->mountIncarnationID;
            reply.previousPeerSessionBindingHash = receipt->previousPeerSessionBindingHash;
            reply.activePeerSessionBindingHash = receipt->activePeerSessionBindingHash;
            reply.receiptHash = receipt->receiptHash;
            return Codec::encode(reply);
        }
        case Op::acquire: {
            const auto request = Codec::decodeAcquire(payload);
            ipc::TrustedXPCRequestValidation::acquire(request.mountID, request.expectedViewHash,
                                                      request.leaseMilliseconds);
            authorizer_->authorize(request, mountAdapter);
            std::pair<std::string, std::string> lease;
            if (auto failure = controlCall([&] { lease = backend_->acquire(request); })) {
                return Codec::encode(*failure);
            }
            auto reply = success("leased");
            reply.leaseID = std::move(lease.first);
            reply.viewHash = std::move(lease.second);
            return Codec::encode(reply);
        }
        case Op::renew: {
            const auto request = Codec::decodeRenew(payload);
            ipc::TrustedXPCRequestValidation::renew(request.mountID, request.leaseID, request.leaseMilliseconds);
            authorizer_->authorize(request, mountAdapter);
            if (auto failure = controlCall([&] { backend_->renew(request); })) return Codec::encode(*failure);
            return Codec::encode(success("renewed"));
        }
        case Op::release: {
            const auto request = Codec::decodeRelease(payload);
            ipc::TrustedXPCRequestValidation::release(request);
            authorizer_->authorize(request, mountAdapter);
            if (auto failure = controlCall([&] { backend_->release(request); })) return Codec::encode(*failure);
            return Codec::encode(success("released"));
        }
        case Op::health: {
            const auto request = Codec::decodeSession(payload);
            if (profile_.role == ipc::TrustedXPCRole::syncAgent) {
                return Codec::encode(deliveredReply<ipc::TrustedXPCReply>(
                    [&](const auto& withReply) { syncHandler_.health(request, withReply); }));
            }
            authorizer_->authorize(request, profile_.role);
            auto reply = success("healthy");
            reply.status = backend_->health(profile_.role);
            return Codec::encode(reply);
        }
        case Op::syncSubmitEvidence: {
            const auto request = Codec::decodeSyncEvidence(payload);
            return Codec::encode(deliveredReply<ipc::TrustedSyncAgentReply>([&](const auto& withReply) {
                                     syncHandler_.submitRemoteGenerationEvidence(request, withReply);
                                 }),
                                 SyncOp::submitRemoteGenerationEvidence);
        }
        case Op::syncFetchOutbox: {
            const auto request = Codec::decodeSyncOutbox(payload);
            return Codec::encode(deliveredReply<ipc::TrustedSyncAgentReply>([&](const auto& withReply) {
                                     syncHandler_.fetchPublicationOutbox(request, withReply);
                                 }),
                                 SyncOp::fetchPublicationOutbox);
        }
        case Op::syncAcknowledgeUpload: {
            const auto request = Codec::decodeSyncReceipt(payload);
            return Codec::encode(deliveredReply<ipc::TrustedSyncAgentReply>(
                                     [&](const auto& withReply) { syncHandler_.acknowledgeUpload(request, withReply); }),
                                 SyncOp::acknowledgeUpload);
        }
        case Op::syncControl: {
            const auto request = Codec::decodeSyncReceipt(payload);
            const auto operation = ipc::parseTrustedSyncAgentOperation(request.operation);
            if (!operation || !ipc::isControl(*operation)) throw FrameError(FrameError::Case::operationDenied);
            return Codec::encode(deliveredReply<ipc::TrustedSyncAgentReply>(
                                     [&](const auto& withReply) { syncHandler_.control(request, withReply); }),
                                 *operation);
        }
        case Op::syncAcknowledgeReplay: {
            const auto request = Codec::decodeSyncReceipt(payload);
            return Codec::encode(deliveredReply<ipc::TrustedSyncAgentReply>([&](const auto& withReply) {
                                     syncHandler_.acknowledgeSemanticReplay(request, withReply);
                                 }),
                                 SyncOp::semanticReplayAcknowledgement);
        }
        default: break;
    }

    // The data plane: every failure of the backend call is the request's
    // failure reply, sent as a success frame.
    const auto request = Codec::decodeDataPlaneRequest(payload, frame.operation);
    authorizer_->authorize(request.authenticated(), mountAdapter);
    const auto context = authorizer_->peerAuthorityContext();
    const auto reply = [&]() -> ipc::TrustedXPCDataPlaneReply {
        try {
            return backend_->dataPlane(request, context);
        } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
            return ipc::TrustedXPCDataPlaneReply(request, failure);
        } catch (const ipc::TrustedXPCError& error) {
            return ipc::TrustedXPCDataPlaneReply(request, dataPlaneFailure(error));
        } catch (...) {
            return ipc::TrustedXPCDataPlaneReply(request, ipc::TrustedXPCDataPlaneFailure(DataCode::ioFailure));
        }
    }();
    return Codec::encode(reply, request);
}

ipc::TrustedXPCDataPlaneFailure TrustedBoundedXPCPeerHandler::dataPlaneFailure(const ipc::TrustedXPCError& error) {
    DataCode code = DataCode::unauthenticated;
    switch (error.errorCase()) {
        case XPCCase::replay: code = DataCode::replayConflict; break;
        case XPCCase::unavailable: code = DataCode::unavailable; break;
        case XPCCase::invalidRequest: code = DataCode::invalidArgument; break;
        case XPCCase::alreadyNegotiated:
        case XPCCase::invalidPeer:
        case XPCCase::predecessorDetachPending:
        case XPCCase::roleDenied:
        case XPCCase::sessionDenied: code = DataCode::unauthenticated; break;
    }
    return ipc::TrustedXPCDataPlaneFailure(code, error.wireCode());
}

void TrustedBoundedXPCPeerHandler::sendRefusal(const platform::xpc::XpcDictionary& replyingTo, Op operation,
                                               const FrameError& error) {
    ipc::TrustedXPCReply reply;
    reply.ok = false;
    reply.code = std::string(frameRefusedCode);
    reply.message = std::string(error.wireText());
    Bytes payload;
    try {
        payload = Codec::encode(reply);
    } catch (...) {
        payload.clear();
    }
    try {
        connection_->send(FrameCodec::makeResponse(&replyingTo, operation, replyingTo.uint64("seq").value_or(0),
                                                   statusFrameRefused, ipc::TrustedBoundedXPCContext{}, payload));
    } catch (...) {
        // A refusal that cannot be framed is not sent.
    }
}

void TrustedBoundedXPCPeerHandler::sendApplicationRefusal(const platform::xpc::XpcDictionary& replyingTo,
                                                          Op operation) {
    ipc::TrustedXPCReply reply;
    reply.ok = false;
    reply.code = std::string(authorityRefusedCode);
    reply.message = std::string(authorityRefusedCode);
    Bytes payload;
    try {
        payload = Codec::encode(reply);
    } catch (...) {
        payload.clear();
    }
    try {
        connection_->send(FrameCodec::makeResponse(&replyingTo, operation, replyingTo.uint64("seq").value_or(0),
                                                   statusApplicationRefused, requestContext(replyingTo), payload));
    } catch (...) {
        // A refusal that cannot be framed is not sent.
    }
}

void TrustedBoundedXPCPeerHandler::revoke() {
    connectionRegistry_->unregisterAuthorizer(*authorizer_);
    if (profile_.role == ipc::TrustedXPCRole::syncAgent) {
        syncHandler_.revoke();
        return;
    }
    if (const auto session = authorizer_->revoke()) {
        backend_->connectionInvalidated(profile_.role, session->peerSessionBindingHash);
    }
}

}  // namespace orvel::trusted_core_service
