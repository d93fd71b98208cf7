/*
 * Runs the sync agent's requests to the trusted core as blocking calls. A request method describes
 * its work as an Exchange, a build step and a send step, and hands it to withRetry(), which runs
 * attempt() once or twice. attempt() makes sure a session exists, takes an envelope from state_,
 * builds the request and waits for the transport's completion. Sync replies then pass
 * checkSyncReply() before their fields are read, while health replies are checked by the session
 * state. The gate slot is taken first in the public operations, and mutex_ is locked just briefly
 * around state_ and transport_, so invalidate() can cut in while a reply is awaited.
 */
#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncAgentClient.hpp"

#include <exception>
#include <utility>

#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedBoundedXPCSyncAgentTransport.hpp"
#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncReplyWait.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCBuildIdentity.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"

namespace orvel::sync_model {

namespace {

namespace ipc = trusted_ipc;
using trusted_ipc_client::TrustedXPCClientError;
using trusted_ipc_client::TrustedXPCClientSessionState;
using trusted_ipc_client::TrustedXPCOperationGate;
using trusted_ipc_client::TrustedXPCTransportFailure;
using SyncOp = ipc::TrustedSyncAgentOperation;

// Called from the constructor's initializer for state_, the first member built after the mutex, so
// a bad timeout or service build throws before the factory, request identifiers or environment are
// stored. Both limits are inclusive: 0.001 and 30 pass, 0 and 30.5 are refused.
TrustedXPCClientSessionState makeSyncAgentState(double requestTimeoutSeconds, const std::string& expectedServiceBuild,
                                                std::string clientBuild, ipc::TrustedXPCPeerFacts peer,
                                                std::shared_ptr<ipc::TrustedXPCNonceSource> nonceSource) {
    // NaN fails both comparisons.
    if (!(requestTimeoutSeconds >= TrustedSyncAgentClient::minimumRequestTimeoutSeconds &&
          requestTimeoutSeconds <= TrustedSyncAgentClient::maximumRequestTimeoutSeconds)) {
        throw TrustedXPCClientError::invalidLocalIdentity();
    }
    auto profile = ipc::TrustedCodeSigningRequirements::syncAgent(expectedServiceBuild);
    // A null nonce source is allowed and means the system one.
    if (!nonceSource) nonceSource = std::make_shared<ipc::TrustedSystemNonceSource>();
    return TrustedXPCClientSessionState(std::move(profile), std::move(clientBuild), expectedServiceBuild, peer,
                                        std::move(nonceSource));
}

// Carries over the four envelope values that the sync requests share. The health request has
// another type and copies the same values itself.
ipc::TrustedSyncXPCRequestEnvelope syncEnvelope(const TrustedXPCClientSessionState::Envelope& envelope) {
    return ipc::TrustedSyncXPCRequestEnvelope{envelope.sessionID, envelope.binding, envelope.requestID,
                                              envelope.sequence};
}

}  // namespace

// One exchange of an operation: how its request is built from the envelope
// and checked locally, and which transport call carries it.
template <typename Reply, typename Request>
struct TrustedSyncAgentClient::Exchange {
    // Called once per attempt with a fresh envelope, so it must be repeatable: it may not move
    // from or change what it captured. It runs without the state lock, and an exception from it
    // ends the attempt before anything is sent.
    std::function<Request(const TrustedXPCClientSessionState::Envelope&)> build;
    // Must pass the completion on to the transport or call it itself, since the waiting thread
    // wakes on a reply, a failure or the deadline.
    std::function<void(TrustedSyncAgentXPCTransport&, const Request&,
                       std::function<void(std::variant<Reply, TrustedXPCTransportFailure>)>)>
        send;
};

// Null request identifiers fall back to random UUIDs. The service build is lent to
// makeSyncAgentState() by reference while the client build, nonce source and factory are moved, so
// none of the moved parameters may be read later in the initializer list. The environment is
// resolved here because the reply waits dereference its scheduler.
TrustedSyncAgentClient::TrustedSyncAgentClient(std::string expectedServiceBuild, std::string clientBuild,
                                               ipc::TrustedXPCPeerFacts peer,
                                               std::shared_ptr<ipc::TrustedXPCNonceSource> nonceSource,
                                               std::shared_ptr<trusted_ipc_client::TrustedXPCRequestIDSource> requestIDs,
                                               double requestTimeoutSeconds, TransportFactory transportFactory,
                                               trusted_ipc_client::TrustedXPCClientEnvironment environment)
    : state_(makeSyncAgentState(requestTimeoutSeconds, expectedServiceBuild, std::move(clientBuild), peer,
                                std::move(nonceSource))),
      transportFactory_(std::move(transportFactory)),
      requestIDs_(requestIDs ? std::move(requestIDs)
                             : std::make_shared<trusted_ipc_client::TrustedUUIDRequestIDSource>()),
      requestTimeoutSeconds_(requestTimeoutSeconds),
      environment_(environment.resolved()) {}

// Takes no lock and no slot, so the owner must make sure that no other thread is still inside a
// call when the client is destroyed.
TrustedSyncAgentClient::~TrustedSyncAgentClient() {
    // Dropping the client drops its connection.
    if (transport_) transport_->invalidate();
}

std::unique_ptr<TrustedSyncAgentClient> TrustedSyncAgentClient::current(
    const platform::bundle::BundleInfo& bundle, const trusted_ipc_client::TrustedXPCClientEnvironment& environment) {
    using trusted_ipc_client::TrustedXPCBuildIdentity;
    // Both builds are read before the bundle identifier is compared, so an error from reading them
    // is reported ahead of a wrong identifier.
    std::string expectedServiceBuild = TrustedXPCBuildIdentity::currentBuild(bundle);
    std::string clientBuild = TrustedXPCBuildIdentity::current(bundle);
    // The comparison is between optionals: a bundle without an identifier differs from the
    // expected one and is refused as well.
    if (bundle.string(TrustedXPCBuildIdentity::bundleIdentifierKey) !=
        std::optional<std::string>(ipc::TrustedXPC::syncAgentBundleIdentifier)) {
        throw TrustedXPCClientError::invalidLocalIdentity();
    }
    // Resolved once, so the peer facts and the transports made later by the factory rest on the
    // same settings.
    trusted_ipc_client::TrustedXPCClientEnvironment resolved = environment.resolved();
    const ipc::TrustedXPCPeerFacts peer = trusted_ipc_client::TrustedXPCClientPeerFacts::currentProcess(resolved.procRoot);
    // Captures by value because the client keeps the factory and calls it again for each new
    // connection, long after this function has returned.
    TransportFactory factory = [expectedServiceBuild, resolved]() -> std::shared_ptr<TrustedSyncAgentXPCTransport> {
        return std::make_shared<TrustedBoundedXPCSyncAgentTransport>(expectedServiceBuild, resolved);
    };
    return std::make_unique<TrustedSyncAgentClient>(
        expectedServiceBuild, std::move(clientBuild), peer, std::make_shared<ipc::TrustedSystemNonceSource>(),
        std::make_shared<trusted_ipc_client::TrustedUUIDRequestIDSource>(),
        defaultRequestTimeoutSeconds, std::move(factory), resolved);
}

// ------------------------------------------------------------ session

void TrustedSyncAgentClient::ensureSession() {
    // Must be called with the gate slot held. The look at transport_ and the later store sit in
    // separate lock scopes, so two threads in here at once could each create a transport and one
    // would overwrite the other. The local pointer also keeps the transport alive if invalidate()
    // clears the member during negotiation.
    std::shared_ptr<TrustedSyncAgentXPCTransport> transport;
    {
        std::lock_guard lock(mutex_);
        if (state_.session()) return;
        // A transport can be present without a session, for example when an earlier negotiation
        // was refused. It is then reused and only the negotiation is repeated.
        transport = transport_;
    }
    if (!transport) {
        // The factory may connect a socket: called without the lock.
        transport = transportFactory_();
        // Reported as a transport error, so under withRetry() a factory that returns null is asked
        // a second time. connect() passes the error straight to its caller.
        if (!transport) throw TrustedXPCClientError::transport(transportUnavailable);
        std::lock_guard lock(mutex_);
        transport_ = transport;
    }
    ipc::TrustedXPCNegotiationRequest request;
    {
        std::lock_guard lock(mutex_);
        // Copied out under the lock so that the wait below can run without it.
        request = state_.negotiationRequest();
    }
    // Negotiation has a full deadline of its own, apart from that of the request that follows.
    const ipc::TrustedXPCReply reply = awaitTrustedSyncReply<ipc::TrustedXPCReply>(
        requestTimeoutSeconds_, *environment_.scheduler,
        [&](trusted_ipc_client::TrustedXPCReplyCompletion completion) {
            transport->negotiate(request, std::move(completion));
        });
    std::lock_guard lock(mutex_);
    // The session state judges the reply under the lock. If it throws, the transport stays in
    // place for the next call.
    state_.acceptNegotiation(reply);
}

template <typename Reply, typename Request>
Reply TrustedSyncAgentClient::attempt(const std::string& requestID, const Exchange<Reply, Request>& exchange) {
    // Comes before the envelope because the envelope's session and binding values come from the
    // negotiated session.
    ensureSession();
    TrustedXPCClientSessionState::Envelope envelope;
    std::shared_ptr<TrustedSyncAgentXPCTransport> transport;
    {
        // The sequence is spent here, even when the request never leaves.
        std::lock_guard lock(mutex_);
        envelope = state_.envelope(requestID);
        // Read in the same lock scope as the envelope, so an invalidate() on another thread cannot
        // fall between the two and pair this envelope with a different connection.
        transport = transport_;
    }
    // Local validation happens here, after the session is up. A request with bad arguments can
    // therefore open a connection and use up a sequence, yet is never sent.
    const Request request = exchange.build(envelope);
    // invalidate() does not wait for the slot and may have cleared transport_ since
    // ensureSession() returned, so the pointer is tested before it is dereferenced.
    if (!transport) throw TrustedXPCClientError::transport(transportUnavailable);
    // The local shared pointer holds the transport until the wait ends, even if the member is
    // dropped meanwhile.
    return awaitTrustedSyncReply<Reply>(
        requestTimeoutSeconds_, *environment_.scheduler,
        [&](std::function<void(std::variant<Reply, TrustedXPCTransportFailure>)> completion) {
            exchange.send(*transport, request, std::move(completion));
        });
}

// One call can go through four reply waits: negotiation and request, then both again. With the
// default timeout of 5 seconds that adds up to about 20 seconds, not counting the queue for the
// slot or the time the factory takes. Callers that need a tighter bound must choose a smaller
// timeout.
template <typename Reply, typename Request>
Reply TrustedSyncAgentClient::withRetry(const std::string& requestID, const Exchange<Reply, Request>& exchange) {
    try {
        return attempt(requestID, exchange);
    } catch (const TrustedXPCClientError& error) {
        // Denials and invalid replies are rethrown, as the service has already answered and asking
        // again is not a remedy. Validation errors of other types are not caught here and pass
        // through as well.
        if (error.errorCase() != TrustedXPCClientError::Case::transport) throw;
    }
    // A new connection and session; the service sees the same request
    // identifier again.
    invalidate();
    // An error from this second attempt goes to the caller without another invalidate(), so the
    // new transport may remain. If it no longer works, the next request's first attempt fails on
    // it and that request's retry replaces it.
    return attempt(requestID, exchange);
}

// The order matters: the reply is validated against the expected operation before its ok flag is
// read, so a denial that fails validation is reported as malformed and its code is not passed on.
void TrustedSyncAgentClient::checkSyncReply(const ipc::TrustedSyncAgentReply& reply, SyncOp expectedOperation) {
    try {
        ipc::TrustedSyncAgentWireValidation::reply(reply, expectedOperation);
    } catch (const std::exception&) {
        // Whatever the validation threw becomes one error with a fixed text, so callers handle a
        // single case. Being no transport error, and raised after withRetry() has returned, it
        // causes no second send.
        throw TrustedXPCClientError::invalidReply(malformedSyncAgentReply);
    }
    if (!reply.fields().ok) throw TrustedXPCClientError::remoteDenied(reply.fields().code);
}

// ------------------------------------------------------------ operations

void TrustedSyncAgentClient::connect() {
    // Needed although no request follows, because ensureSession() relies on the slot to keep a
    // second thread out.
    TrustedXPCOperationGate::Scope slot(gate_);
    ensureSession();
}

ipc::TrustedSyncEvidenceAcceptance TrustedSyncAgentClient::submitRemoteGenerationEvidence(
    const std::string& repositoryID, const std::string& semanticCommitHash, const std::string& ciphertextInventoryHash,
    const platform::crypto::Bytes& signedManifestData, const std::string& signedManifestHash,
    const ipc::TrustedSyncEd25519Envelope& signedEnvelope, const std::string& requestID) {
    TrustedXPCOperationGate::Scope slot(gate_);
    using Request = ipc::TrustedSyncRemoteGenerationEvidenceRequest;
    // Capturing by reference is sound because withRetry() has finished with the exchange before
    // this method returns, so the arguments outlive both attempts.
    const Exchange<ipc::TrustedSyncAgentReply, Request> exchange{
        [&](const TrustedXPCClientSessionState::Envelope& envelope) {
            // The arguments are copied, not moved, because a retry builds the request again under
            // a new envelope and needs them intact.
            Request request{syncEnvelope(envelope), repositoryID,       semanticCommitHash, ciphertextInventoryHash,
                            signedManifestData,     signedManifestHash, signedEnvelope};
            request.validate();
            return request;
        },
        [](TrustedSyncAgentXPCTransport& transport, const Request& request, TrustedSyncAgentReplyCompletion completion) {
            transport.submitRemoteGenerationEvidence(request, std::move(completion));
        }};
    const auto reply = withRetry(requestID, exchange);
    checkSyncReply(reply, SyncOp::submitRemoteGenerationEvidence);
    // A reply may pass the general checks and still lack the hash, so it is tested before the
    // dereference below.
    if (!reply.fields().receiptHash) throw TrustedXPCClientError::invalidReply(missingReceiptHash);
    return ipc::TrustedSyncEvidenceAcceptance{*reply.fields().receiptHash};
}

ipc::TrustedSyncPublicationPage TrustedSyncAgentClient::fetchPublicationOutbox(const std::string& repositoryID,
                                                                              const std::optional<std::string>& cursor,
                                                                              std::int64_t maximumEntries,
                                                                              std::int64_t maximumSealedBytes,
                                                                              std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope slot(gate_);
    // Chosen once: the retry asks with the same identifier.
    const std::string chosen = requestID ? std::move(*requestID) : requestIDs_->requestID();
    using Request = ipc::TrustedSyncPublicationOutboxRequest;
    const Exchange<ipc::TrustedSyncAgentReply, Request> exchange{
        [&](const TrustedXPCClientSessionState::Envelope& envelope) {
            Request request{syncEnvelope(envelope), repositoryID, cursor, maximumEntries, maximumSealedBytes};
            // The limits and cursor are checked by the request class, and its exception reaches
            // the caller as thrown, without a retry.
            request.validate();
            return request;
        },
        [](TrustedSyncAgentXPCTransport& transport, const Request& request, TrustedSyncAgentReplyCompletion completion) {
            transport.fetchPublicationOutbox(request, std::move(completion));
        }};
    const auto reply = withRetry(chosen, exchange);
    checkSyncReply(reply, SyncOp::fetchPublicationOutbox);
    // Absent entries are an error, but a list that is present and empty passes and gives an empty
    // page.
    if (!reply.fields().entries) throw TrustedXPCClientError::invalidReply(missingOutboxEntries);
    // The next cursor is handed on as received, for the caller to pass as the cursor of a
    // following fetch.
    return ipc::TrustedSyncPublicationPage{*reply.fields().entries, reply.fields().nextCursor};
}

std::string TrustedSyncAgentClient::acknowledgeUpload(const ipc::TrustedSyncAuthorityReceipt& receipt,
                                                      const std::string& requestID) {
    TrustedXPCOperationGate::Scope slot(gate_);
    // The slot is already held here, and the helper relies on that.
    return performReceiptOperation(SyncOp::acknowledgeUpload, receipt, requestID);
}

ipc::TrustedSyncControlResult TrustedSyncAgentClient::control(SyncOp operation,
                                                              const ipc::TrustedSyncAuthorityReceipt& receipt,
                                                              const std::string& requestID) {
    TrustedXPCOperationGate::Scope slot(gate_);
    // Refused before an exchange exists, so no session is made and no sequence is spent. The test
    // comes after the slot is taken, so a wrong operation still waits its turn.
    if (!ipc::isControl(operation)) throw TrustedXPCClientError::invalidLocalIdentity();
    using Request = ipc::TrustedSyncReceiptRequest;
    const Exchange<ipc::TrustedSyncAgentReply, Request> exchange{
        [&](const TrustedXPCClientSessionState::Envelope& envelope) {
            // The operation travels inside the request. validatedOperation() is called for its
            // check alone, and its result is dropped.
            Request request(syncEnvelope(envelope), operation, receipt);
            (void)request.validatedOperation();
            return request;
        },
        [](TrustedSyncAgentXPCTransport& transport, const Request& request, TrustedSyncAgentReplyCompletion completion) {
            transport.control(request, std::move(completion));
        }};
    const auto reply = withRetry(requestID, exchange);
    checkSyncReply(reply, operation);
    const auto& fields = reply.fields();
    // All three parts are required together: a reply with a receipt hash and an encrypted result
    // but no result hash is rejected whole, so callers never see a partial result.
    if (!fields.receiptHash || !fields.encryptedResult || !fields.encryptedResultHash) {
        throw TrustedXPCClientError::invalidReply(missingControlResult);
    }
    return ipc::TrustedSyncControlResult{*fields.receiptHash, *fields.encryptedResult, *fields.encryptedResultHash};
}

std::string TrustedSyncAgentClient::acknowledgeSemanticReplay(const ipc::TrustedSyncAuthorityReceipt& receipt,
                                                              const std::string& requestID) {
    TrustedXPCOperationGate::Scope slot(gate_);
    return performReceiptOperation(SyncOp::semanticReplayAcknowledgement, receipt, requestID);
}

// Shared by the two acknowledgements, which differ in the operation and the transport method used.
// It takes no slot itself, so its callers must hold one across the call.
std::string TrustedSyncAgentClient::performReceiptOperation(SyncOp operation,
                                                            const ipc::TrustedSyncAuthorityReceipt& receipt,
                                                            const std::string& requestID) {
    using Request = ipc::TrustedSyncReceiptRequest;
    const Exchange<ipc::TrustedSyncAgentReply, Request> exchange{
        [&](const TrustedXPCClientSessionState::Envelope& envelope) {
            Request request(syncEnvelope(envelope), operation, receipt);
            (void)request.validatedOperation();
            return request;
        },
        [operation](TrustedSyncAgentXPCTransport& transport, const Request& request,
                    TrustedSyncAgentReplyCompletion completion) {
            // The default case completes with a failure instead of just returning, because the
            // waiting thread would otherwise sit until the deadline. The two callers in this class
            // pass only the operations named above it, so a new receipt operation needs its own
            // case here.
            switch (operation) {
                case SyncOp::acknowledgeUpload: transport.acknowledgeUpload(request, std::move(completion)); return;
                case SyncOp::semanticReplayAcknowledgement:
                    transport.acknowledgeSemanticReplay(request, std::move(completion));
                    return;
                default: completion(TrustedXPCTransportFailure(invalidReceiptOperation)); return;
            }
        }};
    // The operation given to the check below is the one placed in the request, so both
    // acknowledgements are held to their own reply.
    const auto reply = withRetry(requestID, exchange);
    checkSyncReply(reply, operation);
    if (!reply.fields().receiptHash) throw TrustedXPCClientError::invalidReply(missingReceiptHash);
    return *reply.fields().receiptHash;
}

std::string TrustedSyncAgentClient::health(std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope slot(gate_);
    // Chosen outside the exchange, so a retry repeats this identifier instead of drawing another.
    const std::string chosen = requestID ? std::move(*requestID) : requestIDs_->requestID();
    const Exchange<ipc::TrustedXPCReply, ipc::TrustedXPCSessionRequest> exchange{
        [](const TrustedXPCClientSessionState::Envelope& envelope) {
            // A plain session request, not one of the sync messages, so its fields are filled by
            // hand and no validate() call is made.
            ipc::TrustedXPCSessionRequest request;
            request.sessionID = envelope.sessionID;
            request.peerSessionBindingHash = envelope.binding;
            request.requestID = envelope.requestID;
            request.sequence = envelope.sequence;
            return request;
        },
        [](TrustedSyncAgentXPCTransport& transport, const ipc::TrustedXPCSessionRequest& request,
           trusted_ipc_client::TrustedXPCReplyCompletion completion) { transport.health(request, std::move(completion)); }};
    const auto reply = withRetry(chosen, exchange);
    {
        // The health reply is a general one, so checkSyncReply() does not apply. The session state
        // checks it instead, which needs the lock because invalidate() may reset that state at any
        // moment.
        std::lock_guard lock(mutex_);
        state_.validateSuccess(reply, TrustedXPCClientSessionState::ReplyShape::health);
    }
    if (!reply.status) throw TrustedXPCClientError::invalidReply(missingHealthStatus);
    return *reply.status;
}

// May be called from any thread, also while an operation waits for its reply. That operation then
// sees a transport failure and, if it is on its first attempt, connects again, so this call does
// not stop it for good. Calling it twice is harmless: the second call finds no transport and just
// resets the state again.
void TrustedSyncAgentClient::invalidate() {
    std::shared_ptr<TrustedSyncAgentXPCTransport> dropped;
    {
        std::lock_guard lock(mutex_);
        // Transport and session go in one lock scope, so no other thread can find the old session
        // without its transport and stamp a request with it.
        dropped = std::move(transport_);
        transport_.reset();
        state_.reset();
    }
    // Outside the lock: cancelling fails a pending exchange, whose
    // completion may run right here.
    if (dropped) dropped->invalidate();
}

// A snapshot: another thread may drop or create the transport as soon as the lock is released.
bool TrustedSyncAgentClient::hasTransport() const {
    std::lock_guard lock(mutex_);
    return transport_ != nullptr;
}

void TrustedSyncAgentClient::withSessionStateForTesting(
    const std::function<void(TrustedXPCClientSessionState&)>& body) {
    // The mutex is not recursive, so the body must not call back into methods of this client that
    // lock it, such as session() or invalidate().
    std::lock_guard lock(mutex_);
    body(state_);
}

// Returns a copy, which stays usable after the lock is released but may by then describe a session
// that has been dropped.
std::optional<ipc::TrustedXPCSession> TrustedSyncAgentClient::session() const {
    std::lock_guard lock(mutex_);
    return state_.session();
}

}  // namespace orvel::sync_model
