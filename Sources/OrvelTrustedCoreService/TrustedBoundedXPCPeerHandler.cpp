/*
 * Serves one peer connection: it has the connection admitted, then answers requests until the
 * connection ends. `receive` takes a message through admission, frame parsing and `dispatch`, and
 * turns whatever is thrown on the way into a refusal frame or a closed connection. `dispatch`
 * checks the role, decodes the payload and calls the backend or the sync-agent handler; outside
 * the sync-agent path, operations other than negotiate are authorized before the backend is
 * called. Handler state across messages is the authorizer's session, the expected frame sequence
 * and the reply payload buffer, and `revoke` gives up the session and the registry entry.
 */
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
using PeerPayloadCodec = ipc::TrustedCanonicalXPCPayloadCodec;
using PeerFrameCodec = ipc::TrustedBoundedXPCFrameCodec;
using PeerFrameError = ipc::TrustedBoundedXPCFrameError;
using PeerOperation = ipc::TrustedBoundedXPCOperation;
using PeerSyncOperation = ipc::TrustedSyncAgentOperation;
using PeerXPCCase = ipc::TrustedXPCError::Case;
using PeerDataCode = ipc::TrustedXPCDataPlaneErrorCode;

// The common part of a successful control reply; callers add the fields of their operation before
// encoding it.
ipc::TrustedXPCReply controlSuccess(std::string message) {
    ipc::TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.message = std::move(message);
    return reply;
}

// A backend call of a control operation: a control error it raises becomes
// the failure reply, sent as a success frame; anything else goes on.
template <typename Call>
std::optional<ipc::TrustedXPCReply> backendControlCall(Call&& call) {
    // Just the backend call belongs inside. The same error type thrown by request validation or by
    // the authorizer is raised outside this helper, reaches `receive` and becomes a refusal frame
    // instead of a failure reply.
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
Reply syncDeliveredReply(Call&& call) {
    // The callback writes to this local by reference, so the handler has to reply before `call`
    // returns and must not keep the callback afterwards.
    std::optional<Reply> box;
    call([&box](const Reply& reply) { box = reply; });
    if (!box) throw ipc::TrustedXPCError(PeerXPCCase::unavailable);
    return std::move(*box);
}

// Compares the session binding the backend reports with the one the request carried, so a grant
// bound to another session is not returned to this peer.
void requireGrantedBinding(const std::string& granted, const std::string& requested) {
    if (granted != requested) throw ipc::TrustedXPCError(PeerXPCCase::sessionDenied);
}

bool isMountAdapterOperation(PeerOperation operation) {
    switch (operation) {
        case PeerOperation::mount:
        case PeerOperation::rebind:
        case PeerOperation::acquire:
        case PeerOperation::renew:
        case PeerOperation::release: return true;
        // Data-plane operations are recognised by their mapping, not listed here, so one added to
        // that mapping is allowed to the mount adapter without a change to this switch.
        default: return ipc::dataPlaneOperation(operation).has_value();
    }
}

bool isSyncAgentOperation(PeerOperation operation) {
    switch (operation) {
        case PeerOperation::syncSubmitEvidence:
        case PeerOperation::syncFetchOutbox:
        case PeerOperation::syncAcknowledgeUpload:
        case PeerOperation::syncControl:
        case PeerOperation::syncAcknowledgeReplay: return true;
        default: return false;
    }
}

ipc::TrustedBoundedXPCContext refusalRequestContext(const platform::xpc::XpcDictionary& message) {
    // Read from the raw message because the parsed frame is out of scope in the catch blocks that
    // send refusals. A missing word becomes 0: a message with just `c0` = 7 gives the context (7,
    // 0, 0, 0).
    return ipc::TrustedBoundedXPCContext(message.uint64("c0").value_or(0), message.uint64("c1").value_or(0),
                                         message.uint64("c2").value_or(0), message.uint64("c3").value_or(0));
}

}  // namespace

ipc::TrustedBoundedXPCAdmission TrustedBoundedXPCPeerHandler::defaultAdmission(
    const ipc::TrustedCodeRequirementProfile& profile, TrustedBoundedXPCPeerConnection& connection,
    const platform::xpc::XpcDictionary& message) {
    // `receive` asks for admission again for each message, so being admitted once does not cover
    // later messages.
    return ipc::TrustedAuthenticatedXPCPeerIdentity::admitReceivedMessage(connection.codeIdentity(), profile,
                                                                         connection.facts(), message);
}

