#include "Platform/XPC/XpcListener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/XPC/XpcSocket.hpp"

namespace orvel::platform::xpc {

namespace {

constexpr std::size_t listenerReadChunkBytes = 64 * 1024;
using Clock = std::chrono::steady_clock;
// The longest the listener's thread sleeps without looking at its
// connections' idle times.
constexpr std::chrono::milliseconds longestIdleCheck{60 * 1000};

std::system_error socketError(int code, const std::string& what, const std::filesystem::path& path) {
    return std::system_error(code, std::generic_category(), what + " " + path.string());
}

// The served end of one connection. Its descriptor is used and closed by its
// serving thread only; `cancel` shuts it down (under the mutex, so never a
// closed and reused number) to wake that thread.
class ServedConnection final : public XpcServerConnection {
public:
    ServedConnection(files::UniqueFd socket, std::size_t maximumMessageBytes, XpcDecodeLimits limits)
        : socket_(std::move(socket)), maximumMessageBytes_(maximumMessageBytes), limits_(limits) {
        touch();
    }

    const XpcPeerProcess& peer() const override { return *peer_; }
    std::shared_ptr<const XpcPeerProcess> peerProcess() const override { return peer_; }
    // `answer` hands on only messages it has found well formed under these.
    std::optional<XpcDecodeLimits> checkedMessageLimits() const override { return limits_; }

    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // From a handler on the serving thread the current reply still goes
        // out; from anywhere else the socket is shut down to wake that thread.
        if (socket_.valid() && std::this_thread::get_id() != servingThread_) ::shutdown(socket_.get(), SHUT_RDWR);
    }

    void writeRawAndClose(ByteView bytes) override {
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            if (!socket_.valid() || std::this_thread::get_id() != servingThread_) return;
            fd = socket_.get();
        }
        // Written without the mutex: the socket is closed by this (the
        // serving) thread only, and a `cancel` from elsewhere must be able to
        // shut it down while a peer that does not read keeps this send waiting.
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Pins the process at the other end; false when it cannot be pinned.
    bool pinPeer(const std::filesystem::path& procRoot) {
        peer_ = XpcPeerProcess::fromSocket(socket_.get(), procRoot);
        return peer_ != nullptr;
    }

    // Asks the connection handler for a message handler, then answers
    // messages until the peer closes, a frame is malformed or over-long, a
    // reply cannot be written or the connection is cancelled. Closes the
    // socket before it returns.
    void serve(const XpcConnectionHandler& connectionHandler) {
        {
            std::lock_guard lock(mutex_);
            servingThread_ = std::this_thread::get_id();
            if (cancelled_) ::shutdown(socket_.get(), SHUT_RDWR);
        }
        try {
            if (const auto handler = connectionHandler(*this)) answer(*handler);
        } catch (...) {
            // A handler that throws ends its connection, not the service.
        }
        close();
    }

    void close() {
        std::lock_guard lock(mutex_);
        socket_.reset();
        open_ = false;
    }

    bool isOpen() const { return open_.load(); }

    // Whether the connection has had nothing to do for `timeout` by `now`:
    // no byte received and no message being answered.
    bool idleSince(Clock::time_point now, std::chrono::milliseconds timeout) const {
        if (busy_.load()) return false;
        return now - Clock::time_point(Clock::duration(lastActive_.load())) >= timeout;
    }
    // When it will have been idle for `timeout`, unless it is busy.
    std::optional<Clock::time_point> idleDeadline(std::chrono::milliseconds timeout) const {
        if (busy_.load()) return std::nullopt;
        return Clock::time_point(Clock::duration(lastActive_.load())) + timeout;
    }

private:
    void touch() { lastActive_.store(Clock::now().time_since_epoch().count()); }

