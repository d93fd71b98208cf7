#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "Platform/Files/UniqueFd.hpp"
#include "Platform/XPC/XpcDictionary.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"
#include "Platform/XPC/XpcMessageReader.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"

namespace orvel::platform::xpc {

// Why a reply will not come.
enum class XpcConnectionEvent {
    interrupted,   // the connection broke (peer closed, reset, a malformed or over-long frame, a refused peer);
                   // a service connection connects again on its next send
    invalidated,   // cancelled for good, or it could not connect at all
};

using XpcReplyResult = std::variant<XpcDictionary, XpcConnectionEvent>;
// A reply as the encoded dictionary it arrived as (well formed: the
// connection has checked it), or the reason none will come. The bytes live
// only while the handler runs.
using XpcEncodedReplyResult = std::variant<ByteView, XpcConnectionEvent>;

struct XpcConnectionOptions {
    std::size_t maximumMessageBytes = XpcMessageReader::defaultMaximumMessageBytes;
    // Bytes of messages queued for writing that the service has not taken
    // yet; a send that would go beyond gives the connection up (every waiting
    // handler ends `interrupted`).
    std::size_t maximumQueuedBytes = std::size_t{64} << 20;
    XpcDecodeLimits limits{};
    std::filesystem::path procRoot = "/proc";
    // Judges the process that accepted each new connection, before anything is
    // sent on it; false refuses it (the waiting sends end `interrupted`).
    std::function<bool(const XpcPeerProcess&)> acceptPeer;
    // When set, counts the writes the connection's writer thread takes on
    // (a message, or the rest of one, the socket could not take at once);
    // tests check that a socket with room is written by the sender itself.
    std::shared_ptr<std::atomic<std::uint64_t>> writerThreadWrites;
};

// The client end of a service connection. Every message is a request: it is
// written as a u32 big-endian length and its encoded dictionary, and the
// service answers each one, in order, with one message of the same form, so
// replies are matched to requests first in, first out.
//
// A service connection connects on its first send and, after an
// interruption, again on the next send. A send never waits for the socket:
// when nothing is queued before it, the sending thread writes its message
// straight away without blocking, and whatever the socket cannot take at once
// (and every later message, in order) is queued for the connected socket's
// writer thread, which writes it as the service reads. Reply handlers run one at a time
// on the connection's receive thread, on a thread that waits for its own
// reply in `XpcReplyAwait::wait` and reads it itself (see XpcReplyAwait), or
// on the sending thread before `sendWithReply` returns when nothing could be
// sent; no lock of the
// connection is held while a handler runs, so a handler may send again, and a
// send made while the service is not reading never blocks the receive thread.
class XpcConnection : public std::enable_shared_from_this<XpcConnection> {
public:
    using ReplyHandler = std::function<void(XpcReplyResult)>;
    using EncodedReplyHandler = std::function<void(XpcEncodedReplyResult)>;

    // A connection to the socket file of a service (nothing happens until the
    // first send). A send that cannot connect ends `invalidated`; the next
    // send tries again.
    static std::shared_ptr<XpcConnection> toService(std::filesystem::path socketPath, XpcConnectionOptions options = {});
    // A connection over a socket that is already connected (one end of an
    // in-process pair); it never connects again once it is interrupted: later
    // sends end `invalidated`.
    static std::shared_ptr<XpcConnection> adopt(files::UniqueFd socket, XpcConnectionOptions options = {});

    virtual ~XpcConnection() = default;

    // Queues `message` for writing (connecting first when needed) and calls
    // `handler` exactly once with the reply or with the reason none will come.
    virtual void sendWithReply(const XpcDictionary& message, ReplyHandler handler) = 0;
    // The same with the dictionary already encoded (without its length prefix).
    virtual void sendEncodedWithReply(ByteView encodedDictionary, ReplyHandler handler) = 0;
    // The same, handing the reply over as it arrived, for a caller that reads
    // it in place rather than as a dictionary (a service connection hands
    // over its receive buffer; this default encodes the decoded reply again).
    virtual void sendEncodedWithEncodedReply(ByteView encodedDictionary, EncodedReplyHandler handler);
    // Invalidates the connection for good: its descriptor is closed, waiting
    // handlers get `invalidated` (on the cancelling thread, before `cancel`
    // returns), later sends get `invalidated` at once. Joins the receive
    // thread unless called from it. Destroying the connection cancels it.
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
    // Whether a socket is open right now (tests check that nothing is held).
    virtual bool holdsDescriptor() const = 0;
    // The service's process as pinned by the current connection, if any.
    virtual std::shared_ptr<const XpcPeerProcess> peer() const = 0;
};

}  // namespace orvel::platform::xpc
