/*
 * Serves the sync agent's requests by passing them through validation, session authorization,
 * replay lookup and trust checks before the backend acts. A public entry point wraps its work in a
 * helper that turns exceptions into failure replies and then calls the callback. The mutating
 * operations first look for an earlier result of the same request and go to the trust policy and
 * the replay ledger only when there is none. The outbox fetch skips both the recovery and the
 * trust policy. The request digest links these steps, so the same value must reach the recovery,
 * the ledger and the backend.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentXPCHandler.hpp"

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayDigests.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {

using Case = TrustedXPCError::Case;
using Op = TrustedSyncAgentOperation;

// Runs `serve` and answers exactly once: its reply once it passed the shape
// rules of `operation`, or the failure reply of what it threw (a TrustedXPCError
// as itself, anything else as sessionDenied). The callback runs outside the
// try block, so a callback that throws is never called a second time.
template <typename Serve>
void answer(const TrustedSyncAgentXPCHandler::SyncReply& withReply, const Op& operation, Serve&& serve) {
    // The operation arrives by reference and is read again in the catch blocks, so a change that
    // serve makes to it shows in the failure reply. The control entry point depends on this.
    std::optional<TrustedSyncAgentReply> reply;
    try {
        reply.emplace(serve());
        // Runs inside the try block so that a reply breaking its shape rules is replaced by a
        // failure and does not reach the caller.
        TrustedSyncAgentWireValidation::reply(*reply, operation);
    } catch (const TrustedXPCError& error) {
        reply = TrustedSyncAgentReply::failure(error, operation);
    } catch (...) {
        reply = TrustedSyncAgentReply::failure(TrustedXPCError(Case::sessionDenied), operation);
    }
    withReply(*reply);
}

template <typename Serve>
void answerControl(const TrustedSyncAgentXPCHandler::ControlReply& withReply, Serve&& serve) {
    // Unlike answer, this applies no shape check to the result; health, whose status text comes
    // from the backend, makes that check itself.
    std::optional<TrustedXPCReply> reply;
    try {
        reply.emplace(serve());
    } catch (const TrustedXPCError& error) {
        reply = TrustedXPCReply::failure(error);
    } catch (...) {
        reply = TrustedXPCReply::failure(TrustedXPCError(Case::sessionDenied));
    }
    withReply(*reply);
}

TrustedSyncAgentReply receiptAccepted(Op operation, std::string receiptHash) {
    return TrustedSyncAgentReply(true, "ok", "authoritative receipt accepted", operation, false,
                                 std::move(receiptHash), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace

TrustedSyncAgentXPCHandler::TrustedSyncAgentXPCHandler(std::shared_ptr<TrustedXPCSessionAuthorizer> authorizer,
                                                       std::shared_ptr<TrustedSyncAgentBackend> backend,
                                                       std::shared_ptr<const TrustedSyncAgentTrustPolicy> trustPolicy,
                                                       std::shared_ptr<TrustedSyncAgentReplayLedger> replayLedger)
    : authorizer_(std::move(authorizer)),
      backend_(std::move(backend)),
      trustPolicy_(std::move(trustPolicy)),
      replayLedger_(std::move(replayLedger)) {}

TrustedSyncAgentPeerAuthorityContext TrustedSyncAgentXPCHandler::authorized(
    const TrustedXPCAuthenticatedRequest& request) {
    // Must come first: it throws when the session or role is not accepted, and then no peer
    // context is handed out for the backend to act on.
    authorizer_->authorize(request, TrustedXPCRole::syncAgent);
    return authorizer_->syncAgentPeerAuthorityContext();
}

void TrustedSyncAgentXPCHandler::negotiate(const TrustedXPCNegotiationRequest& request, const ControlReply& withReply) {
    answerControl(withReply, [&] {
        // This call does not go through authorized, because the session that authorized relies on
        // is created here.
        TrustedXPCSession session = authorizer_->negotiate(request);
        TrustedXPCReply reply;
        reply.ok = true;
        reply.code = "ok";
        reply.message = "authenticated";
        reply.sessionID = std::move(session.sessionID);
        reply.peerSessionBindingHash = std::move(session.peerSessionBindingHash);
        reply.serverNonce = std::move(session.serverNonce);
        reply.serviceBuild = std::move(session.serviceBuild);
        return reply;
    });
}

void TrustedSyncAgentXPCHandler::health(const TrustedXPCSessionRequest& request, const ControlReply& withReply) {
    answerControl(withReply, [&] {
        const auto peerAuthority = authorized(request);
        TrustedXPCReply reply;
        reply.ok = true;
        reply.code = "ok";
        reply.message = "healthy";
        // The backend is asked only after authorization, so a refused caller learns nothing about
        // its health.
        reply.status = backend_->health(peerAuthority);
        // The backend's text must fit the reply's status field.
        TrustedXPCWireValidation::replyEnvelope(reply);
        return reply;
    });
}

void TrustedSyncAgentXPCHandler::submitRemoteGenerationEvidence(
    const TrustedSyncRemoteGenerationEvidenceRequest& request, const SyncReply& withReply) {
    answer(withReply, Op::submitRemoteGenerationEvidence, [&] { return serveEvidence(request); });
}

TrustedSyncAgentReply TrustedSyncAgentXPCHandler::serveEvidence(
    const TrustedSyncRemoteGenerationEvidenceRequest& request) {
    constexpr Op operation = Op::submitRemoteGenerationEvidence;
    // Comes before everything else because the digest and the later trust check rely on a
    // validated request; verifyValidated does not repeat this step.
    request.validate();
    const auto peerAuthority = authorized(request.authenticated());
    const std::string digest = TrustedSyncAgentReplayDigests::evidence(request);
    // Recovery comes before the signature check, so a retry of a committed request gets its
    // earlier result even if the trust policy would now refuse it. The retry still has to pass
    // session authorization.
    if (auto recovered = recoverCommittedMutation(peerAuthority, request.envelope.requestID, operation, digest)) {
        return std::move(*recovered);
    }
    // The request was validated in the first step and is unchanged since.
    trustPolicy_->verifyValidated(request);
    // The backend work is passed as a callback so that it runs under the ledger's control. Calling
    // the backend directly would bypass the replay handling for this request ID and digest.
    return replayLedger_->perform(peerAuthority, request.envelope.requestID, operation, digest, true, [&] {
        TrustedSyncEvidenceAcceptance acceptance =
            backend_->submitRemoteGenerationEvidence(request, peerAuthority, digest);
        return TrustedSyncAgentReply(true, "ok", "evidence accepted", operation, false,
                                     std::move(acceptance.receiptHash), std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt);
    });
}

void TrustedSyncAgentXPCHandler::fetchPublicationOutbox(const TrustedSyncPublicationOutboxRequest& request,
                                                        const SyncReply& withReply) {
    answer(withReply, Op::fetchPublicationOutbox, [&] { return serveOutbox(request); });
}

TrustedSyncAgentReply TrustedSyncAgentXPCHandler::serveOutbox(const TrustedSyncPublicationOutboxRequest& request) {
    constexpr Op operation = Op::fetchPublicationOutbox;
    request.validate();
    const auto peerAuthority = authorized(request.authenticated());
    const std::string digest = TrustedSyncAgentReplayDigests::outboxFetch(request);
    // Passes false where the mutating operations pass true, matching recoverCommittedMutation,
    // which refuses this operation.
    return replayLedger_->perform(peerAuthority, request.envelope.requestID, operation, digest, false, [&] {
        TrustedSyncPublicationPage page = backend_->fetchPublicationOutbox(request, peerAuthority);
        std::uint64_t sealedBytes = 0;
        for (const auto& entry : page.entries) sealedBytes += entry.sealedPayload.size();
        // Holds the page to the limits of this request, which can be tighter than the protocol's:
        // with maximumEntries at 4, a page of 5 is refused here although the later reply check
        // allows 16.
        if (page.entries.size() > static_cast<std::uint64_t>(request.maximumEntries) ||
            sealedBytes > static_cast<std::uint64_t>(request.maximumSealedBytes)) {
            throw TrustedXPCError::invalidRequest("outboxPage");
        }
        // Ties the entries to the repository that was asked for. This must happen before the page
        // is moved into the reply.
        for (const auto& entry : page.entries) entry.validate(request.repositoryID);
        return TrustedSyncAgentReply(true, "ok", "encrypted publication page", operation, false, std::nullopt,
                                     std::move(page.entries), std::move(page.nextCursor), std::nullopt,
                                     std::nullopt);
    });
}

void TrustedSyncAgentXPCHandler::acknowledgeUpload(const TrustedSyncReceiptRequest& request,
                                                   const SyncReply& withReply) {
    answer(withReply, Op::acknowledgeUpload, [&] { return receiptOperation(request, Op::acknowledgeUpload); });
}

void TrustedSyncAgentXPCHandler::acknowledgeSemanticReplay(const TrustedSyncReceiptRequest& request,
                                                           const SyncReply& withReply) {
    answer(withReply, Op::semanticReplayAcknowledgement,
           [&] { return receiptOperation(request, Op::semanticReplayAcknowledgement); });
}

TrustedSyncAgentReply TrustedSyncAgentXPCHandler::receiptOperation(const TrustedSyncReceiptRequest& request,
                                                                   TrustedSyncAgentOperation expected) {
    // A receipt request names its own operation, so it must match the entry point it came through.
    // One for acknowledgeUpload sent to acknowledgeSemanticReplay is refused before authorization.
    if (request.validatedOperation() != expected) throw TrustedXPCError(Case::roleDenied);
    const auto peerAuthority = authorized(request.authenticated());
    const std::string digest = TrustedSyncAgentReplayDigests::receipt(request, expected);
    // A receipt can expire between a first attempt and its retry. Looking for the committed result
    // before verifyReceipt lets such a retry still be answered.
    if (auto recovered = recoverCommittedMutation(peerAuthority, request.envelope.requestID, expected, digest)) {
        return std::move(*recovered);
    }
    verifyReceipt(request.receipt, expected);
    return replayLedger_->perform(peerAuthority, request.envelope.requestID, expected, digest, true, [&] {
        // Whatever is not acknowledgeUpload goes to the semantic replay call, so a further receipt
        // operation would need its own branch here.
        std::string receiptHash = expected == Op::acknowledgeUpload
                                      ? backend_->acknowledgeUpload(request, peerAuthority, digest)
                                      : backend_->acknowledgeSemanticReplay(request, peerAuthority, digest);
        return receiptAccepted(expected, std::move(receiptHash));
    });
}

void TrustedSyncAgentXPCHandler::control(const TrustedSyncReceiptRequest& request, const SyncReply& withReply) {
    // The operation is unknown until the request has been validated, so early failures carry this
    // one. A request for acknowledgeUpload sent here, for example, fails with roleDenied under
    // integrityAttest.
    Op failAs = Op::integrityAttest;
    answer(withReply, failAs, [&] { return serveControl(request, failAs); });
}

TrustedSyncAgentReply TrustedSyncAgentXPCHandler::serveControl(const TrustedSyncReceiptRequest& request,
                                                               TrustedSyncAgentOperation& failAs) {
    const Op operation = request.validatedOperation();
    if (!isControl(operation)) throw TrustedXPCError(Case::roleDenied);
    // From here on the reply, failure or success, names the operation served.
    failAs = operation;
    const auto peerAuthority = authorized(request.authenticated());
    const std::string digest = TrustedSyncAgentReplayDigests::receipt(request, operation);
    if (auto recovered = recoverCommittedMutation(peerAuthority, request.envelope.requestID, operation, digest)) {
        return std::move(*recovered);
    }
    verifyReceipt(request.receipt, operation);
    return replayLedger_->perform(peerAuthority, request.envelope.requestID, operation, digest, true, [&] {
        // The result's hash is passed on as the backend gave it; the reply check in answer
        // recomputes it over the encrypted bytes.
        TrustedSyncControlResult result = backend_->control(request, peerAuthority, digest);
        return TrustedSyncAgentReply(true, "ok", "signed control completed", operation, false,
                                     std::move(result.receiptHash), std::nullopt, std::nullopt,
                                     std::move(result.encryptedResult), std::move(result.encryptedResultHash));
    });
}

// Looks for an earlier result in the ledger first and then in the backend. An empty return means
// that neither has one and the caller should go on as with a new request.
std::optional<TrustedSyncAgentReply> TrustedSyncAgentXPCHandler::recoverCommittedMutation(
    const TrustedSyncAgentPeerAuthorityContext& peerAuthority, const std::string& requestID,
    TrustedSyncAgentOperation operation, const std::string& requestDigest) {
    // Fetching the outbox commits nothing, so there is no result to recover for it.
    if (operation == Op::fetchPublicationOutbox) throw TrustedXPCError(Case::roleDenied);
    peerAuthority.validate();
    // The lookup uses the recovery identity hash, not the whole peer context, and it includes the
    // digest as well as the request ID.
    if (auto recorded =
            replayLedger_->recordedReply(peerAuthority.recoveryIdentityHash, requestID, operation, requestDigest)) {
        return recorded;
    }
    std::optional<TrustedSyncAgentReply> committed =
        backend_->recoverCommittedResult(peerAuthority, operation, requestID, requestDigest);
    if (!committed) return std::nullopt;
    // A stored result gets the same shape check as a fresh one. Whatever that check throws becomes
    // one error, which tells a bad stored result apart from a bad request.
    try {
        TrustedSyncAgentWireValidation::reply(*committed, operation);
    } catch (...) {
        throw TrustedXPCError::invalidRequest("durableReplayResult");
    }
    // A failure reply can pass the shape check, so success has to be tested separately; only a
    // success counts as committed.
    if (!committed->fields().ok) throw TrustedXPCError::invalidRequest("durableReplayResult");
    return committed->asReplay();
}

void TrustedSyncAgentXPCHandler::verifyReceipt(const TrustedSyncAuthorityReceipt& receipt,
                                               TrustedSyncAgentOperation operation) const {
    const auto type = requiredReceiptType(operation);
    // An operation without a receipt type cannot be authorised by a receipt, so it is refused
    // before the policy is asked.
    if (!type) throw TrustedXPCError(Case::roleDenied);
    trustPolicy_->verify(receipt, *type);
}

void TrustedSyncAgentXPCHandler::revoke() noexcept {
    std::optional<TrustedSyncAgentPeerAuthorityContext> peerAuthority;
    try {
        // Read before the session is revoked, because the notice to the backend needs both the
        // peer context and the ended session.
        peerAuthority = authorizer_->syncAgentPeerAuthorityContext();
    } catch (...) {
        // Without a peer context the session is still revoked; only the notice to the backend is
        // left out.
        peerAuthority.reset();
    }
    const std::optional<TrustedXPCSession> session = authorizer_->revoke();
    // The method is noexcept, so an exception leaving this call or the revocation above would end
    // the process.
    if (session && peerAuthority) backend_->connectionInvalidated(*peerAuthority, session->peerSessionBindingHash);
}

}  // namespace orvel::trusted_ipc
