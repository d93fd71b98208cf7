#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCContext.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientEnvironment.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransportFailure.hpp"
#include "Platform/XPC/XpcConnection.hpp"

namespace orvel::trusted_ipc_client {

// One connection to the trusted core's service for one role: proves this
// process's identity through the frame context, pins the service with its
// code requirement, numbers the frames it sends (from 1, never twice, in the
// order `send` is called) and turns each reply frame into payload bytes or a
// failure.
class TrustedBoundedXPCWireClient {
public:
    using Result = std::variant<platform::crypto::Bytes, TrustedXPCTransportFailure>;
    using Completion = std::function<void(Result)>;
    // A reply payload where the reply frame holds it: valid only while the
    // completion runs.
    using ViewResult = std::variant<platform::crypto::ByteView, TrustedXPCTransportFailure>;
    using ViewCompletion = std::function<void(ViewResult)>;

    static constexpr const char* overCap = "bounded XPC request over exact cap";
    static constexpr const char* sequenceExhausted = "bounded XPC sequence exhausted";
    static constexpr const char* invalidReply = "invalid bounded XPC reply";
    // The status of the service's refusal of a frame as a frame; such a
    // reply carries the zero context (see send).
    static constexpr std::uint64_t frameRefusedStatus = 1;

    // Connects to "<systemRoot>/run/orvel-trusted-core/<the role's service
    // name>". Throws the profile's and the service requirement's
    // TrustedXPCError, TrustedXPCClientError::invalidLocalIdentity when this
    // process's audit session cannot be read, and the context's frame error
    // when this process's own code does not match the role's profile.
    TrustedBoundedXPCWireClient(trusted_ipc::TrustedXPCRole role, const std::string& expectedServiceBuild,
                                const TrustedXPCClientEnvironment& environment);
    // The same over a given connection (an in-process pair in tests).
    TrustedBoundedXPCWireClient(trusted_ipc::TrustedXPCRole role, const std::string& expectedServiceBuild,
                                const TrustedXPCClientEnvironment& environment,
                                std::shared_ptr<platform::xpc::XpcConnection> connection);
    ~TrustedBoundedXPCWireClient();
    TrustedBoundedXPCWireClient(const TrustedBoundedXPCWireClient&) = delete;
    TrustedBoundedXPCWireClient& operator=(const TrustedBoundedXPCWireClient&) = delete;

    // Returns once the frame is queued on the connection (it never waits for
    // the socket); `completion` runs exactly once, with the reply payload of a
    // status-0 frame or a failure (a refusal frame's code: "frame-refused"
    // for status 1, whose context is zero, "authority-refused" for status
    // 2): on the connection's receive thread, or on
    // the calling thread after the wire client's lock is released when
    // nothing was sent. Completions must not block; they may send again.
    void send(trusted_ipc::TrustedBoundedXPCOperation operation, platform::crypto::ByteView payload,
              Completion completion);
    // The same, the status-0 payload handed over where it lies in the reply
    // (nothing is copied out), for a completion that decodes it at once.
    void sendInPlace(trusted_ipc::TrustedBoundedXPCOperation operation, platform::crypto::ByteView payload,
                     ViewCompletion completion);
    // Cancels the connection for good.
    void invalidate();

    trusted_ipc::TrustedXPCRole role() const noexcept { return role_; }
    const trusted_ipc::TrustedBoundedXPCContext& context() const noexcept { return context_; }
    std::uint64_t nextFrameSequence() const;
    const std::shared_ptr<platform::xpc::XpcConnection>& connection() const noexcept { return connection_; }
    // Lets a test reach the end of the sequence without sending 2^64 frames.
    void setNextFrameSequenceForTesting(std::uint64_t sequence);

    // Room for the keys and scalars of a reply frame beside its payload.
    static constexpr std::size_t replyFrameOverheadBytes = 1024;
    // The largest message a service connection accepts: the largest reply
    // payload of any operation and the frame around it. A length prefix
    // above it ends the connection before anything is read for it.
    static std::size_t maximumReplyMessageBytes();
    // The options of a connection to the trusted core of `expectedServiceBuild`:
    // the reply bound above, and a check of the process that accepted the
    // connection against the service's code requirement. Throws the
    // requirement's TrustedXPCError, or invalidLocalIdentity when the
    // requirement cannot be applied.
    static platform::xpc::XpcConnectionOptions connectionOptions(const std::string& expectedServiceBuild,
                                                                 const TrustedXPCClientEnvironment& environment);

private:
    TrustedBoundedXPCWireClient(trusted_ipc::TrustedXPCRole role, const std::string& expectedServiceBuild,
                                const TrustedXPCClientEnvironment& environment,
                                std::shared_ptr<platform::xpc::XpcConnection> connection, bool connectToService);

    trusted_ipc::TrustedXPCRole role_;
    trusted_ipc::TrustedCodeRequirementProfile profile_;
    trusted_ipc::TrustedBoundedXPCContext context_;
    std::shared_ptr<platform::xpc::XpcConnection> connection_;
    // Guards the sequence and orders the sends. Held while a frame is handed
    // to the connection, which queues it without waiting for the socket.
    mutable std::mutex mutex_;
    std::uint64_t nextFrameSequence_ = 1;
    platform::crypto::Bytes sendBuffer_;
};

}  // namespace orvel::trusted_ipc_client
