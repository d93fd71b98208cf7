/*
 * Opens a service's socket listener and passes admitted peers to its owner. The factory derives
 * the socket path from the service name, and the listener then goes from idle to active to
 * cancelled without a way back. The transport calls `accept` for a connecting peer, which compares
 * the peer's code with the pinned requirement and sends the new peer connection through `deliver`
 * to the event handler on the queue. The requirement has to be pinned before `activate`; `mutex_`
 * guards it together with the handler, the transport listener and the two state flags.
 */
#include "OrvelTrustedCoreService/TrustedBoundedXPCListener.hpp"

#include <stdexcept>

#include "Platform/CodeSigning/CodeRequirement.hpp"
#include "Platform/CodeSigning/ConnectionBoundCodeIdentity.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"

namespace orvel::trusted_core_service {

TrustedUnixBoundedXPCListenerFactory::TrustedUnixBoundedXPCListenerFactory(Options options)
    : options_(std::move(options)) {
    // The member is tested, not the parameter, because the parameter has already been moved from.
    if (!options_.codeIdentity) throw std::invalid_argument("listeners need a code identity service");
}

std::shared_ptr<TrustedBoundedXPCListenerConnection> TrustedUnixBoundedXPCListenerFactory::makeListener(
    std::string_view machServiceName, std::shared_ptr<TrustedSerialQueue> queue) {
    auto path = platform::xpc::XpcServiceDirectory::socketPath(options_.roots, machServiceName);
    // Nothing is bound here: the path is just remembered until `activate` uses it.
    return std::make_shared<TrustedUnixBoundedXPCListener>(std::string(machServiceName), std::move(path),
                                                           std::move(queue), options_.codeIdentity,
                                                           options_.listenerOptions);
}

TrustedUnixBoundedXPCListener::TrustedUnixBoundedXPCListener(
    std::string serviceName, std::filesystem::path socketPath, std::shared_ptr<TrustedSerialQueue> queue,
    std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity, platform::xpc::XpcListenerOptions options)
    : serviceName_(std::move(serviceName)),
      socketPath_(std::move(socketPath)),
      queue_(std::move(queue)),
      codeIdentity_(std::move(codeIdentity)),
      listenerOptions_(std::move(options)) {
    if (!queue_ || !codeIdentity_) throw std::invalid_argument("a listener needs a queue and a code identity service");
}

TrustedUnixBoundedXPCListener::~TrustedUnixBoundedXPCListener() {
    std::unique_ptr<platform::xpc::XpcListener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = std::move(listener_);
        handler_ = nullptr;
    }
    // Unlike `cancel`, destruction stops the transport without reporting `invalidated`, since the
    // handler was dropped just above.
    if (listener) listener->cancel();
}

int TrustedUnixBoundedXPCListener::setPeerRequirement(std::string_view requirement) {
    // Text that does not parse is rejected before it can replace an earlier requirement. Until
    // activation a later valid text replaces the earlier one.
    if (!platform::code_signing::CodeRequirement::parse(requirement)) return -1;
    std::lock_guard lock(mutex_);
    // Refusing changes once active keeps one requirement for all connections the listener admits.
    if (active_ || cancelled_) return -1;
    requirement_ = std::string(requirement);
    return 0;
}

void TrustedUnixBoundedXPCListener::setEventHandler(EventHandler handler) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    handler_ = std::move(handler);
}

void TrustedUnixBoundedXPCListener::activate() {
    {
        std::lock_guard lock(mutex_);
        if (active_ || cancelled_) return;
    }
    platform::xpc::XpcServiceDirectory::prepareFolder(socketPath_);
    // The transport listener is owned by this object and keeps the callback, so a strong pointer
    // in it would be a cycle and the destructor would not run.
    std::weak_ptr<TrustedUnixBoundedXPCListener> weak = weak_from_this();
    auto listener = platform::xpc::XpcListener::listen(
        socketPath_,
        [weak](platform::xpc::XpcServerConnection& server) -> std::optional<platform::xpc::XpcMessageHandler> {
            const auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->accept(server);
        },
        listenerOptions_);
    std::lock_guard lock(mutex_);
    // A `cancel` that ran while the lock was released found no `listener_` to stop, so the flag is
    // read again before the new listener is stored.
    if (cancelled_) {
        listener->cancel();
        return;
    }
    listener_ = std::move(listener);
    active_ = true;
}

void TrustedUnixBoundedXPCListener::cancel() {
    std::unique_ptr<platform::xpc::XpcListener> listener;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        active_ = false;
        listener = std::move(listener_);
    }
    if (listener) listener->cancel();
    // The handler is cleared after this delivery, not before, or it would not hear of the
    // cancellation. The early return above keeps a second `cancel` from reporting it again.
    deliver(platform::xpc::XpcConnectionEvent::invalidated);
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
}

bool TrustedUnixBoundedXPCListener::isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool TrustedUnixBoundedXPCListener::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void TrustedUnixBoundedXPCListener::deliverError(platform::xpc::XpcConnectionEvent event) { deliver(event); }

void TrustedUnixBoundedXPCListener::deliver(const TrustedBoundedXPCListenerEvent& event) {
    EventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied and then run without the lock, so it may call back into this
        // listener, for example `isActive` or `setEventHandler`.
        handler = handler_;
    }
    if (!handler) return;
    queue_->sync([&] { handler(event); });
}

std::optional<platform::xpc::XpcMessageHandler> TrustedUnixBoundedXPCListener::accept(
    platform::xpc::XpcServerConnection& server) {
    std::optional<std::string> requirement;
    {
        std::lock_guard lock(mutex_);
        if (!active_) return std::nullopt;
        requirement = requirement_;
    }
    // The peer's code is resolved once for the connection and must satisfy
    // the pinned requirement before anything is built for it.
    auto identity =
        std::make_shared<platform::code_signing::ConnectionBoundCodeIdentity>(codeIdentity_, server.peerProcess());
    if (requirement) {
        const auto& code = identity->peerCode();
        // A peer whose code cannot be resolved is turned away just like one that fails the
        // requirement.
        if (!code || !identity->checkValidity(*code, *requirement)) return std::nullopt;
    }
    // The identity that was checked is the one the peer connection keeps. The callback may hold a
    // bare `this` because `serve` uses it before returning, while the caller still holds a strong
    // pointer.
    return TrustedServedBoundedXPCPeerConnection::serve(
        server, std::move(identity),
        [this](const std::shared_ptr<TrustedBoundedXPCPeerConnection>& peer) { deliver(peer); });
}

}  // namespace orvel::trusted_core_service