    bool isCancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void answer(const XpcMessageHandler& handler) {
        const int fd = socket_.get();
        // The receive buffer and the reply buffer of a returning handler
        // live as long as the connection and are reused for every message.
        XpcMessageReader reader(maximumMessageBytes_, limits_);
        Bytes held;
        while (true) {
            try {
                // The reader refuses an over-long length as soon as its four
                // bytes are in, before room is made for the body.
                std::uint8_t* space = reader.prepare(listenerReadChunkBytes);
                // Asleep in poll rather than in the read while the peer
                // takes in the last reply, so its read does not wake this
                // thread for nothing (a cancel's shutdown still wakes it).
                if (!XpcSocket::waitReadable(fd)) return;
                const long count = XpcSocket::readSome(fd, space, reader.preparedBytes());
                if (count <= 0) return;
                touch();
                reader.commit(static_cast<std::size_t>(count));
                while (const auto message = reader.nextEncoded()) {
                    if (!XpcMessageCodec::isWellFormed(*message, limits_)) return;
                    busy_.store(true);
                    const auto reply = handler.answer(*this, *message, held);
                    if (reply) {
                        std::size_t written = 0;
                        if (XpcSocket::writeMessage(fd, *reply, written) != 0) return;
                    }
                    touch();
                    busy_.store(false);
                    if (isCancelled()) return;
                }
            } catch (const XpcError&) {
                return;
            }
        }
    }

    std::mutex mutex_;
    files::UniqueFd socket_;
    bool cancelled_ = false;
    std::thread::id servingThread_;
    std::atomic<bool> open_{true};
    std::atomic<bool> busy_{false};
    std::atomic<Clock::rep> lastActive_{0};
    std::shared_ptr<const XpcPeerProcess> peer_;
    const std::size_t maximumMessageBytes_;
    const XpcDecodeLimits limits_;
};

// A served connection with its thread.
struct Served {
    std::shared_ptr<ServedConnection> connection;
    std::thread thread;
};

// Accepts, refuses beyond the limit, closes idle connections and reaps
// ended ones, all on one thread, which sleeps in poll on the listening
// socket and on an event a connection's thread signals when it ends.
class UnixListener final : public XpcListener {
public:
    UnixListener(std::filesystem::path path, files::UniqueFd socket, files::UniqueFd ended, dev_t device,
                 ino_t inode, XpcConnectionHandler handler, XpcListenerOptions options)
        : path_(std::move(path)),
          socket_(std::move(socket)),
          ended_(std::make_shared<const files::UniqueFd>(std::move(ended))),
          device_(device),
          inode_(inode),
          handler_(std::move(handler)),
          options_(std::move(options)) {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~UnixListener() override { cancel(); }

    void cancel() override {
        std::vector<Served> served;
        std::thread acceptThread;
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                cancelled_ = true;
                ::shutdown(socket_.get(), SHUT_RDWR);  // wakes accept
                signalEnded();
            }
            served.swap(served_);
            acceptThread = std::move(acceptThread_);
        }
        const auto self = std::this_thread::get_id();
        if (acceptThread.joinable()) {
            if (acceptThread.get_id() == self) {
                acceptThread.detach();
            } else {
                acceptThread.join();
            }
        }
        for (auto& entry : served) entry.connection->cancel();
        for (auto& entry : served) {
            if (!entry.thread.joinable()) continue;
            if (entry.thread.get_id() == self) {
                entry.thread.detach();  // cancelled from one of its handlers
            } else {
                entry.thread.join();
            }
        }
        std::lock_guard lock(mutex_);
        if (socket_.valid()) {
            socket_.reset();
            // Remove the socket file only while it is still the one bound here.
            struct stat info {};
            if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
                ::unlink(path_.c_str());
            }
        }
    }

    std::size_t connectionCount() const override {
        std::lock_guard lock(mutex_);
        return openLocked();
    }

    const std::filesystem::path& socketPath() const override { return path_; }

