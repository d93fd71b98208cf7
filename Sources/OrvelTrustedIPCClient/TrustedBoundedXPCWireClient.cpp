#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedAuthenticatedXPCPeerIdentity.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"
#include "Platform/CodeSigning/CodeRequirement.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"

namespace orvel::trusted_ipc_client {

namespace {

using trusted_ipc::TrustedBoundedXPCContext;
using trusted_ipc::TrustedBoundedXPCFrameCodec;
using trusted_ipc::TrustedBoundedXPCOperation;
using trusted_ipc::TrustedCodeRequirementProfile;
using trusted_ipc::TrustedCodeSigningRequirements;
using trusted_ipc::TrustedXPCRole;

TrustedCodeRequirementProfile roleProfile(TrustedXPCRole role, std::string_view build) {
    switch (role) {
        case TrustedXPCRole::mountAdapter: return TrustedCodeSigningRequirements::mountAdapter(build);
        case TrustedXPCRole::hostControl: return TrustedCodeSigningRequirements::hostControl(build);
        case TrustedXPCRole::syncAgent: return TrustedCodeSigningRequirements::syncAgent(build);
    }
    throw std::invalid_argument("unknown trusted XPC role");
}

using ViewResult = TrustedBoundedXPCWireClient::ViewResult;

// Completions found while a send still holds the wire client's lock on this
// thread (the connection answers on the sending thread when nothing could be
// sent) wait here until the lock is released, so a completion may send again.
struct DeferredCompletions {
    std::vector<std::function<void()>> items;
    DeferredCompletions* outer = nullptr;
};
thread_local DeferredCompletions* lockedSend = nullptr;

// Hands `result` to the completion now, or once the lock is released. A
// payload view that has to wait is kept as a copy of its bytes (only
// failures are ever found under the lock: replies come once it is free).
void complete(TrustedBoundedXPCWireClient::ViewCompletion& completion, ViewResult result) {
    if (lockedSend != nullptr) {
        if (const auto* view = std::get_if<platform::crypto::ByteView>(&result)) {
            lockedSend->items.emplace_back(
                [completion = std::move(completion), kept = platform::crypto::Bytes(view->begin(), view->end())] {
                    completion(platform::crypto::ByteView(kept.data(), kept.size()));
                });
        } else {
            lockedSend->items.emplace_back(
                [completion = std::move(completion), failure = std::get<TrustedXPCTransportFailure>(result)] {
                    completion(failure);
                });
        }
        return;
    }
    completion(std::move(result));
}

ViewResult failure(std::string_view reason) { return TrustedXPCTransportFailure(reason); }

// The reply frame of one request: its payload when the status is 0, the
// refusal's code otherwise; anything else is an invalid reply.
//
// The service answers a frame it refuses as a frame (status 1,
// "frame-refused") before it has admitted the frame's context, so that
// refusal is sealed with the zero context instead of this client's. It is
// still the reply to this frame (its operation, its sequence, a digest over
// both), and is reported with its code like every other refusal; a status-1
// frame sealed with this client's own context is accepted too. Any other
// status with the zero context is no reply to this client.
//
// The reply is read where the connection received it; only a status-0
// payload is copied out.
ViewResult interpret(const platform::xpc::XpcEncodedReplyResult& reply, TrustedBoundedXPCOperation operation,
                     const TrustedBoundedXPCContext& context, std::uint64_t sequence) {
    const auto* encoded = std::get_if<platform::crypto::ByteView>(&reply);
    if (encoded == nullptr) return failure(TrustedBoundedXPCWireClient::invalidReply);
    trusted_ipc::TrustedBoundedXPCResponseView parsed{};
    try {
        parsed = TrustedBoundedXPCFrameCodec::parseResponseInPlace(*encoded, operation, context, sequence);
    } catch (const std::exception&) {
        // Only a frame refusal may be sealed with the zero context.
        try {
            parsed = TrustedBoundedXPCFrameCodec::parseResponseInPlace(*encoded, operation, TrustedBoundedXPCContext{},
                                                                       sequence);
        } catch (const std::exception&) {
            return failure(TrustedBoundedXPCWireClient::invalidReply);
        }
        if (parsed.status != TrustedBoundedXPCWireClient::frameRefusedStatus) {
            return failure(TrustedBoundedXPCWireClient::invalidReply);
        }
    }
    if (parsed.status == 0) return parsed.payload;
    try {
        const auto refusal = trusted_ipc::TrustedCanonicalXPCPayloadCodec::decodeReply(parsed.payload);
        return failure(refusal.code);
    } catch (const std::exception&) {
        return failure(TrustedBoundedXPCWireClient::invalidReply);
    }
}

}  // namespace

std::size_t TrustedBoundedXPCWireClient::maximumReplyMessageBytes() {
    std::uint64_t largest = 0;
    for (const auto operation : trusted_ipc::allTrustedBoundedXPCOperations()) {
        largest = std::max(largest, trusted_ipc::maximumReplyBytes(operation));
    }
    return static_cast<std::size_t>(largest) + replyFrameOverheadBytes;
}

platform::xpc::XpcConnectionOptions TrustedBoundedXPCWireClient::connectionOptions(
    const std::string& expectedServiceBuild, const TrustedXPCClientEnvironment& environment) {
    const auto resolved = environment.resolved();
    std::string requirement = TrustedCodeSigningRequirements::protectedService(expectedServiceBuild);
    if (!platform::code_signing::CodeRequirement::parse(requirement)) throw TrustedXPCClientError::invalidLocalIdentity();
    platform::xpc::XpcConnectionOptions options;
    options.maximumMessageBytes = maximumReplyMessageBytes();
    options.limits.maximumBytes = options.maximumMessageBytes;
    options.procRoot = resolved.procRoot;
    // The service is pinned by its code: the process that accepted the
    // connection must run code that satisfies the trusted core's requirement,
    // and must still be that process once its code has been read.
    options.acceptPeer = [identity = resolved.codeIdentity,
                          requirement = std::move(requirement)](const platform::xpc::XpcPeerProcess& peer) {
        const auto code = identity->codeForProcess(peer.facts().processIdentifier);
        if (!code) return false;
        return identity->checkValidity(*code, requirement) && peer.isSameProcess();
    };
    return options;
}

TrustedBoundedXPCWireClient::TrustedBoundedXPCWireClient(TrustedXPCRole role, const std::string& expectedServiceBuild,
                                                         const TrustedXPCClientEnvironment& environment)
    : TrustedBoundedXPCWireClient(role, expectedServiceBuild, environment, nullptr, true) {}

TrustedBoundedXPCWireClient::TrustedBoundedXPCWireClient(TrustedXPCRole role, const std::string& expectedServiceBuild,
                                                         const TrustedXPCClientEnvironment& environment,
                                                         std::shared_ptr<platform::xpc::XpcConnection> connection)
    : TrustedBoundedXPCWireClient(role, expectedServiceBuild, environment, std::move(connection), false) {}

TrustedBoundedXPCWireClient::TrustedBoundedXPCWireClient(TrustedXPCRole role, const std::string& expectedServiceBuild,
                                                         const TrustedXPCClientEnvironment& environment,
                                                         std::shared_ptr<platform::xpc::XpcConnection> connection,
                                                         bool connectToService)
    : role_(role) {
    const auto resolved = environment.resolved();
    // The role's profile, with the service's build as the build this
    // process must have itself.
    profile_ = roleProfile(role, expectedServiceBuild);
    // What the trusted core must satisfy.
    (void)TrustedCodeSigningRequirements::protectedService(expectedServiceBuild);
    // This process's own facts and the frame context they prove.
    const auto facts = TrustedXPCClientPeerFacts::currentProcess(resolved.procRoot);
    context_ = trusted_ipc::TrustedAuthenticatedXPCPeerIdentity::currentProcessContext(*resolved.codeIdentity, profile_,
                                                                                       facts);
    // The requirement applied to the connection (checked when it connects).
    auto options = connectionOptions(expectedServiceBuild, resolved);
    if (connectToService) {
        // The home folder plays no part in the service's path.
        const platform::system::SystemRoots roots(resolved.systemRoot, resolved.systemRoot);
        connection = platform::xpc::XpcConnection::toService(
            platform::xpc::XpcServiceDirectory::socketPath(roots, profile_.machServiceName), std::move(options));
    }
    if (!connection) throw std::invalid_argument("a wire client needs a connection");
    connection_ = std::move(connection);
}

TrustedBoundedXPCWireClient::~TrustedBoundedXPCWireClient() {
    if (connection_) connection_->cancel();
}

std::uint64_t TrustedBoundedXPCWireClient::nextFrameSequence() const {
    std::lock_guard lock(mutex_);
    return nextFrameSequence_;
}

void TrustedBoundedXPCWireClient::setNextFrameSequenceForTesting(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    nextFrameSequence_ = sequence;
}

void TrustedBoundedXPCWireClient::invalidate() { connection_->cancel(); }

void TrustedBoundedXPCWireClient::send(TrustedBoundedXPCOperation operation, platform::crypto::ByteView payload,
                                       Completion completion) {
    sendInPlace(operation, payload, [completion = std::move(completion)](ViewResult result) {
        if (const auto* view = std::get_if<platform::crypto::ByteView>(&result)) {
            completion(platform::crypto::Bytes(view->begin(), view->end()));
        } else {
            completion(std::get<TrustedXPCTransportFailure>(std::move(result)));
        }
    });
}

void TrustedBoundedXPCWireClient::sendInPlace(TrustedBoundedXPCOperation operation,
                                              platform::crypto::ByteView payload, ViewCompletion completion) {
    DeferredCompletions deferred;
    deferred.outer = lockedSend;
    {
        // Numbering and queueing happen under one lock, so frames leave in
        // the order of their numbers and numbers in the order of the calls.
        // The connection queues without waiting for the socket, so a
        // completion that sends on the receive thread never waits here for
        // a sender stuck on a full socket.
        std::lock_guard lock(mutex_);
        lockedSend = &deferred;
        struct Restore {
            DeferredCompletions* outer;
            ~Restore() { lockedSend = outer; }
        } restore{deferred.outer};
        if (payload.size() > trusted_ipc::maximumRequestBytes(operation)) {
            complete(completion, failure(overCap));
        } else if (nextFrameSequence_ == std::numeric_limits<std::uint64_t>::max()) {
            complete(completion, failure(sequenceExhausted));
        } else {
            const std::uint64_t sequence = nextFrameSequence_++;
            TrustedBoundedXPCFrameCodec::makeRequest(sendBuffer_, operation, sequence, context_, payload);
            // Replies arrive on the connection's receive thread, one at a time
            // in the order of the requests: the serial queue of the service
            // connection. Failures found before anything is sent come back on
            // this thread and are completed once the lock is released.
            connection_->sendEncodedWithEncodedReply(
                sendBuffer_, [operation, sequence, context = context_,
                              completion = std::move(completion)](platform::xpc::XpcEncodedReplyResult reply) mutable {
                    complete(completion, interpret(reply, operation, context, sequence));
                });
        }
    }
    for (auto& item : deferred.items) {
        if (lockedSend != nullptr) {
            lockedSend->items.push_back(std::move(item));
        } else {
            item();
        }
    }
}

}  // namespace orvel::trusted_ipc_client
