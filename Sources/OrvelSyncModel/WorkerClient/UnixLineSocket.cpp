#include "OrvelSyncModel/WorkerClient/UnixLineSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/Utf8Repair.hpp"

namespace orvel::sync_model {
namespace {

// Bytes read per receive, for a single reply and for a stream alike. A reply
// is assembled in a growing buffer, each read landing directly at its end, and
// only the newly read bytes are searched for the newline.
constexpr std::size_t receiveChunk = UnixLineSocket::receiveBufferBytes;
// How far the reply buffer grows at least when it runs out of room.
constexpr std::size_t replyGrowth = 64 * 1024;

[[noreturn]] void unreachable() { throw DaemonError::daemonUnreachable(); }

// Thrown while the connection is still open: the caller's unwinding closes
// it (and returns the lease), so the rest of the line is never read.
[[noreturn]] void overlongReply(std::size_t maxReplyBytes) {
    throw DaemonProtocolError::malformedReply("reply line longer than " + std::to_string(maxReplyBytes) + " bytes");
}

// Owns a descriptor until released.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

struct UnixLineSocket::Connection {
    // Declared before the descriptor so that it is destroyed after it: the
    // lease is returned only once the connection has ended.
    std::unique_ptr<DaemonRuntimeAccessLease> lease;
    Descriptor fd;  // not blocking
    std::int64_t deadlineMillis;
};

namespace {

enum class WaitFor { readable, writable };

// Polls in slices of 1 to 100 ms until ready or the deadline passes. False
// when the deadline passed, poll failed, or `isCancelled` answered true.
bool deadlineWait(const platform::system::Clock& clock, int fd, WaitFor what, std::int64_t deadlineMillis,
                  const std::function<bool()>* isCancelled) {
    for (;;) {
        std::int64_t remaining = deadlineMillis - clock.monotonicMillis();
        if (remaining <= 0) return false;
        int slice = static_cast<int>(std::clamp<std::int64_t>(remaining, 1, UnixLineSocket::maxWaitSliceMillis));
        pollfd p{fd, static_cast<short>(what == WaitFor::readable ? POLLIN : POLLOUT), 0};
        int ready = ::poll(&p, 1, slice);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && isCancelled != nullptr && (*isCancelled)()) return false;
    }
}

}  // namespace

StreamFD::StreamFD(int fd, std::unique_ptr<DaemonRuntimeAccessLease> accessLease)
    : fd_(fd), accessLease_(std::move(accessLease)) {}

StreamFD::~StreamFD() { close(); }

void StreamFD::close() {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    // Shutting down wakes a receive blocked on another thread at once.
    ::shutdown(fd_, SHUT_RDWR);
    // While a thread streams on the descriptor, its number must not be freed
    // for reuse: the streaming thread closes it when it lets go (endUse).
    if (users_ == 0) finishCloseLocked();
}

void StreamFD::finishCloseLocked() {
    if (descriptorClosed_) return;
    descriptorClosed_ = true;
    ::close(fd_);
    if (accessLease_) {
        accessLease_->release();
        accessLease_.reset();
    }
}

bool StreamFD::beginUse() {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    ++users_;
    return true;
}

void StreamFD::endUse() {
    std::lock_guard guard(lock_);
    if (--users_ == 0 && closed_) finishCloseLocked();
}

bool StreamFD::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

bool StreamFD::armRevocation(const std::shared_ptr<StreamFD>& self) {
    DaemonRuntimeAccessLease* lease = nullptr;
    {
        std::lock_guard guard(lock_);
        lease = accessLease_.get();
    }
    if (lease == nullptr) return true;
    std::weak_ptr<StreamFD> weak = self;
    return lease->setRevocationHandler([weak] {
        if (auto stream = weak.lock()) stream->close();
    });
}

UnixLineSocket::UnixLineSocket(std::string path, double requestTimeout,
                               std::shared_ptr<DaemonRuntimeAccessGate> accessGate,
                               std::shared_ptr<platform::system::Clock> clock)
    : path_(std::move(path)),
      requestTimeout_(requestTimeout),
      accessGate_(std::move(accessGate)),
      clock_(clock ? std::move(clock) : std::make_shared<platform::system::SystemClock>()) {}

UnixLineSocket::Connection UnixLineSocket::connect(const std::function<bool()>* isCancelled) const {
    std::unique_ptr<DaemonRuntimeAccessLease> lease;
    if (accessGate_) lease = accessGate_->acquire();  // a refusal propagates before any socket exists

    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) unreachable();
    // 0, negative and NaN are refused; +infinity means no deadline to speak of.
    if (!(requestTimeout_ > 0)) unreachable();
    if (isCancelled != nullptr && (*isCancelled)()) unreachable();
    std::int64_t start = clock_->monotonicMillis();

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() > maxPathBytes) unreachable();
    std::memcpy(address.sun_path, path_.data(), path_.size());
    auto timeoutMillis = static_cast<std::int64_t>(std::ceil(std::min(requestTimeout_, 1e12) * 1000.0));
    std::int64_t deadline = start + timeoutMillis;

    int result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (result != 0) {
        // Kept before anything else runs: the cancellation question may
        // itself change errno.
        const int connectError = errno;
        // A Unix socket whose listener backlog is full answers EAGAIN, the
        // local twin of a connection in progress.
        if (connectError != EINPROGRESS && connectError != EAGAIN) unreachable();
        if (isCancelled != nullptr && (*isCancelled)()) unreachable();
        if (connectError == EAGAIN) {
            // Retry until accepted, out of time or cancelled.
            for (;;) {
                if (!deadlineWait(*clock_, fd.get(), WaitFor::writable, deadline, isCancelled)) unreachable();
                if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
                const int retryError = errno;
                if (retryError == EISCONN) break;
                if (retryError != EAGAIN && retryError != EINPROGRESS) unreachable();
                // An unconnected socket polls writable at once, so the wait
                // above may never ask; ask here on every round.
                if (isCancelled != nullptr && (*isCancelled)()) unreachable();
                if (clock_->monotonicMillis() >= deadline) unreachable();
                ::poll(nullptr, 0, 1);
            }
        } else {
            if (!deadlineWait(*clock_, fd.get(), WaitFor::writable, deadline, isCancelled)) unreachable();
            int pending = 0;
            socklen_t length = sizeof(pending);
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) unreachable();
        }
    }
    return Connection{std::move(lease), std::move(fd), deadline};
}

