// The data plane of the mount-adapter client: one of the 22 data-plane
// operations per call, checked locally before anything is sent, bound to a
// recorded mount unless it is a cartridge operation, and tried once more with
// the same request identifier after a transport failure.

#include <memory>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"

namespace orvel::trusted_ipc_client {

namespace {

using trusted_ipc::TrustedXPCDataPlane;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCDataPlaneOperation;
using trusted_ipc::TrustedXPCDataPlaneReply;
using trusted_ipc::TrustedXPCDataPlaneRequest;
using Code = trusted_ipc::TrustedXPCDataPlaneErrorCode;

// The operations listed here run bound to no mount, and dataPlaneInGate takes them down its own
// path and refuses a scope for them. An operation added later falls into the default and is
// treated as mount-bound, so without a scope it fails as a stale lease until it is listed here.
bool isCartridgeOperation(TrustedXPCDataPlaneOperation operation) {
    switch (operation) {
        case TrustedXPCDataPlaneOperation::checkCartridge:
        case TrustedXPCDataPlaneOperation::prepareCartridge:
        case TrustedXPCDataPlaneOperation::commitCartridge:
        case TrustedXPCDataPlaneOperation::abortCartridge:
        case TrustedXPCDataPlaneOperation::recoverCartridge:
            return true;
        default:
            return false;
    }
}

}  // namespace

TrustedXPCDataPlaneReply TrustedMountAdapterClient::dataPlane(
    TrustedXPCDataPlaneOperation operation, std::optional<trusted_ipc::TrustedXPCDataPlaneScope> scope,
    std::optional<trusted_ipc::TrustedXPCProvisionalMountAccess> provisional, std::optional<std::string> openID,
    std::optional<std::string> mutationID, std::int64_t chunkIndex, bool finalChunk,
    platform::crypto::ByteView payload, std::optional<std::string> requestID) {
    // Held until the call returns or throws, so a reconnect, a rebind and the second attempt
    // happen inside the same turn.
    TrustedXPCOperationGate::Scope gate(gate_);
    // The bytes behind the view are copied after the gate has been entered, so the caller's buffer
    // must stay valid while this call waits its turn. Both attempts then build their request from
    // this one copy.
    return dataPlaneInGate(operation, scope, provisional, openID, mutationID, chunkIndex, finalChunk,
                           platform::crypto::Bytes(payload.begin(), payload.end()), std::move(requestID), false);
}

void TrustedMountAdapterClient::acknowledgeReplay(const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                                                  TrustedXPCDataPlaneOperation operation, const std::string& stableID,
                                                  std::int64_t chunkIndex, const std::string& digest,
                                                  std::optional<std::string> requestID) {
    // Checked before the gate: a bad acknowledgement never waits.
    if (operation == TrustedXPCDataPlaneOperation::acknowledgeReplay) {
        // An acknowledgement names the operation whose replay it settles; one that names
        // acknowledgeReplay itself is refused.
        throw TrustedXPCDataPlaneFailure(Code::invalidArgument, "recursive-replay-ack");
    }
    // The acknowledged operation, its stable identifier, chunk index and digest travel inside the
    // payload. The surrounding request has acknowledgeReplay as its own operation and carries
    // chunk index 0 as a single final chunk, so the two chunk indexes must not be mixed up.
    const trusted_ipc::TrustedXPCReplayAcknowledgementPayload acknowledgement{
        std::string(trusted_ipc::wireText(operation)), stableID, chunkIndex, digest};
    acknowledgement.validate();
    const platform::crypto::Bytes encoded = trusted_ipc::TrustedXPCVolumeWireCodec::writePayload(acknowledgement.toJson());

    TrustedXPCOperationGate::Scope gate(gate_);
    // The closing true makes dataPlaneAttempt demand a successful reply without payload. Nothing
    // is left to hand back, so the reply is dropped and failure shows as an exception.
    dataPlaneInGate(TrustedXPCDataPlaneOperation::acknowledgeReplay, scope, std::nullopt, std::nullopt, std::nullopt, 0,
                    true, encoded, std::move(requestID), true);
}

TrustedXPCDataPlaneReply TrustedMountAdapterClient::dataPlaneInGate(
    TrustedXPCDataPlaneOperation operation, const std::optional<trusted_ipc::TrustedXPCDataPlaneScope>& scope,
    const std::optional<trusted_ipc::TrustedXPCProvisionalMountAccess>& provisional,
    const std::optional<std::string>& openID, const std::optional<std::string>& mutationID, std::int64_t chunkIndex,
    bool finalChunk, const platform::crypto::Bytes& payload, std::optional<std::string> requestID,
    bool acknowledgement) {
    // One identifier for every attempt of this call.
    const std::string chosen = connection_.chooseRequestID(std::move(requestID));
    // Read once per call, so each rebind identifier made for this call starts from the same time.
    // Cartridge operations do not use the value because they rebind nothing.
    const std::int64_t milliseconds = requestIDMilliseconds(chosen);
    trusted_ipc::TrustedXPCWireValidation::identifier(chosen, "requestID");
    // The limit is inclusive: a payload of exactly maximumPayloadBytes passes and one byte more is
    // refused, before any connection is made.
    if (payload.size() > static_cast<std::size_t>(TrustedXPCDataPlane::maximumPayloadBytes)) {
        throw TrustedXPCDataPlaneFailure(Code::invalidArgument, "payload");
    }
    // Captures by reference, so it must run before this method returns. Each run stamps a fresh
    // envelope for the session of that moment, while the request identifier and payload stay the
    // same.
    auto attempt = [&] {
        return dataPlaneAttempt(operation, scope, provisional, openID, mutationID, chunkIndex, finalChunk, payload,
                                chosen, acknowledgement);
    };

    if (isCartridgeOperation(operation)) {
        // A scope would tie the request to a mount that this path neither looks up nor rebinds, so
        // it is refused instead of ignored.
        if (scope) throw TrustedXPCDataPlaneFailure(Code::invalidArgument, "unexpected-scope");
        // Outside the try block: a failure to connect goes straight to the caller and does not use
        // up the second attempt.
        connection_.connectIfNeeded();
        try {
            return attempt();
        } catch (const TrustedXPCClientError& error) {
            // Client errors other than transport failures are passed on at once, since sending
            // again is meant for a broken connection and not for a bad reply.
            if (!isTransportFailure(error)) throw;
        }
        // Bound to no mount: a new connection and session, no rebind.
        resetConnection();
        connection_.connectIfNeeded();
        // Not guarded, so a failure of this second run reaches the caller and the operation is
        // attempted at most twice.
        return attempt();
    }

    if (!scope) throw TrustedXPCDataPlaneFailure(Code::staleLease);
    scope->validate();
    // Checks mount and incarnation together before connecting. withMountRebind looks the mount up
    // by its identifier alone, so without this test a scope from an earlier incarnation would go
    // out under the access of the present one.
    if (!recordsIncarnation(scope->mountID, scope->mountIncarnationID)) {
        throw TrustedXPCDataPlaneFailure(Code::staleLease, "mount-incarnation");
    }
    // An Attempt returns nothing, so the reply leaves the lambda through this variable.
    // withMountRebind returns normally only after a run of the lambda has finished, which is why
    // the value can be taken out below without a test.
    std::optional<TrustedXPCDataPlaneReply> reply;
    withMountRebind(scope->mountID, chosen, milliseconds, [&] { reply = attempt(); });
    return std::move(*reply);
}

TrustedXPCDataPlaneReply TrustedMountAdapterClient::dataPlaneAttempt(
    TrustedXPCDataPlaneOperation operation, const std::optional<trusted_ipc::TrustedXPCDataPlaneScope>& scope,
    const std::optional<trusted_ipc::TrustedXPCProvisionalMountAccess>& provisional,
    const std::optional<std::string>& openID, const std::optional<std::string>& mutationID, std::int64_t chunkIndex,
    bool finalChunk, const platform::crypto::Bytes& payload, const std::string& requestID, bool acknowledgement) {
    // Envelope and transport come from the same stamp. The copy is not const because its texts are
    // moved into the request below; after that, use request or requestID and not the envelope's
    // strings.
    auto stamped = connection_.stamp(requestID);
    TrustedXPCClientSessionState::Envelope& envelope = stamped.envelope;
    const std::shared_ptr<TrustedMountAdapterXPCTransport>& transport = stamped.transport;
    // Built once, shared with the transport: a reply that comes after this
    // call gave up on it is still decoded for it. The envelope's texts (its
    // request identifier is `requestID`) move into it.
    const auto request = std::make_shared<const TrustedXPCDataPlaneRequest>(
        TrustedXPCDataPlane::protocolVersion, std::string(TrustedXPCDataPlane::capabilitySet), operation,
        std::move(envelope.sessionID), std::move(envelope.binding), std::move(envelope.requestID), envelope.sequence,
        scope, provisional, openID, mutationID, chunkIndex, finalChunk, payload);
    // Runs before the transport is called, so a request that fails validation is not sent.
    request->validate();
    connection_.requireTransport(transport);
    TrustedXPCDataPlaneReply reply =
        connection_.awaitDataPlaneReply([&](TrustedXPCDataPlaneReplyCompletion completion) {
            transport->dataPlaneShared(request, std::move(completion));
        });
    // The reply is checked against the request it should answer before its refusal or its payload
    // is looked at. Keep this order, or a reply that does not belong to the request could decide
    // the outcome.
    reply.validate(*request);
    // A refusal in the reply becomes an exception here, so callers of this method receive replies
    // that carry no error.
    if (auto refusal = reply.error()) throw *refusal;
    // For an acknowledgement, a reply that is ok but holds even one payload byte counts as
    // malformed. Other operations skip this test and return their payload to the caller.
    if (acknowledgement && (!reply.ok() || !reply.payload().empty())) {
        throw TrustedXPCDataPlaneFailure(Code::malformedReply);
    }
    return reply;
}

}  // namespace orvel::trusted_ipc_client