// Members initialise in declaration order, whatever the order written here, so `connection_`,
// `profile_` and `serviceBuild_` must be declared before `authorizer_`, and `authorizer_` before
// `syncHandler_`. The peer facts fall back to 0 for a null connection because this list runs
// before the body can reject it. The authorizer is shared with `syncHandler_`, so both work on the
// same session state.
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
                                                 : FrameRefusalObserver([](const PeerFrameError&) {})),
      applicationRefusalObserver_(applicationRefusalObserver ? std::move(applicationRefusalObserver)
                                                             : ApplicationRefusalObserver([](std::string_view) {})) {
    if (!connection_ || !backend_ || !metrics_ || !connectionRegistry_) {
        throw std::invalid_argument("a peer handler needs its connection, backend, metrics and registry");
    }
    // Other roles may leave these three null: `requireRoleAllows` keeps sync operations from them,
    // and both `health` and `revoke` turn to `syncHandler_` for the sync-agent role alone.
    if (profile_.role == ipc::TrustedXPCRole::syncAgent &&
        (!syncAgentBackend || !syncAgentTrustPolicy || !syncAgentReplayLedger)) {
        throw std::invalid_argument("a sync-agent peer handler needs the sync-agent backend, policy and ledger");
    }
}

TrustedGovernedConnectionAdmission::Decision TrustedBoundedXPCPeerHandler::accept() {
    // The handler must already be owned by a shared pointer, or this throws `std::bad_weak_ptr`.
    auto self = shared_from_this();
    return TrustedGovernedConnectionAdmission::admit(
        authorizer_, *connectionRegistry_,
        [&] {
            // The closure keeps this handler alive while the connection holds it, and the handler
            // holds the connection in turn; the cycle is broken when the connection drops its
            // event handler on cancel or end. It is installed before activation so that no message
            // arrives without a receiver.
            connection_->setEventHandler([self](const TrustedBoundedXPCPeerEvent& event) { self->receive(event); });
            connection_->activate();
        },
        [&] { connection_->cancel(); });
}

void TrustedBoundedXPCPeerHandler::receive(const TrustedBoundedXPCPeerEvent& event) {
    const auto* message = std::get_if<platform::xpc::XpcDictionary>(&event);
    if (!message) {
        // The connection is already over here, so the session is given up but there is nothing to
        // cancel or answer.
        revoke();
        return;
    }
    // Unknown codes and a missing key name health in refusal replies.
    const PeerOperation refusalOperation =
        ipc::parseTrustedBoundedXPCOperation(message->uint64("op").value_or(0)).value_or(PeerOperation::health);

    ipc::TrustedBoundedXPCAdmission admission;
    try {
        admission = admissionProvider_(profile_, *connection_, *message);
    } catch (...) {
        // A peer that fails admission gets no refusal frame; its connection is closed. `revoke`
        // has to be called explicitly because a cancelled connection drops its event handler and
        // will not report its end to this object.
        applicationRefusalObserver_(peerRequirementRefused);
        revoke();
        connection_->cancel();
        return;
    }

    try {
        // The largest 64-bit value is kept as a stop mark: incrementing it would wrap to 0 and
        // make old sequence numbers acceptable again. Once it is reached, every further request on
        // this connection gets a frame refusal.
        if (expectedFrameSequence_ == ~std::uint64_t{0}) throw PeerFrameError(PeerFrameError::Case::sequenceExhausted);
        // The payload stays in the message the connection decoded it into.
        const auto parsed =
            PeerFrameCodec::parseRequestInPlace(*message, admission, expectedFrameSequence_, *metrics_);
        // Spent as soon as the frame parses, also by a frame dispatch refuses.
        ++expectedFrameSequence_;
        // The returned view points into `replyPayload_` and holds until the next reply is built,
        // so it has to be sent before another dispatch.
        const ByteView payload = dispatch(parsed);
        // Sending is inside the `try` as well, so a successful result that cannot be framed is
        // answered with a refusal.
        connection_->sendResponse(parsed.operation, parsed.sequence, statusSuccess, parsed.context, payload);
    } catch (const PeerFrameError& error) {
        // Refusals leave the connection and its session in place; the peer may go on with further
        // requests.
        frameRefusalObserver_(error);
        sendRefusal(*message, refusalOperation, error);
    } catch (const ipc::TrustedXPCError& error) {
        // The observer receives the precise code, while the peer is sent the same general refusal
        // for every error of this kind.
        applicationRefusalObserver_(error.wireCode());
        sendApplicationRefusal(*message, refusalOperation);
    } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
        applicationRefusalObserver_(ipc::wireText(failure.code()));
        sendApplicationRefusal(*message, refusalOperation);
    } catch (...) {
        // Catches what is neither a frame, control nor data-plane error, for example a standard
        // exception, so that it does not escape into the connection's serving thread.
        applicationRefusalObserver_(authorityRefusedCode);
        sendApplicationRefusal(*message, refusalOperation);
    }
}

