/*
 * Turns the served end of a socket connection into events for one handler, with at most one reply
 * to each message. `serve` offers a new peer connection to its owner and, if the owner activated
 * it, returns the callback through which the transport feeds `deliver`. During that call the event
 * handler answers with `send` or `sendResponse`, which leave the encoded reply in `replyBuffer_`
 * and set `replied_` for `deliver` to pick up. `cancel` is the owner's way to stop and `end` the
 * transport's; neither state is ever left again.
 */
#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerConnection.hpp"

#include <stdexcept>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "Platform/XPC/XpcError.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

namespace orvel::trusted_core_service {

TrustedServedBoundedXPCPeerConnection::TrustedServedBoundedXPCPeerConnection(
    platform::xpc::XpcServerConnection& server, std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity)
    : facts_(server.facts()), codeIdentity_(std::move(codeIdentity)), server_(&server) {
    if (!codeIdentity_) throw std::invalid_argument("a peer connection needs the code identity of its peer");
}

std::optional<platform::xpc::XpcMessageHandler> TrustedServedBoundedXPCPeerConnection::serve(
    platform::xpc::XpcServerConnection& server, std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity,
    const std::function<void(const std::shared_ptr<TrustedBoundedXPCPeerConnection>&)>& onConnection) {
    auto peer = std::make_shared<TrustedServedBoundedXPCPeerConnection>(server, std::move(codeIdentity));
    // Acceptance is read from the peer's state as soon as this returns, so the owner has to
    // activate the peer within the call; a later activation is too late.
    onConnection(peer);
    if (!peer->isActive()) {
        peer->cancel();
        return std::nullopt;
    }
    // Dropped by the transport once the connection has ended.
    struct EndOfConnection {
        std::shared_ptr<TrustedServedBoundedXPCPeerConnection> peer;
        // This runs when the last copy of the message handler is destroyed. If the connection was
        // already ended by a message that failed to decode, `end` returns early and the event is
        // not repeated.
        ~EndOfConnection() { peer->end(platform::xpc::XpcConnectionEvent::invalidated); }
    };
    // Held through a shared pointer so that copies of the lambda share one end marker; a marker
    // held by value would report the end when the first copy died.
    const std::shared_ptr<EndOfConnection> end(new EndOfConnection{peer});
    return platform::xpc::XpcMessageHandler::inPlace(
        [peer, end](platform::xpc::XpcServerConnection& served, platform::crypto::ByteView message) {
            return peer->deliver(message, served.checkedMessageLimits());
        });
}

void TrustedBoundedXPCPeerConnection::sendResponse(trusted_ipc::TrustedBoundedXPCOperation operation,
                                                   std::uint64_t sequence, std::uint64_t status,
                                                   const trusted_ipc::TrustedBoundedXPCContext& context,
                                                   platform::crypto::ByteView payload) {
    // If building the frame throws, `send` is not reached and no reply is recorded.
    send(trusted_ipc::TrustedBoundedXPCFrameCodec::makeResponse(nullptr, operation, sequence, status, context,
                                                                payload));
}

void TrustedServedBoundedXPCPeerConnection::setEventHandler(EventHandler handler) {
    std::lock_guard lock(mutex_);
    // `end` and `cancel` have already let the handler go, so one stored now could stay and keep
    // whatever it captured alive.
    if (cancelled_ || ended_) return;
    handler_ = std::move(handler);
}

void TrustedServedBoundedXPCPeerConnection::activate() {
    std::lock_guard lock(mutex_);
    if (!cancelled_ && !ended_) active_ = true;
}

void TrustedServedBoundedXPCPeerConnection::cancel() {
    // Declared outside the locked block so the handler's captures are destroyed after the lock is
    // released; their destructors may call back into this connection.
    EventHandler dropped;
    platform::xpc::XpcServerConnection* server = nullptr;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        active_ = false;
        // With the handler gone, a later `end` finds nothing to call, so an owner that cancels
        // gets no `invalidated` event and has to clean up itself.
        dropped = std::move(handler_);
        handler_ = nullptr;
        server = server_;
    }
    if (server) server->cancel();
}

