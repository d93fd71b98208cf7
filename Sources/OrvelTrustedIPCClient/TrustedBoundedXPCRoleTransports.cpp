/*
 * Carries typed requests over a wire client for two roles, mount adapter and host control. A call
 * encodes its request to canonical bytes, sends them under a frame operation and gives the
 * completion either a decoded reply or a transport failure. Control calls share one template; data
 * plane calls have their own path because their reply is decoded against the request it answers.
 * Codec exceptions derived from std::exception reach the completion as failures instead of the
 * caller.
 */
#include "OrvelTrustedIPCClient/TrustedBoundedXPCRoleTransports.hpp"

#include <stdexcept>
#include <utility>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"

namespace orvel::trusted_ipc_client {

namespace {

using Codec = trusted_ipc::TrustedCanonicalXPCPayloadCodec;
using trusted_ipc::TrustedBoundedXPCOperation;
using Transport = TrustedBoundedXPCMountAdapterTransport;

// One control operation: the canonical request bytes under the frame
// operation, the reply decoded as a control reply where the reply frame
// holds it. Nothing is sent when the request cannot be encoded.
template <typename Request>
void sendControl(TrustedBoundedXPCWireClient& wire, TrustedBoundedXPCOperation operation, const Request& request,
                 TrustedXPCReplyCompletion completion) {
    // Declared outside the try so that the send stays outside it too: an exception from the wire
    // client is not mistaken for an encoding failure.
    platform::crypto::Bytes payload;
    try {
        payload = Codec::encode(request);
    } catch (const std::exception&) {
        // Runs the completion before sendControl returns, so a caller must not hold a lock that
        // its completion also takes.
        completion(TrustedXPCTransportFailure(Transport::cannotEncodeControl));
        return;
    }
    wire.sendInPlace(operation, payload, [completion = std::move(completion)](
                                             TrustedBoundedXPCWireClient::ViewResult result) {
        // The result holds either a failure or a view of the reply bytes. A failure from the wire
        // client is passed on as it is, which keeps it distinct from the codec failures made here.
        if (auto* failure = std::get_if<TrustedXPCTransportFailure>(&result)) {
            completion(std::move(*failure));
            return;
        }
        // The optional lets the reply outlive the try block, so the completion runs after it.
        // Called inside, a completion that threw would be caught as a decoding failure and run a
        // second time.
        std::optional<trusted_ipc::TrustedXPCReply> reply;
        try {
            // A view does not own its bytes, so they are decoded within this callback and the view
            // is not kept.
            reply = Codec::decodeReply(std::get<platform::crypto::ByteView>(result));
        } catch (const std::exception&) {
            completion(TrustedXPCTransportFailure(Transport::nonCanonicalControl));
            return;
        }
        completion(std::move(*reply));
    });
}

// Rejects a null client at construction, so the methods can dereference transport_ without a test.
// Returning the pointer lets the check sit in a member initializer.
std::shared_ptr<TrustedBoundedXPCWireClient> requireWire(std::shared_ptr<TrustedBoundedXPCWireClient> wire) {
    if (!wire) throw std::invalid_argument("a role transport needs a wire client");
    return wire;
}

}  // namespace

// Creates its own wire client, tied to the mount adapter role.
TrustedBoundedXPCMountAdapterTransport::TrustedBoundedXPCMountAdapterTransport(
    const std::string& expectedServiceBuild, const TrustedXPCClientEnvironment& environment)
    : transport_(std::make_shared<TrustedBoundedXPCWireClient>(trusted_ipc::TrustedXPCRole::mountAdapter,
                                                               expectedServiceBuild, environment)) {}

// Shares the given client: if the caller keeps a copy of the pointer, both use the same connection
// object, and invalidate acts on it for both.
TrustedBoundedXPCMountAdapterTransport::TrustedBoundedXPCMountAdapterTransport(
    std::shared_ptr<TrustedBoundedXPCWireClient> transport)
    : transport_(requireWire(std::move(transport))) {}

void TrustedBoundedXPCMountAdapterTransport::negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request,
                                                       TrustedXPCReplyCompletion completion) {
    // The template takes the operation and the request type separately, so the compiler does not
    // catch a mismatch: a new method has to pair them correctly itself.
    sendControl(*transport_, TrustedBoundedXPCOperation::negotiate, request, std::move(completion));
}

void TrustedBoundedXPCMountAdapterTransport::mount(const trusted_ipc::TrustedXPCMountRequest& request,
                                                   TrustedXPCReplyCompletion completion) {
    sendControl(*transport_, TrustedBoundedXPCOperation::mount, request, std::move(completion));
}

void TrustedBoundedXPCMountAdapterTransport::rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request,
                                                    TrustedXPCReplyCompletion completion) {
    sendControl(*transport_, TrustedBoundedXPCOperation::rebind, request, std::move(completion));
}

void TrustedBoundedXPCMountAdapterTransport::acquire(const trusted_ipc::TrustedXPCAcquireRequest& request,
                                                     TrustedXPCReplyCompletion completion) {
    sendControl(*transport_, TrustedBoundedXPCOperation::acquire, request, std::move(completion));
}