ByteView TrustedBoundedXPCPeerHandler::kept(const Bytes& payload) {
    // The encoder's result is a temporary, so its bytes are copied into a member before a view of
    // them is returned. `assign` reuses the capacity left by earlier replies.
    replyPayload_.assign(payload.begin(), payload.end());
    return ByteView(replyPayload_.data(), replyPayload_.size());
}

void TrustedBoundedXPCPeerHandler::requireRoleAllows(PeerOperation operation) const {
    // Negotiate and health are open to every role and the switch can only add to them. For host
    // control it adds nothing, so a mount request from that role ends as `operationDenied`.
    bool allowed = operation == PeerOperation::negotiate || operation == PeerOperation::health;
    switch (profile_.role) {
        case ipc::TrustedXPCRole::mountAdapter: allowed = allowed || isMountAdapterOperation(operation); break;
        case ipc::TrustedXPCRole::hostControl: break;
        case ipc::TrustedXPCRole::syncAgent: allowed = allowed || isSyncAgentOperation(operation); break;
    }
    if (!allowed) throw PeerFrameError(PeerFrameError::Case::operationDenied);
}

ByteView TrustedBoundedXPCPeerHandler::dispatch(const ipc::TrustedBoundedXPCFrameView& frame) {
    // Comes before any decoding, so the payload of an operation the role may not use is not even
    // read.
    requireRoleAllows(frame.operation);
    const ByteView payload(frame.payload.data(), frame.payload.size());
    constexpr auto mountAdapter = ipc::TrustedXPCRole::mountAdapter;

    switch (frame.operation) {
        // The one operation without an authorize step in the mount-adapter and host-control paths,
        // because it is what creates the session the others are checked against.
        case PeerOperation::negotiate: {
            const auto request = PeerPayloadCodec::decodeNegotiation(payload);
            auto session = authorizer_->negotiate(request);
            auto reply = controlSuccess("authenticated");
            reply.sessionID = std::move(session.sessionID);
            reply.peerSessionBindingHash = std::move(session.peerSessionBindingHash);
            reply.serverNonce = std::move(session.serverNonce);
            reply.serviceBuild = std::move(session.serviceBuild);
            return kept(PeerPayloadCodec::encode(reply));
        }
        case PeerOperation::mount: {
            const auto request = PeerPayloadCodec::decodeMount(payload);
            // The control operations keep this order: the request's shape is validated, then its
            // session authorized, then the backend called. A failure in the first two leaves the
            // backend untouched.
            ipc::TrustedXPCRequestValidation::mount(request);
            authorizer_->authorize(request, mountAdapter);
            const auto context = authorizer_->peerAuthorityContext();
            std::optional<ipc::TrustedXPCMountAccess> access;
            // `access` is filled whenever this branch is not taken: the helper returns nothing
            // only if the call completed, and any other exception leaves `dispatch`. That is why
            // it can be dereferenced below without a test.
            if (auto failure = backendControlCall([&] { access = backend_->mount(request, context); })) {
                return kept(PeerPayloadCodec::encode(*failure));
            }
            requireGrantedBinding(access->activePeerSessionBindingHash, request.peerSessionBindingHash);
            auto reply = controlSuccess("mounted");
            reply.mountID = access->mountID;
            reply.mountIncarnationID = access->mountIncarnationID;
            reply.rebindCapability = access->rebindCapability;
            return kept(PeerPayloadCodec::encode(reply));
        }
        case PeerOperation::rebind: {
            const auto request = PeerPayloadCodec::decodeRebind(payload);
            ipc::TrustedXPCRequestValidation::rebind(request.mountID, request.mountIncarnationID,
                                                     request.rebindCapability,
                                                     request.previousPeerSessionBindingHash);
            authorizer_->authorize(request, mountAdapter);
            std::optional<ipc::TrustedXPCMountRebindReceipt> receipt;
            if (auto failure = backendControlCall([&] { receipt = backend_->rebind(request); })) {
                return kept(PeerPayloadCodec::encode(*failure));
            }
            // The receipt has to describe the very rebind that was asked for: same mount, same
            // incarnation, same predecessor session. The next check then ties the new active
            // binding to the requesting session. A mismatch is thrown, so the peer gets a refusal
            // frame and not the receipt's values.
            if (receipt->mountID != request.mountID || receipt->mountIncarnationID != request.mountIncarnationID ||
                receipt->previousPeerSessionBindingHash != request.previousPeerSessionBindingHash) {
                throw ipc::TrustedXPCError(PeerXPCCase::sessionDenied);
            }
            requireGrantedBinding(receipt->activePeerSessionBindingHash, request.peerSessionBindingHash);
            auto reply = controlSuccess("rebound");
            reply.mountID = receipt->mountID;
            reply.mountIncarnationID = receipt->mountIncarnationID;
            reply.previousPeerSessionBindingHash = receipt->previousPeerSessionBindingHash;
            reply.activePeerSessionBindingHash = receipt->activePeerSessionBindingHash;
            reply.receiptHash = receipt->receiptHash;
            return kept(PeerPayloadCodec::encode(reply));
        }
        case PeerOperation::acquire: {
            const auto request = PeerPayloadCodec::decodeAcquire(payload);
            ipc::TrustedXPCRequestValidation::acquire(request.mountID, request.expectedViewHash,
                                                      request.leaseMilliseconds);
            authorizer_->authorize(request, mountAdapter);
            // Holds the lease ID first and the view hash second, as the two moves below take them.
            std::pair<std::string, std::string> lease;
            if (auto failure = backendControlCall([&] { lease = backend_->acquire(request); })) {
                return kept(PeerPayloadCodec::encode(*failure));
            }
            auto reply = controlSuccess("leased");
            reply.leaseID = std::move(lease.first);
            reply.viewHash = std::move(lease.second);
            return kept(PeerPayloadCodec::encode(reply));
        }
        case PeerOperation::renew: {
            const auto request = PeerPayloadCodec::decodeRenew(payload);
            ipc::TrustedXPCRequestValidation::renew(request.mountID, request.leaseID, request.leaseMilliseconds);
            authorizer_->authorize(request, mountAdapter);
            if (auto failure = backendControlCall([&] { backend_->renew(request); })) {
                return kept(PeerPayloadCodec::encode(*failure));
            }
            return kept(PeerPayloadCodec::encode(controlSuccess("renewed")));
        }
        case PeerOperation::release: {
            const auto request = PeerPayloadCodec::decodeRelease(payload);
            ipc::TrustedXPCRequestValidation::release(request);
            authorizer_->authorize(request, mountAdapter);
            if (auto failure = backendControlCall([&] { backend_->release(request); })) {
                return kept(PeerPayloadCodec::encode(*failure));
            }
            return kept(PeerPayloadCodec::encode(controlSuccess("released")));
        }
        case PeerOperation::health: {
            const auto request = PeerPayloadCodec::decodeSession(payload);
            if (profile_.role == ipc::TrustedXPCRole::syncAgent) {
                // A sync agent's health comes from `syncHandler_`, not from `backend_`. The answer
                // is an ordinary control reply, so it is encoded without a sync operation, unlike
                // the sync replies below.
                return kept(PeerPayloadCodec::encode(syncDeliveredReply<ipc::TrustedXPCReply>(
                    [&](const auto& withReply) { syncHandler_.health(request, withReply); })));
            }
            // Checked against the profile's own role and not the mount-adapter constant, since
            // both the mount adapter and host control reach this line.
            authorizer_->authorize(request, profile_.role);
            auto reply = controlSuccess("healthy");
            reply.status = backend_->health(profile_.role);
            return kept(PeerPayloadCodec::encode(reply));
        }
        case PeerOperation::syncSubmitEvidence: {
            const auto request = PeerPayloadCodec::decodeSyncEvidence(payload);
            // The sync operation is passed to the encoder along with the reply. A handler that
            // returns without replying raises `unavailable`, which the peer sees as an application
            // refusal.
            return kept(PeerPayloadCodec::encode(syncDeliveredReply<ipc::TrustedSyncAgentReply>([&](const auto& withReply) {
                                     syncHandler_.submitRemoteGenerationEvidence(request, withReply);
                                 }),
                                 PeerSyncOperation::submitRemoteGenerationEvidence));
        }
        case PeerOperation::syncFetchOutbox: {
            const auto request = PeerPayloadCodec::decodeSyncOutbox(payload);
            return kept(PeerPayloadCodec::encode(syncDeliveredReply<ipc::TrustedSyncAgentReply>([&](const auto& withReply) {
                                     syncHandler_.fetchPublicationOutbox(request, withReply);
                                 }),
                                 PeerSyncOperation::fetchPublicationOutbox));
        }
        case PeerOperation::syncAcknowledgeUpload: {
            // Upload acknowledgement, control and replay acknowledgement share this receipt
            // payload; the frame's operation decides which handler method receives it.
            const auto request = PeerPayloadCodec::decodeSyncReceipt(payload);
            return kept(PeerPayloadCodec::encode(syncDeliveredReply<ipc::TrustedSyncAgentReply>(
                                     [&](const auto& withReply) { syncHandler_.acknowledgeUpload(request, withReply); }),
                                 PeerSyncOperation::acknowledgeUpload));
        }
        case PeerOperation::syncControl: {
            const auto request = PeerPayloadCodec::decodeSyncReceipt(payload);
            // One frame operation carries several control operations, so the actual one is read
            // from the request. A name that is unknown, or that is known but not a control
            // operation, is refused as a frame error even though the role check passed. The reply
            // is encoded under the parsed operation.
            const auto operation = ipc::parseTrustedSyncAgentOperation(request.operation);
            if (!operation || !ipc::isControl(*operation)) throw PeerFrameError(PeerFrameError::Case::operationDenied);
            return kept(PeerPayloadCodec::encode(syncDeliveredReply<ipc::TrustedSyncAgentReply>(
                                     [&](const auto& withReply) { syncHandler_.control(request, withReply); }),
                                 *operation));
        }
        case PeerOperation::syncAcknowledgeReplay: {
            const auto request = PeerPayloadCodec::decodeSyncReceipt(payload);
            return kept(PeerPayloadCodec::encode(syncDeliveredReply<ipc::TrustedSyncAgentReply>([&](const auto& withReply) {
                                     syncHandler_.acknowledgeSemanticReplay(request, withReply);
                                 }),
                                 PeerSyncOperation::semanticReplayAcknowledgement));
        }
        // What arrives here is a data-plane operation of the mount adapter, because
        // `requireRoleAllows` has let through nothing else that lacks a case above.
        default: break;
    }

    // The data plane: every failure of the backend call is the request's
    // failure reply, sent as a success frame.
    const auto request = PeerPayloadCodec::decodeDataPlaneRequest(payload, frame.operation);
    // Decoding and authorization stay outside the `try` below, so a request without a valid
    // session gets a refusal frame and not a data-plane failure reply.
    authorizer_->authorize(request.authenticated(), mountAdapter);
    const auto context = authorizer_->peerAuthorityContext();
    const auto reply = [&]() -> ipc::TrustedXPCDataPlaneReply {
        try {
            return backend_->dataPlane(request, context);
        } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
            // A failure already in data-plane terms is passed on as it is; control errors are
            // translated first, and anything else is reported as `ioFailure` without its details.
            return ipc::TrustedXPCDataPlaneReply(request, failure);
        } catch (const ipc::TrustedXPCError& error) {
            return ipc::TrustedXPCDataPlaneReply(request, dataPlaneFailure(error));
        } catch (...) {
            return ipc::TrustedXPCDataPlaneReply(request, ipc::TrustedXPCDataPlaneFailure(PeerDataCode::ioFailure));
        }
    }();
    // Encodes directly into the member buffer, which avoids the extra copy `kept` makes for the
    // smaller control replies.
    PeerPayloadCodec::encode(reply, request, replyPayload_);
    return ByteView(replyPayload_.data(), replyPayload_.size());
}

