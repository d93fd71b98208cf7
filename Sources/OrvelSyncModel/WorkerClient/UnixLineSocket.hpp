#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "OrvelSyncModel/WorkerClient/DaemonReplyLimits.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeAccessGate.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model {

// The open connection of a line stream. Owns its descriptor and its access
// lease until close(), which any thread may call, also while another thread
// is blocked receiving on it.
class StreamFD {
public:
    StreamFD(int fd, std::unique_ptr<DaemonRuntimeAccessLease> accessLease);
    StreamFD(const StreamFD&) = delete;
    StreamFD& operator=(const StreamFD&) = delete;
    // Closes a connection that was never closed, so no descriptor leaks.
    ~StreamFD();

    int fd() const { return fd_; }
    // Idempotent: shuts the socket down both ways, closes it and returns the
    // lease. While stream() is running on it, the shutdown happens at once
    // (ending the stream promptly) and the descriptor is closed and the lease
    // returned as soon as stream() lets go of it.
    void close();
    bool isClosed() const;

private:
    friend class UnixLineSocket;
    // Lets the gate end this connection when it closes. False when the gate
    // closed first.
    bool armRevocation(const std::shared_ptr<StreamFD>& self);
    // A thread that works on fd() holds a use; close() then shuts the socket
    // down at once but leaves the descriptor number (and the lease) to the
    // last user, so the number is never reused under a running send or
    // receive. beginUse is false once closed.
    bool beginUse();
    void endUse();
    void finishCloseLocked();

    const int fd_;
    mutable std::mutex lock_;
    bool closed_ = false;
    bool descriptorClosed_ = false;
    int users_ = 0;
    std::unique_ptr<DaemonRuntimeAccessLease> accessLease_;
};

// A Boolean read and written only under its own lock.
class AtomicFlag {
public:
    bool get() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    void set(bool value) {
        std::lock_guard guard(lock_);
        value_ = value;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

// Publishes the current stream connection so that another thread can close it.
class StreamFDBox {
public:
    std::shared_ptr<StreamFD> get() const {
        std::lock_guard guard(lock_);
        return handle_;
    }
    void set(std::shared_ptr<StreamFD> handle) {
        std::lock_guard guard(lock_);
        handle_ = std::move(handle);
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<StreamFD> handle_;
};

// A request line given in pieces, so that a line that carries a whole file's
// content is never held whole: next() gives the line's next piece, which
// stays valid until the following call, and an empty piece once the line has
// ended (without its line feed). A piece may throw; the request then ends
// with that exception and the connection is closed.
class RequestLinePieces {
public:
    virtual ~RequestLinePieces() = default;
    virtual std::string_view next() = 0;
};

// Where a reply line goes as it arrives: take() is given the line's bytes in
// order, without its line feed, as the worker sent them (ill-formed UTF-8
// not yet replaced), so that a reply that carries a whole file's content
// need not be held whole. A take that throws ends the request with that
// exception, the connection closed.
class ReplyLineSink {
public:
    virtual ~ReplyLineSink() = default;
    virtual void take(std::string_view bytes) = 0;
};

// Carries the worker line protocol over a Unix stream socket: one request line
// and one reply line per connection within one deadline, or a stream of lines
// until the connection ends. Every transport failure is
// DaemonError::daemonUnreachable(). Immutable: any number of threads may use
// one instance at once.
class UnixLineSocket {
public:
    // The longest socket path in UTF-8 bytes (a terminating zero follows it).
    static constexpr std::size_t maxPathBytes = 103;
    static constexpr int maxWaitSliceMillis = 100;
    // The receive buffer: no receive asks for more bytes than this.
    static constexpr std::size_t receiveBufferBytes = 4096;

    UnixLineSocket(std::string path, double requestTimeout,
                   std::shared_ptr<DaemonRuntimeAccessGate> accessGate = nullptr,
                   std::shared_ptr<platform::system::Clock> clock = nullptr);

    const std::string& path() const { return path_; }
    double requestTimeout() const { return requestTimeout_; }
    const std::shared_ptr<DaemonRuntimeAccessGate>& accessGate() const { return accessGate_; }

    // Sends `line` and a newline; returns the first reply line without its
    // newline, ill-formed UTF-8 replaced by U+FFFD. A reply line longer than
    // `maxReplyBytes` (see DaemonReplyLimits) is not read further: the
    // connection is closed and DaemonProtocolError::malformedReply thrown.
    std::string request(std::string_view line,
                        std::size_t maxReplyBytes = DaemonReplyLimits::ordinaryReplyBytes) const;
    // The same for a line given in pieces, each sent as it comes, all within
    // the one deadline.
    std::string request(RequestLinePieces& line,
                        std::size_t maxReplyBytes = DaemonReplyLimits::ordinaryReplyBytes) const;
    // Both, with the reply line handed to `reply` as it arrives instead of
    // returned; the limit and the failures are the same.
    void request(std::string_view line, ReplyLineSink& reply, std::size_t maxReplyBytes) const;
    void request(RequestLinePieces& line, ReplyLineSink& reply, std::size_t maxReplyBytes) const;

    // Connects within the deadline; the connection is back in blocking mode.
    std::shared_ptr<StreamFD> connectStream(const std::function<bool()>& isCancelled) const;

    // Writes `requestLine`, then hands every non-empty line to `onLine` on the
    // calling thread until the peer closes, an error occurs, a line grows
    // past DaemonReplyLimits::ordinaryReplyBytes or `isCancelled` answers
    // true. Never throws; always ends by closing `connection`.
    void stream(const std::shared_ptr<StreamFD>& connection, std::string_view requestLine,
                const std::function<void(std::string)>& onLine, const std::function<bool()>& isCancelled) const;

private:
    struct Connection;
    Connection connect(const std::function<bool()>* isCancelled) const;
    // Sends `bytes`, and a line feed after them when `endsLine`, waiting for
    // room within the connection's deadline.
    void send(const Connection& connection, std::string_view bytes, bool endsLine) const;
    // Reads the reply line into `reply` and closes the connection.
    void receiveReply(Connection& connection, ReplyLineSink& reply, std::size_t maxReplyBytes) const;
    void streamLines(StreamFD& connection, std::string_view requestLine,
                     const std::function<void(std::string)>& onLine, const std::function<bool()>& isCancelled) const;

    std::string path_;
    double requestTimeout_;
    std::shared_ptr<DaemonRuntimeAccessGate> accessGate_;
    std::shared_ptr<platform::system::Clock> clock_;
};

}  // namespace orvel::sync_model