private:
    // Wakes the listener's thread: a connection ended, or the listener is
    // cancelled.
    void signalEnded() const { signal(*ended_); }
    static void signal(const files::UniqueFd& event) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(event.get(), &one, sizeof one);
    }

    void acceptLoop() {
        const int listening = socket_.get();
        while (true) {
            pollfd watched[2] = {{listening, POLLIN, 0}, {ended_->get(), POLLIN, 0}};
            const int ready = ::poll(watched, 2, pollTimeout());
            if (ready < 0 && errno != EINTR) return;
            if (watched[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto drained = ::read(ended_->get(), &count, sizeof count);
            }
            bool refusedFirst = false;
            {
                std::lock_guard lock(mutex_);
                if (cancelled_) return;
                reapLocked();
                closeIdleLocked(Clock::now());
            }
            if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!acceptReady(listening, refusedFirst)) return;
            }
            if (refusedFirst && options_.connectionLimitObserver) {
                try {
                    options_.connectionLimitObserver(path_, options_.maximumConnections);
                } catch (...) {
                    // An observer that fails changes nothing of the service.
                }
            }
        }
    }

    // Accepts every connection waiting; false once the listener is shut
    // down. Sets `refusedFirst` when a connection was refused for the limit
    // and none had been since a connection was last served.
    bool acceptReady(int listening, bool& refusedFirst) {
        while (true) {
            const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: let connections end, then try again.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return true;
                }
                return false;  // shut down by cancel
            }
            files::UniqueFd socket(accepted);
            std::lock_guard lock(mutex_);
            if (cancelled_) return false;
            reapLocked();
            if (openLocked() >= options_.maximumConnections) {
                // Closed unserved, before anything is read or pinned.
                if (!refusing_) refusedFirst = true;
                refusing_ = true;
                continue;
            }
            refusing_ = false;
            auto connection = std::make_shared<ServedConnection>(std::move(socket), options_.maximumMessageBytes,
                                                                 options_.limits);
            try {
                // The thread shares the event: one cancelled from its own
                // handler is detached and may end after the listener.
                std::thread thread([connection, ended = ended_, handler = handler_, procRoot = options_.procRoot] {
                    // A peer that cannot be pinned is refused.
                    if (connection->pinPeer(procRoot)) {
                        connection->serve(handler);
                    } else {
                        connection->close();
                    }
                    signal(*ended);
                });
                served_.push_back(Served{std::move(connection), std::move(thread)});
            } catch (const std::system_error&) {
                // No thread for it: the connection closes unserved.
            }
        }
    }

    // How long to sleep: until the first open connection would be idle past
    // the time-out, at most `longestIdleCheck`.
    int pollTimeout() const {
        std::lock_guard lock(mutex_);
        auto wait = std::min(longestIdleCheck, options_.idleTimeout);
        const auto now = Clock::now();
        for (const auto& entry : served_) {
            if (!entry.connection->isOpen()) continue;
            if (const auto deadline = entry.connection->idleDeadline(options_.idleTimeout)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) +
                                  std::chrono::milliseconds(1);
                wait = std::min(wait, left);
            }
        }
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
    }

    // Under the mutex: the connections accepted and still open.
    std::size_t openLocked() const {
        std::size_t count = 0;
        for (const auto& entry : served_) count += entry.connection->isOpen() ? 1 : 0;
        return count;
    }

    // Under the mutex: closes the connections idle past the time-out; their
    // threads end and are reaped on the next wake.
    void closeIdleLocked(Clock::time_point now) {
        for (const auto& entry : served_) {
            if (entry.connection->isOpen() && entry.connection->idleSince(now, options_.idleTimeout)) {
                entry.connection->cancel();
            }
        }
    }

    // Under the mutex: joins the threads of connections that have closed.
    void reapLocked() {
        std::erase_if(served_, [](Served& entry) {
            if (entry.connection->isOpen()) return false;
            if (entry.thread.joinable()) entry.thread.join();
            return true;
        });
    }

    const std::filesystem::path path_;
    files::UniqueFd socket_;
    const std::shared_ptr<const files::UniqueFd> ended_;  // an eventfd
    const dev_t device_;
    const ino_t inode_;
    const XpcConnectionHandler handler_;
    const XpcListenerOptions options_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    bool refusing_ = false;  // the last connection was refused for the limit
    std::vector<Served> served_;
    std::thread acceptThread_;
};

// Removes a socket file nobody listens on any more; throws for a live
// listener or anything that is not a socket.
void clearStaleSocket(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw socketError(errno, "cannot inspect the socket file", path);
    }
    if (!S_ISSOCK(info.st_mode)) {
        throw std::runtime_error("cannot listen at " + path.string() + ": it exists and is not a socket");
    }
    sockaddr_un address{};
    XpcSocket::address(path, address);
    files::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) throw socketError(errno, "cannot create a socket to probe", path);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN) {
        throw socketError(EADDRINUSE, "another listener is live at", path);
    }
    if (errno != ECONNREFUSED) throw socketError(errno, "cannot probe the socket file", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw socketError(errno, "cannot remove the stale socket", path);
}

}  // namespace

