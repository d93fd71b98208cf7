#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <sys/types.h>

#include "Platform/Files/UniqueFd.hpp"
#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"

namespace orvel::platform::xpc {

class XpcServerConnection;

// Answers one received message (its encoded dictionary, without the length
// prefix; the view lives until the handler returns) with the encoded reply
// dictionary, or with nothing to leave it unanswered. Made from a function
// that returns the reply, or, with `inPlace`, from one that returns a view of
// a reply buffer it keeps itself (valid until it is called again or
// dropped), so that a connection answers every message from one buffer.
class XpcMessageHandler {
public:
    using Returning = std::function<std::optional<Bytes>(XpcServerConnection& connection, ByteView message)>;
    using InPlace = std::function<std::optional<ByteView>(XpcServerConnection& connection, ByteView message)>;

    template <typename Handler>
        requires std::is_invocable_r_v<std::optional<Bytes>, Handler&, XpcServerConnection&, ByteView>
    XpcMessageHandler(Handler handler) : returning_(std::move(handler)) {}  // NOLINT(google-explicit-constructor)

    static XpcMessageHandler inPlace(InPlace handler);

    // The reply to `message`, or nothing. A returned reply is kept in
    // `held`; the view lives until `held` or the handler's own buffer
    // changes.
    std::optional<ByteView> answer(XpcServerConnection& connection, ByteView message, Bytes& held) const;

private:
    XpcMessageHandler() = default;
    Returning returning_;
    InPlace inPlace_;
};
// Called once per accepted connection with its pinned peer; returns the
// connection's message handler, or nothing to close the connection unserved.
using XpcConnectionHandler = std::function<std::optional<XpcMessageHandler>(XpcServerConnection& connection)>;

// The service end of one connection, served by its own thread: messages are
// handed to the handler one at a time in arrival order and each reply is
// written before the next message is read. A malformed or over-long frame
// closes the connection.
class XpcServerConnection {
public:
    virtual ~XpcServerConnection() = default;
    virtual const XpcPeerProcess& peer() const = 0;
    const XpcConnectionFacts& facts() const { return peer().facts(); }
    // The pinned peer as a shared object, for what outlives one message
    // (a code identity bound to this connection). The default does not own
    // it: it lives as long as the connection.
    virtual std::shared_ptr<const XpcPeerProcess> peerProcess() const {
        return std::shared_ptr<const XpcPeerProcess>(std::shared_ptr<const XpcPeerProcess>{}, &peer());
    }
    // The limits under which every message this connection hands its
    // handler has already been found well formed (XpcMessageCodec::
    // isWellFormed), so that a handler decoding under limits no tighter
    // need not check it again; nothing when the messages come unchecked.
    virtual std::optional<XpcDecodeLimits> checkedMessageLimits() const { return std::nullopt; }
    // Closes the connection; the serving thread ends after its current message.
    virtual void cancel() = 0;
    // From the connection's own message handler only: writes `bytes` as they
    // are, outside the message framing, then closes the connection once the
    // handler returns. Lets a test service break a reply off mid-frame.
    virtual void writeRawAndClose(ByteView bytes) = 0;
};

struct XpcListenerOptions {
    // A listener serves at most this many connections at once.
    static constexpr std::size_t defaultMaximumConnections = 64;
    // A connection that has sent nothing for this long, and has no message
    // being answered, is closed: three times the longest lease a peer holds
    // between its renewals.
    static constexpr std::chrono::milliseconds defaultIdleTimeout{15 * 60 * 1000};

    std::size_t maximumMessageBytes = XpcMessageReader::defaultMaximumMessageBytes;
    XpcDecodeLimits limits{};
    std::filesystem::path procRoot = "/proc";
    mode_t socketMode = 0666;
    std::size_t maximumConnections = defaultMaximumConnections;
    std::chrono::milliseconds idleTimeout = defaultIdleTimeout;
    // Told, with the socket path and the limit, when a connection is refused
    // because `maximumConnections` are served: once per burst, that is again
    // only after a connection has been served since. Called on the
    // listener's own thread, with no lock held; may be empty.
    std::function<void(const std::filesystem::path& socketPath, std::size_t limit)> connectionLimitObserver{};
};

// A service's listening socket file. Binding replaces a stale socket file
// left by an earlier run, but never a live listener or anything that is not a
// socket. A connection beyond `maximumConnections` is accepted and closed at
// once, unserved; one idle past `idleTimeout` is closed; the thread and
// descriptors of a connection that closed are released as soon as it has
// closed. Cancelling (or destroying) stops accepting, closes every
// connection, joins every thread and removes the socket file.
class XpcListener {
public:
    static std::unique_ptr<XpcListener> listen(const std::filesystem::path& socketPath, XpcConnectionHandler handler,
                                               XpcListenerOptions options = {});
    virtual ~XpcListener() = default;
    virtual void cancel() = 0;
    // Connections accepted and still open.
    virtual std::size_t connectionCount() const = 0;
    virtual const std::filesystem::path& socketPath() const = 0;
};

// A connected pair in one process (socketpair): the client end and the
// served end, with the peer facts of this process on both sides.
struct XpcConnectionPair {
    std::shared_ptr<XpcConnection> client;
    std::shared_ptr<XpcServerConnection> server;

    static XpcConnectionPair make(XpcConnectionHandler handler, XpcConnectionOptions clientOptions = {},
                                  XpcListenerOptions serverOptions = {});
};

}  // namespace orvel::platform::xpc