void UnixLineSocket::request(std::string_view line, ReplyLineSink& reply, std::size_t maxReplyBytes) const {
    Connection connection = connect(nullptr);
    send(connection, line, true);
    receiveReply(connection, reply, maxReplyBytes);
}

void UnixLineSocket::request(RequestLinePieces& line, ReplyLineSink& reply, std::size_t maxReplyBytes) const {
    Connection connection = connect(nullptr);
    for (;;) {
        const std::string_view piece = line.next();
        if (piece.empty()) break;
        send(connection, piece, false);
    }
    send(connection, {}, true);
    receiveReply(connection, reply, maxReplyBytes);
}

void UnixLineSocket::send(const Connection& connection, std::string_view bytes, bool endsLine) const {
    const int fd = connection.fd.get();
    // The bytes and the line feed in one send, without a copy of the bytes
    // (they may hold a whole file); the socket is waited for only when its
    // buffer is full.
    static const char lineFeed = '\n';
    const std::size_t total = bytes.size() + (endsLine ? 1 : 0);
    for (std::size_t offset = 0; offset < total;) {
        if (clock_->monotonicMillis() >= connection.deadlineMillis) unreachable();
        iovec parts[2];
        std::size_t count = 0;
        if (offset < bytes.size()) parts[count++] = {const_cast<char*>(bytes.data() + offset), bytes.size() - offset};
        if (endsLine) parts[count++] = {const_cast<char*>(&lineFeed), 1};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!deadlineWait(*clock_, fd, WaitFor::writable, connection.deadlineMillis, nullptr)) unreachable();
            continue;
        }
        if (sent <= 0) unreachable();
        offset += static_cast<std::size_t>(sent);
    }
}

namespace {

// A reply kept as one text, grown by half, not by doubling, to keep the peak
// of a large reply (old and new buffer alive together) near 2.5 times its
// size.
class ReplyText final : public ReplyLineSink {
public:
    explicit ReplyText(std::size_t maxReplyBytes) : mostBuffered_(maxReplyBytes + receiveChunk) {}
    void take(std::string_view bytes) override {
        if (text_.capacity() - text_.size() < bytes.size()) {
            text_.reserve(std::min(std::max(text_.capacity() + text_.capacity() / 2, text_.size() + replyGrowth),
                                   std::max(mostBuffered_, text_.size() + bytes.size())));
        }
        text_.append(bytes);
    }
    std::string text() && { return repairUtf8(std::move(text_)); }

private:
    std::size_t mostBuffered_;
    std::string text_;
};

}  // namespace

std::string UnixLineSocket::request(std::string_view line, std::size_t maxReplyBytes) const {
    ReplyText reply(maxReplyBytes);
    request(line, reply, maxReplyBytes);
    return std::move(reply).text();
}