XpcMessageHandler XpcMessageHandler::inPlace(InPlace handler) {
    XpcMessageHandler made;
    made.inPlace_ = std::move(handler);
    return made;
}

std::optional<ByteView> XpcMessageHandler::answer(XpcServerConnection& connection, ByteView message,
                                                  Bytes& held) const {
    if (inPlace_) return inPlace_(connection, message);
    if (!returning_) return std::nullopt;
    auto reply = returning_(connection, message);
    if (!reply) return std::nullopt;
    held = std::move(*reply);
    return ByteView(held.data(), held.size());
}

std::unique_ptr<XpcListener> XpcListener::listen(const std::filesystem::path& socketPath, XpcConnectionHandler handler,
                                                 XpcListenerOptions options) {
    if (!handler) throw std::invalid_argument("a listener needs a connection handler");
    sockaddr_un address{};
    if (!XpcSocket::address(socketPath, address)) {
        throw std::invalid_argument("socket path does not fit a socket address: " + socketPath.string());
    }
    const auto folder = socketPath.parent_path().empty() ? std::filesystem::path(".") : socketPath.parent_path();
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0) throw socketError(errno, "no folder for the socket", folder);
    if (!S_ISDIR(folderInfo.st_mode)) throw socketError(ENOTDIR, "no folder for the socket", folder);

    clearStaleSocket(socketPath);
    files::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw socketError(errno, "cannot create the listening socket for", socketPath);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw socketError(errno, "cannot bind", socketPath);
    }
    struct stat info {};
    if (::lstat(socketPath.c_str(), &info) != 0 || ::chmod(socketPath.c_str(), options.socketMode) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0 || ::fcntl(socket.get(), F_SETFL, O_NONBLOCK) != 0) {
        const int error = errno;
        ::unlink(socketPath.c_str());
        throw socketError(error, "cannot listen at", socketPath);
    }
    files::UniqueFd ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ended.valid()) {
        const int error = errno;
        ::unlink(socketPath.c_str());
        throw socketError(error, "cannot make the connection event of", socketPath);
    }
    return std::make_unique<UnixListener>(socketPath, std::move(socket), std::move(ended), info.st_dev, info.st_ino,
                                          std::move(handler), std::move(options));
}

// An in-process pair: the served end on its own thread, owned by the handle
// handed out; dropping or cancelling the handle ends and joins it.
namespace {

class PairedServer final : public XpcServerConnection {
public:
    PairedServer(std::shared_ptr<ServedConnection> connection, XpcConnectionHandler handler)
        : connection_(std::move(connection)) {
        thread_ = std::thread([connection = connection_, handler = std::move(handler)] { connection->serve(handler); });
    }
    ~PairedServer() override {
        connection_->cancel();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }
    const XpcPeerProcess& peer() const override { return connection_->peer(); }
    std::shared_ptr<const XpcPeerProcess> peerProcess() const override { return connection_->peerProcess(); }
    std::optional<XpcDecodeLimits> checkedMessageLimits() const override { return connection_->checkedMessageLimits(); }
    void cancel() override { connection_->cancel(); }
    void writeRawAndClose(ByteView bytes) override { connection_->writeRawAndClose(bytes); }

private:
    std::shared_ptr<ServedConnection> connection_;
    std::thread thread_;
};

}  // namespace

XpcConnectionPair XpcConnectionPair::make(XpcConnectionHandler handler, XpcConnectionOptions clientOptions,
                                          XpcListenerOptions serverOptions) {
    if (!handler) throw std::invalid_argument("a connection pair needs a connection handler");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a socket pair");
    }
    files::UniqueFd clientEnd(ends[0]);
    files::UniqueFd serverEnd(ends[1]);
    auto served = std::make_shared<ServedConnection>(std::move(serverEnd), serverOptions.maximumMessageBytes,
                                                     serverOptions.limits);
    if (!served->pinPeer(serverOptions.procRoot)) {
        throw std::runtime_error("cannot pin this process as the peer of a socket pair");
    }
    XpcConnectionPair pair;
    pair.server = std::make_shared<PairedServer>(std::move(served), std::move(handler));
    pair.client = XpcConnection::adopt(std::move(clientEnd), std::move(clientOptions));
    return pair;
}

}  // namespace orvel::platform::xpc
