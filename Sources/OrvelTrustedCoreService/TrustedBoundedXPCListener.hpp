#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerConnection.hpp"
#include "OrvelTrustedCoreService/TrustedSerialQueue.hpp"
#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcListener.hpp"

namespace orvel::trusted_core_service {

// One event of a listener: a new peer connection, or an error of the
// listener itself (its cancellation among them).
using TrustedBoundedXPCListenerEvent =
    std::variant<std::shared_ptr<TrustedBoundedXPCPeerConnection>, platform::xpc::XpcConnectionEvent>;

// A service listener as its owner sees it: created for a service name on a
// serial queue, pinned to a peer code requirement, given an event handler,
// then activated; cancelled for good. Its events are delivered on its queue,
// one at a time. Until it is activated it accepts no connection.
class TrustedBoundedXPCListenerConnection {
public:
    using EventHandler = std::function<void(const TrustedBoundedXPCListenerEvent&)>;

    virtual ~TrustedBoundedXPCListenerConnection() = default;

    virtual const std::string& serviceName() const = 0;
    virtual const std::shared_ptr<TrustedSerialQueue>& queue() const = 0;
    // Pins the requirement every peer must satisfy before it is handed to the
    // event handler: 0 when pinned, non-zero when the text cannot be pinned.
    virtual int setPeerRequirement(std::string_view requirement) = 0;
    virtual void setEventHandler(EventHandler handler) = 0;
    virtual void activate() = 0;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
    virtual bool isCancelled() const = 0;
};

// Makes the listener of one service on a given queue.
class TrustedBoundedXPCListenerFactory {
public:
    virtual ~TrustedBoundedXPCListenerFactory() = default;
    virtual std::shared_ptr<TrustedBoundedXPCListenerConnection> makeListener(
        std::string_view machServiceName, std::shared_ptr<TrustedSerialQueue> queue) = 0;
};

// Listeners on socket files: each service listens at its socket file in the
// service folder, "<root>/run/orvel-trusted-core/<service name>", once
// activated (the folder is made then if it is missing; the socket file
// exists only from then on, with its mode set explicitly, and is removed by
// cancelling). A connecting peer is pinned by the transport
// (pidfd and start time), its code is resolved once through the code
// identity service bound to that connection, and it must satisfy the pinned
// requirement before the event handler, and so any peer handler or registry
// entry, sees it; one that does not is closed unserved. The new connection
// is handed to the event handler on the listener's queue, and the
// connection's messages are then served on its own thread, so connections
// of one role are admitted one at a time and served concurrently. When a
// connection ends its peer connection reports `invalidated` once.
class TrustedUnixBoundedXPCListenerFactory final : public TrustedBoundedXPCListenerFactory {
public:
    struct Options {
        platform::system::SystemRoots roots;
        std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity;
        platform::xpc::XpcListenerOptions listenerOptions{};
    };

    explicit TrustedUnixBoundedXPCListenerFactory(Options options);

    std::shared_ptr<TrustedBoundedXPCListenerConnection> makeListener(std::string_view machServiceName,
                                                                      std::shared_ptr<TrustedSerialQueue> queue) override;

private:
    Options options_;
};

// The socket-file listener of one service (see the factory).
class TrustedUnixBoundedXPCListener final : public TrustedBoundedXPCListenerConnection,
                                            public std::enable_shared_from_this<TrustedUnixBoundedXPCListener> {
public:
    TrustedUnixBoundedXPCListener(std::string serviceName, std::filesystem::path socketPath,
                                  std::shared_ptr<TrustedSerialQueue> queue,
                                  std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity,
                                  platform::xpc::XpcListenerOptions listenerOptions);
    ~TrustedUnixBoundedXPCListener() override;

    const std::string& serviceName() const override { return serviceName_; }
    const std::shared_ptr<TrustedSerialQueue>& queue() const override { return queue_; }
    int setPeerRequirement(std::string_view requirement) override;
    void setEventHandler(EventHandler handler) override;
    // Makes the service folder if it is missing, binds and starts listening;
    // throws what making the folder or binding the socket file throws.
    void activate() override;
    // Stops accepting, closes and joins every connection, removes the socket
    // file, then reports `invalidated` to the event handler.
    void cancel() override;
    bool isActive() const override;
    bool isCancelled() const override;

    const std::filesystem::path& socketPath() const noexcept { return socketPath_; }
    // Hands an error of the transport to the event handler on the queue, as
    // the listener's own failures are reported.
    void deliverError(platform::xpc::XpcConnectionEvent event);

private:
    std::optional<platform::xpc::XpcMessageHandler> accept(platform::xpc::XpcServerConnection& server);
    void deliver(const TrustedBoundedXPCListenerEvent& event);

    const std::string serviceName_;
    const std::filesystem::path socketPath_;
    const std::shared_ptr<TrustedSerialQueue> queue_;
    const std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity_;
    const platform::xpc::XpcListenerOptions listenerOptions_;
    mutable std::mutex mutex_;
    std::optional<std::string> requirement_;
    EventHandler handler_;
    std::unique_ptr<platform::xpc::XpcListener> listener_;
    bool active_ = false;
    bool cancelled_ = false;
};

}  // namespace orvel::trusted_core_service
