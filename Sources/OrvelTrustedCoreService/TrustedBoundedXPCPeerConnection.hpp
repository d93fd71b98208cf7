#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCContext.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcDictionary.hpp"
#include "Platform/XPC/XpcListener.hpp"

namespace orvel::trusted_core_service {

// One event of a peer connection: a received message, or the end of the
// connection (interrupted or invalidated).
using TrustedBoundedXPCPeerEvent = std::variant<platform::xpc::XpcDictionary, platform::xpc::XpcConnectionEvent>;

// The peer connection a bounded peer handler owns: its kernel facts, the
// code identity service bound to its pinned peer, and the event handler
// that serves it once activated. An unactivated connection delivers nothing;
// a cancelled one delivers nothing more and drops its event handler.
class TrustedBoundedXPCPeerConnection {
public:
    using EventHandler = std::function<void(const TrustedBoundedXPCPeerEvent&)>;

    virtual ~TrustedBoundedXPCPeerConnection() = default;

    virtual const platform::xpc::XpcConnectionFacts& facts() const = 0;
    virtual platform::code_signing::CodeIdentity& codeIdentity() = 0;
    virtual void setEventHandler(EventHandler handler) = 0;
    virtual void activate() = 0;
    virtual void cancel() = 0;
    // Sends one message (a reply to the event being handled).
    virtual void send(const platform::xpc::XpcDictionary& message) = 0;
    // Sends one bounded response frame (a reply to the event being handled);
    // refuses what TrustedBoundedXPCFrameCodec::makeResponse refuses, and
    // then sends nothing. The default sends the frame's dictionary.
    virtual void sendResponse(trusted_ipc::TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                              std::uint64_t status, const trusted_ipc::TrustedBoundedXPCContext& context,
                              platform::crypto::ByteView payload);
};

// A peer connection over the served end of a socket connection. The
// connection's serving thread hands each received message to `deliver`,
// which runs the event handler and answers with the encoded message it sent
// (nothing when it sent none); `end` delivers the connection's end once and
// lets the event handler go, which breaks the handler's hold on itself.
//
// The connection keeps the dictionary it decodes each message into and the
// buffer it encodes each reply into, and reuses both from message to
// message: a frame allocates only when it outgrows every earlier one.
class TrustedServedBoundedXPCPeerConnection final : public TrustedBoundedXPCPeerConnection {
public:
    TrustedServedBoundedXPCPeerConnection(platform::xpc::XpcServerConnection& server,
                                          std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity);

    // Serves `server` through a new peer connection: hands it to
    // `onConnection` (whose peer handler accepts it or not) and, once it was
    // activated, answers the connection's messages through it; the message
    // handler the transport keeps reports the connection's end when the
    // transport drops it. Nothing (the connection closes unserved) when it
    // was not activated.
    static std::optional<platform::xpc::XpcMessageHandler> serve(
        platform::xpc::XpcServerConnection& server, std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity,
        const std::function<void(const std::shared_ptr<TrustedBoundedXPCPeerConnection>&)>& onConnection);

    const platform::xpc::XpcConnectionFacts& facts() const override { return facts_; }
    platform::code_signing::CodeIdentity& codeIdentity() override { return *codeIdentity_; }
    void setEventHandler(EventHandler handler) override;
    void activate() override;
    void cancel() override;
    void send(const platform::xpc::XpcDictionary& message) override;
    void sendResponse(trusted_ipc::TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                      std::uint64_t status, const trusted_ipc::TrustedBoundedXPCContext& context,
                      platform::crypto::ByteView payload) override;

    bool isActive() const;
    bool isCancelled() const;
    // The encoded reply, a view of the connection's reply buffer that lives
    // until the next delivery; nothing when none was sent. `checked`: the
    // limits the transport has already found the message well formed under
    // (XpcServerConnection::checkedMessageLimits), if any.
    std::optional<platform::crypto::ByteView> deliver(
        platform::crypto::ByteView encodedMessage,
        std::optional<platform::xpc::XpcDecodeLimits> checked = std::nullopt);
    void end(platform::xpc::XpcConnectionEvent event);

    // The two buffers, for tests that show them kept across messages.
    const platform::crypto::Bytes& replyBufferForTesting() const noexcept { return replyBuffer_; }
    const platform::xpc::XpcDictionary& receivedMessageForTesting() const noexcept {
        return std::get<platform::xpc::XpcDictionary>(received_);
    }

private:
    std::optional<EventHandler> currentHandler() const;

    const platform::xpc::XpcConnectionFacts facts_;
    const std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity_;
    mutable std::mutex mutex_;
    platform::xpc::XpcServerConnection* server_;  // cleared once the connection has ended
    EventHandler handler_;
    bool active_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
    // Used by the serving thread only, within `deliver`.
    TrustedBoundedXPCPeerEvent received_{platform::xpc::XpcDictionary()};
    platform::crypto::Bytes replyBuffer_;
    bool replied_ = false;
};

}  // namespace orvel::trusted_core_service
