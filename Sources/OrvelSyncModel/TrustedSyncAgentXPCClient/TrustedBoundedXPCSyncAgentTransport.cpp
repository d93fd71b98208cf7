/*
 * Carries sync-agent requests over one bounded XPC wire client and hands each caller a typed reply
 * or a transport failure. A public request method picks a wire operation and goes through
 * controlExchange or syncExchange, which choose the reply decoder, into exchange, which encodes,
 * sends and decodes. Exceptions from encoding or decoding become failures passed to the
 * completion, so callers have one place to look for both. The transport keeps no state but the
 * shared wire client, and nothing here enforces an order such as negotiating before other
 * requests.
 */
#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedBoundedXPCSyncAgentTransport.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"

namespace orvel::sync_model {

namespace {

namespace ipc = trusted_ipc;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using ipc::TrustedBoundedXPCOperation;
using trusted_ipc_client::TrustedBoundedXPCWireClient;
using trusted_ipc_client::TrustedXPCTransportFailure;
using Transport = TrustedBoundedXPCSyncAgentTransport;

// Encodes `request`, or completes at once with `cannotEncode` and sends
// nothing.
template <typename Request, typename Completion>
std::optional<platform::crypto::Bytes> encodeOrFail(const Request& request, const char* cannotEncode,
                                                    Completion& completion) {
    try {
        // An empty result means the completion has already run, so the caller must return without
        // using it again. It is taken by reference so that it is still intact for the caller when
        // encoding succeeds.
        return Codec::encode(request);
    } catch (const std::exception&) {
        completion(TrustedXPCTransportFailure(cannotEncode));
        return std::nullopt;
    }
}

// One exchange whose reply bytes `decode` turns into the reply, or into
// `invalidReply` when it throws. A failure of the wire client passes on
// unchanged.
template <typename Reply, typename Request, typename Decode>
void exchange(TrustedBoundedXPCWireClient& wire, TrustedBoundedXPCOperation operation, const Request& request,
              const char* cannotEncode, const char* invalidReply, Decode decode,
              std::function<void(std::variant<Reply, TrustedXPCTransportFailure>)> completion) {
    // Encoding must come before the completion is moved into the reply handler below, because a
    // failed encoding calls it from here, before exchange returns.
    auto payload = encodeOrFail(request, cannotEncode, completion);
    if (!payload) return;
    // The handler owns the completion and decoder but keeps invalidReply as a bare pointer, so
    // that text must outlive the exchange.
    wire.send(operation, *payload,
              [completion = std::move(completion), decode = std::move(decode),
               invalidReply](TrustedBoundedXPCWireClient::Result result) {
                  if (auto* failure = std::get_if<TrustedXPCTransportFailure>(&result)) {
                      completion(std::move(*failure));
                      return;
                  }
                  // The reply is held outside the try block so that the completion runs after it.
                  // Were the completion called inside, an exception it threw would be taken for a
                  // bad reply and the completion would run a second time.
                  std::optional<Reply> reply;
                  try {
                      reply.emplace(decode(std::get<platform::crypto::Bytes>(result)));
                  } catch (const std::exception&) {
                      completion(TrustedXPCTransportFailure(invalidReply));
                      return;
                  }
                  completion(std::move(*reply));
              });
}

template <typename Request>
void controlExchange(TrustedBoundedXPCWireClient& wire, TrustedBoundedXPCOperation operation, const Request& request,
                     const char* cannotEncode, trusted_ipc_client::TrustedXPCReplyCompletion completion) {
    // The decoder is not told which operation was sent, so negotiate and health share both it and
    // the invalidControlReply text.
    exchange<ipc::TrustedXPCReply>(
        wire, operation, request, cannotEncode, Transport::invalidControlReply,
        [](const platform::crypto::Bytes& bytes) { return Codec::decodeReply(bytes); }, std::move(completion));
}

template <typename Request>
void syncExchange(TrustedBoundedXPCWireClient& wire, TrustedBoundedXPCOperation operation, const Request& request,
                  ipc::TrustedSyncAgentOperation expected, TrustedSyncAgentReplyCompletion completion) {
    // The expected operation is copied into the decoder, which may run after this call has
    // returned. Decoding is given that value rather than anything read from the request.
    exchange<ipc::TrustedSyncAgentReply>(
        wire, operation, request, Transport::cannotEncodeSyncRequest, Transport::invalidSyncReply,
        [expected](const platform::crypto::Bytes& bytes) { return Codec::decodeSyncReply(bytes, expected); },
        std::move(completion));
}

// Runs in the member initializer, so a null client stops construction and the other methods can
// dereference wire_ unchecked.
std::shared_ptr<TrustedBoundedXPCWireClient> requireWire(std::shared_ptr<TrustedBoundedXPCWireClient> wire) {
    if (!wire) throw std::invalid_argument("the sync-agent transport needs a wire client");
    return wire;
}

}  // namespace

TrustedBoundedXPCSyncAgentTransport::TrustedBoundedXPCSyncAgentTransport(
    const std::string& expectedServiceBuild, const trusted_ipc_client::TrustedXPCClientEnvironment& environment)
    : wire_(std::make_shared<TrustedBoundedXPCWireClient>(ipc::TrustedXPCRole::syncAgent, expectedServiceBuild,
                                                          environment)) {}

// The client stays shared with the caller, so invalidate on this transport acts on the same client
// that other holders use.
TrustedBoundedXPCSyncAgentTransport::TrustedBoundedXPCSyncAgentTransport(
    std::shared_ptr<TrustedBoundedXPCWireClient> wire)
    : wire_(requireWire(std::move(wire))) {}

void TrustedBoundedXPCSyncAgentTransport::negotiate(const ipc::TrustedXPCNegotiationRequest& request,
                                                    trusted_ipc_client::TrustedXPCReplyCompletion completion) {
    controlExchange(*wire_, TrustedBoundedXPCOperation::negotiate, request, cannotEncodeNegotiation,
                    std::move(completion));
}

void TrustedBoundedXPCSyncAgentTransport::submitRemoteGenerationEvidence(
    const ipc::TrustedSyncRemoteGenerationEvidenceRequest& request, TrustedSyncAgentReplyCompletion completion) {
    // The wire operation and the expected reply operation are separate enumerations paired by hand
    // here; change them together, or replies will be decoded against the wrong operation.
    syncExchange(*wire_, TrustedBoundedXPCOperation::syncSubmitEvidence, request,
                 ipc::TrustedSyncAgentOperation::submitRemoteGenerationEvidence, std::move(completion));
}

void TrustedBoundedXPCSyncAgentTransport::fetchPublicationOutbox(const ipc::TrustedSyncPublicationOutboxRequest& request,
                                                                 TrustedSyncAgentReplyCompletion completion) {
    syncExchange(*wire_, TrustedBoundedXPCOperation::syncFetchOutbox, request,
                 ipc::TrustedSyncAgentOperation::fetchPublicationOutbox, std::move(completion));
}

void TrustedBoundedXPCSyncAgentTransport::acknowledgeUpload(const ipc::TrustedSyncReceiptRequest& request,
                                                            TrustedSyncAgentReplyCompletion completion) {
    // The request's own operation is not consulted: the reply must answer
    // an upload acknowledgement.
    syncExchange(*wire_, TrustedBoundedXPCOperation::syncAcknowledgeUpload, request,
                 ipc::TrustedSyncAgentOperation::acknowledgeUpload, std::move(completion));
}

void TrustedBoundedXPCSyncAgentTransport::control(const ipc::TrustedSyncReceiptRequest& request,
                                                  TrustedSyncAgentReplyCompletion completion) {
    // One wire operation serves every control request, so the expected reply has to come from the
    // request's own operation. Text that does not parse, or that names a non-control operation,
    // completes with invalidControlOperation before anything is encoded or sent.
    const auto operation = ipc::parseTrustedSyncAgentOperation(request.operation);
    if (!operation || !ipc::isControl(*operation)) {
        completion(TrustedXPCTransportFailure(invalidControlOperation));
        return;
    }
    syncExchange(*wire_, TrustedBoundedXPCOperation::syncControl, request, *operation, std::move(completion));
}

void TrustedBoundedXPCSyncAgentTransport::acknowledgeSemanticReplay(const ipc::TrustedSyncReceiptRequest& request,
                                                                    TrustedSyncAgentReplyCompletion completion) {
    // Takes the same request type as control, but the expected reply is fixed and
    // request.operation is not checked here.
    syncExchange(*wire_, TrustedBoundedXPCOperation::syncAcknowledgeReplay, request,
                 ipc::TrustedSyncAgentOperation::semanticReplayAcknowledgement, std::move(completion));
}

void TrustedBoundedXPCSyncAgentTransport::health(const ipc::TrustedXPCSessionRequest& request,
                                                 trusted_ipc_client::TrustedXPCReplyCompletion completion) {
    controlExchange(*wire_, TrustedBoundedXPCOperation::health, request, cannotEncodeHealthRequest,
                    std::move(completion));
}

// Calls no completion itself; what becomes of exchanges still waiting is up to the wire client.
void TrustedBoundedXPCSyncAgentTransport::invalidate() { wire_->invalidate(); }

}  // namespace orvel::sync_model