void TrustedBoundedXPCMountAdapterTransport::renew(const trusted_ipc::TrustedXPCRenewRequest& request,
                                                   TrustedXPCReplyCompletion completion) {
    sendControl(*transport_, TrustedBoundedXPCOperation::renew, request, std::move(completion));
}

void TrustedBoundedXPCMountAdapterTransport::release(const trusted_ipc::TrustedXPCReleaseRequest& request,
                                                     TrustedXPCReplyCompletion completion) {
    sendControl(*transport_, TrustedBoundedXPCOperation::release, request, std::move(completion));
}

void TrustedBoundedXPCMountAdapterTransport::health(const trusted_ipc::TrustedXPCSessionRequest& request,
                                                    TrustedXPCReplyCompletion completion) {
    sendControl(*transport_, TrustedBoundedXPCOperation::health, request, std::move(completion));
}

void TrustedBoundedXPCMountAdapterTransport::dataPlane(const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                       TrustedXPCDataPlaneReplyCompletion completion) {
    // The reply is decoded for the request it answers, and may come after
    // this call has returned: the request is kept with the completion.
    dataPlaneShared(std::make_shared<const trusted_ipc::TrustedXPCDataPlaneRequest>(request), std::move(completion));
}

// Lets a caller that already holds a shared request avoid the copy dataPlane makes. The pointer
// must not be null, as it is dereferenced at once, and the request stays alive inside the reply
// callback.
void TrustedBoundedXPCMountAdapterTransport::dataPlaneShared(
    std::shared_ptr<const trusted_ipc::TrustedXPCDataPlaneRequest> request,
    TrustedXPCDataPlaneReplyCompletion completion) {
    // An operation text with no frame operation cannot be put on the wire.
    const auto operation = request->parsedOperation();
    if (!operation) {
        // Reported like a request that fails to encode, and likewise before this call returns; in
        // both cases nothing is sent.
        completion(TrustedXPCTransportFailure(cannotEncodeDataPlane));
        return;
    }
    platform::crypto::Bytes payload;
    try {
        payload = Codec::encode(*request);
    } catch (const std::exception&) {
        completion(TrustedXPCTransportFailure(cannotEncodeDataPlane));
        return;
    }
    // The frame operation comes from the local copy, not from request, because argument evaluation
    // order is unspecified and request may already have been moved into the callback by then.
    transport_->sendInPlace(trusted_ipc::frameOperation(*operation), payload,
                            [sent = std::move(request), completion = std::move(completion)](
                                TrustedBoundedXPCWireClient::ViewResult result) {
                                if (auto* failure = std::get_if<TrustedXPCTransportFailure>(&result)) {
                                    completion(std::move(*failure));
                                    return;
                                }
                                std::optional<trusted_ipc::TrustedXPCDataPlaneReply> reply;
                                try {
                                    // Decoding needs the original request, so a reply is judged
                                    // against what was asked and not by its bytes alone; a
                                    // mismatch the codec throws on becomes nonCanonicalDataPlane.
                                    reply = Codec::decodeDataPlaneReply(
                                        std::get<platform::crypto::ByteView>(result), *sent);
                                } catch (const std::exception&) {
                                    completion(TrustedXPCTransportFailure(nonCanonicalDataPlane));
                                    return;
                                }
                                // Kept outside the try for the same reason as in sendControl: the
                                // completion's own exceptions must not trigger a second call.
                                completion(std::move(*reply));
                            });
}

// Acts on the wire client itself, so another transport built on the same pointer is affected too.
void TrustedBoundedXPCMountAdapterTransport::invalidate() { transport_->invalidate(); }

// Differs from the mount adapter's constructor in the role given to the wire client.
TrustedBoundedXPCHostControlTransport::TrustedBoundedXPCHostControlTransport(
    const std::string& expectedServiceBuild, const TrustedXPCClientEnvironment& environment)
    : transport_(std::make_shared<TrustedBoundedXPCWireClient>(trusted_ipc::TrustedXPCRole::hostControl,
                                                               expectedServiceBuild, environment)) {}

TrustedBoundedXPCHostControlTransport::TrustedBoundedXPCHostControlTransport(
    std::shared_ptr<TrustedBoundedXPCWireClient> transport)
    : transport_(requireWire(std::move(transport))) {}

// Goes through the same sendControl as the mount adapter, so encoding and decoding failures carry
// that transport's constants here as well.
void TrustedBoundedXPCHostControlTransport::negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request,
                                                      TrustedXPCReplyCompletion completion) {
    sendControl(*transport_, TrustedBoundedXPCOperation::negotiate, request, std::move(completion));
}

void TrustedBoundedXPCHostControlTransport::health(const trusted_ipc::TrustedXPCSessionRequest& request,
                                                   TrustedXPCReplyCompletion completion) {
    sendControl(*transport_, TrustedBoundedXPCOperation::health, request, std::move(completion));
}

void TrustedBoundedXPCHostControlTransport::invalidate() { transport_->invalidate(); }

}  // namespace orvel::trusted_ipc_client