ipc::TrustedXPCDataPlaneFailure TrustedBoundedXPCPeerHandler::dataPlaneFailure(const ipc::TrustedXPCError& error) {
    // Also the result for an error case the switch does not match, so an unmapped error is treated
    // as a denial.
    PeerDataCode code = PeerDataCode::unauthenticated;
    switch (error.errorCase()) {
        case PeerXPCCase::replay: code = PeerDataCode::replayConflict; break;
        case PeerXPCCase::unavailable: code = PeerDataCode::unavailable; break;
        case PeerXPCCase::invalidRequest: code = PeerDataCode::invalidArgument; break;
        // These five collapse into one code: both `roleDenied` and `sessionDenied` come out as
        // `unauthenticated`. The error's own wire code travels beside it as the second argument.
        case PeerXPCCase::alreadyNegotiated:
        case PeerXPCCase::invalidPeer:
        case PeerXPCCase::predecessorDetachPending:
        case PeerXPCCase::roleDenied:
        case PeerXPCCase::sessionDenied: code = PeerDataCode::unauthenticated; break;
    }
    return ipc::TrustedXPCDataPlaneFailure(code, error.wireCode());
}

// Answers a message whose frame was not accepted. Its context is therefore not echoed but left at
// the default, while the sequence number is taken from the raw message, or 0 if it has none, so
// the peer can match the reply.
void TrustedBoundedXPCPeerHandler::sendRefusal(const platform::xpc::XpcDictionary& replyingTo, PeerOperation operation,
                                               const PeerFrameError& error) {
    ipc::TrustedXPCReply reply;
    reply.ok = false;
    reply.code = std::string(frameRefusedCode);
    reply.message = std::string(error.wireText());
    Bytes payload;
    try {
        payload = PeerPayloadCodec::encode(reply);
    } catch (...) {
        // The status alone still tells the peer it was refused, so a payload that cannot be
        // encoded is sent empty instead of giving up the reply.
        payload.clear();
    }
    try {
        connection_->sendResponse(operation, replyingTo.uint64("seq").value_or(0), statusFrameRefused,
                                  ipc::TrustedBoundedXPCContext{}, payload);
    } catch (...) {
        // A refusal that cannot be framed is not sent.
    }
}