std::string UnixLineSocket::request(RequestLinePieces& line, std::size_t maxReplyBytes) const {
    ReplyText reply(maxReplyBytes);
    request(line, reply, maxReplyBytes);
    return std::move(reply).text();
}

void UnixLineSocket::receiveReply(Connection& connection, ReplyLineSink& reply, std::size_t maxReplyBytes) const {
    const int fd = connection.fd.get();
    std::size_t length = 0;  // of the reply line so far
    char buffer[receiveChunk];
    // The worker has hardly answered as soon as the line is sent: the first
    // receive waits for the reply to begin.
    if (!deadlineWait(*clock_, fd, WaitFor::readable, connection.deadlineMillis, nullptr)) unreachable();
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received > 0) {
            const void* newline = std::memchr(buffer, '\n', static_cast<std::size_t>(received));
            const std::size_t lineBytes = newline != nullptr
                                              ? static_cast<std::size_t>(static_cast<const char*>(newline) - buffer)
                                              : static_cast<std::size_t>(received);
            length += lineBytes;
            if (length > maxReplyBytes) overlongReply(maxReplyBytes);
            reply.take(std::string_view(buffer, lineBytes));
            if (newline != nullptr) break;
            if (clock_->monotonicMillis() >= connection.deadlineMillis) unreachable();
            continue;
        }
        if (received == 0) {
            if (length == 0) unreachable();
            break;  // the worker closed after a partial line: that is the reply
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) unreachable();
        if (!deadlineWait(*clock_, fd, WaitFor::readable, connection.deadlineMillis, nullptr)) unreachable();
    }
    // Closed as soon as the line has ended; the lease goes with the
    // connection.
    ::close(connection.fd.release());
    connection.lease.reset();
}

std::shared_ptr<StreamFD> UnixLineSocket::connectStream(const std::function<bool()>& isCancelled) const {
    Connection connection = connect(&isCancelled);
    if (isCancelled()) unreachable();
    // A stream blocks in its receives.
    const int flags = ::fcntl(connection.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(connection.fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) unreachable();
    auto stream = std::make_shared<StreamFD>(connection.fd.release(), std::move(connection.lease));
    if (!stream->armRevocation(stream)) {
        stream->close();
        unreachable();
    }
    return stream;
}

void UnixLineSocket::stream(const std::shared_ptr<StreamFD>& connection, std::string_view requestLine,
                            const std::function<void(std::string)>& onLine,
                            const std::function<bool()>& isCancelled) const {
    // Holding a use keeps the descriptor number ours until we are done, even
    // when another thread closes the connection meanwhile.
    if (!connection->beginUse()) return;
    // Lets go and closes on every way out, a throwing onLine included, so the
    // descriptor and the lease never outlive the stream.
    struct Release {
        StreamFD& connection;
        ~Release() {
            connection.endUse();
            connection.close();
        }
    } release{*connection};
    streamLines(*connection, requestLine, onLine, isCancelled);
}

void UnixLineSocket::streamLines(StreamFD& connection, std::string_view requestLine,
                                 const std::function<void(std::string)>& onLine,
                                 const std::function<bool()>& isCancelled) const {
    const int fd = connection.fd();
    std::string bytes(requestLine);
    bytes.push_back('\n');
    std::size_t sent = 0;
    bool ok = true;
    while (ok && sent < bytes.size()) {
        if (isCancelled()) {
            ok = false;
            break;
        }
        ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result <= 0) {
            ok = false;
            break;
        }
        sent += static_cast<std::size_t>(result);
    }
    std::string pending;
    std::size_t searched = 0;  // bytes of `pending` known to hold no newline
    char buffer[receiveChunk];
    while (ok && !isCancelled()) {
        ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(received));
        std::size_t lineStart = 0;
        for (;;) {
            std::size_t newline = pending.find('\n', std::max(searched, lineStart));
            if (newline == std::string::npos) break;
            if (newline - lineStart > DaemonReplyLimits::ordinaryReplyBytes) {
                ok = false;
                break;
            }
            std::string line = repairUtf8(pending.substr(lineStart, newline - lineStart));
            lineStart = newline + 1;
            searched = lineStart;
            if (isCancelled()) {
                ok = false;
                break;
            }
            if (!line.empty()) onLine(std::move(line));
        }
        pending.erase(0, lineStart);
        searched = pending.size();
        // A line that grows past the limit ends the stream before more of
        // it is held.
        if (pending.size() > DaemonReplyLimits::ordinaryReplyBytes) break;
    }
}

}  // namespace orvel::sync_model