void TrustedServedBoundedXPCPeerConnection::send(const platform::xpc::XpcDictionary& message) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || ended_) return;
    // Cleared first so that an encoding that throws halfway does not leave a partial buffer marked
    // as a reply. A second send within one event overwrites the first, so the last one is
    // returned.
    replied_ = false;
    platform::xpc::XpcMessageCodec::encode(message, replyBuffer_);
    replied_ = true;
}

void TrustedServedBoundedXPCPeerConnection::sendResponse(trusted_ipc::TrustedBoundedXPCOperation operation,
                                                         std::uint64_t sequence, std::uint64_t status,
                                                         const trusted_ipc::TrustedBoundedXPCContext& context,
                                                         platform::crypto::ByteView payload) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || ended_) return;
    // A refused frame leaves no reply behind.
    replied_ = false;
    // The frame is written straight into the reply buffer, without the intermediate dictionary
    // that the base class version goes through.
    trusted_ipc::TrustedBoundedXPCFrameCodec::makeResponse(replyBuffer_, operation, sequence, status, context,
                                                           payload);
    replied_ = true;
}

bool TrustedServedBoundedXPCPeerConnection::isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool TrustedServedBoundedXPCPeerConnection::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::optional<TrustedServedBoundedXPCPeerConnection::EventHandler>
TrustedServedBoundedXPCPeerConnection::currentHandler() const {
    std::lock_guard lock(mutex_);
    if (!active_ || !handler_) return std::nullopt;
    // Returned as a copy, so the function stays alive while it runs even if it calls `cancel`,
    // which drops `handler_`.
    return handler_;
}

std::optional<platform::crypto::ByteView> TrustedServedBoundedXPCPeerConnection::deliver(
    platform::crypto::ByteView encodedMessage, std::optional<platform::xpc::XpcDecodeLimits> checked) {
    // The lock is held in short stretches and not across the handler call, because the handler
    // replies through `send` or `sendResponse`, which take the same non-recursive mutex.
    const auto handler = currentHandler();
    if (!handler) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        // Discards a reply that was sent outside an event, which would otherwise be returned as
        // the answer to this message.
        replied_ = false;
    }
    try {
        // `received_` holds a dictionary for its whole life, so this `get` does not throw: end
        // events are built separately in `end` and are not stored here.
        auto& into = std::get<platform::xpc::XpcDictionary>(received_);
        // A message the transport has already found well formed under
        // limits no looser than the decoding's is not checked again.
        if (checked) {
            platform::xpc::XpcMessageCodec::decode(encodedMessage, into, platform::xpc::XpcDecodeLimits{}, *checked);
        } else {
            platform::xpc::XpcMessageCodec::decode(encodedMessage, into);
        }
    } catch (const platform::xpc::XpcError&) {
        // The transport hands over well-formed dictionaries only; anything
        // else ends the connection as a broken stream would, and the event
        // handler hears of that end, so the session it serves is let go.
        platform::xpc::XpcServerConnection* server = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Copied before `end` runs, since `end` clears `server_` and the transport still has
            // to be told to close.
            server = server_;
        }
        end(platform::xpc::XpcConnectionEvent::invalidated);
        if (server) server->cancel();
        return std::nullopt;
    }
    (*handler)(received_);
    std::lock_guard lock(mutex_);
    if (!replied_) return std::nullopt;
    replied_ = false;
    return platform::crypto::ByteView(replyBuffer_.data(), replyBuffer_.size());
}

void TrustedServedBoundedXPCPeerConnection::end(platform::xpc::XpcConnectionEvent event) {
    EventHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        server_ = nullptr;
        // An end is reported to an activated connection alone; otherwise the handler is dropped
        // without being called.
        if (active_) handler = std::move(handler_);
        handler_ = nullptr;
        active_ = false;
    }
    // Called without the lock, so the handler may use this connection; `ended_` is set by now, so
    // anything it sends is ignored.
    if (handler) handler(TrustedBoundedXPCPeerEvent(event));
}

}  // namespace orvel::trusted_core_service