void TrustedBoundedXPCPeerHandler::sendApplicationRefusal(const platform::xpc::XpcDictionary& replyingTo,
                                                          PeerOperation operation) {
    ipc::TrustedXPCReply reply;
    reply.ok = false;
    reply.code = std::string(authorityRefusedCode);
    // Code and message are the same fixed text; the specific reason went to the observer in
    // `receive` and is not disclosed to the peer.
    reply.message = std::string(authorityRefusedCode);
    Bytes payload;
    try {
        payload = PeerPayloadCodec::encode(reply);
    } catch (...) {
        payload.clear();
    }
    try {
        // Unlike a frame refusal, this one echoes the context words of the request.
        connection_->sendResponse(operation, replyingTo.uint64("seq").value_or(0), statusApplicationRefused,
                                  refusalRequestContext(replyingTo), payload);
    } catch (...) {
        // A refusal that cannot be framed is not sent.
    }
}

void TrustedBoundedXPCPeerHandler::revoke() {
    // Leaves the registry first, so the connection is no longer listed there while its session is
    // being taken down.
    connectionRegistry_->unregister(*authorizer_);
    if (profile_.role == ipc::TrustedXPCRole::syncAgent) {
        // The sync-agent handler ends the session itself, and `backend_` is not notified for this
        // role.
        syncHandler_.revoke();
        return;
    }
    // The backend is told only when the authorizer hands back a session, and the binding hash
    // tells it which session has gone. A connection that closes before negotiating therefore has
    // nothing to report.
    if (const auto session = authorizer_->revoke()) {
        backend_->connectionInvalidated(profile_.role, session->peerSessionBindingHash);
    }
}

}  // namespace orvel::trusted_core_service
