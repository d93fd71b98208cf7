#include "Platform/XPC/XpcConnection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/XPC/XpcReplyAwait.hpp"
#include "Platform/XPC/XpcSocket.hpp"

namespace orvel::platform::xpc {

namespace {

using EncodedReplyHandler = XpcConnection::EncodedReplyHandler;

// How much the receive thread asks the kernel for at once.
constexpr std::size_t readChunkBytes = 64 * 1024;
// How long a connect waits before trying again while the listener's backlog is full.
constexpr auto connectRetryPause = std::chrono::milliseconds(2);
// How long the receive thread leaves an idle socket alone after a caller read
// its own reply there, so that back-to-back calls never wake it; then it
// watches the socket again, so a service that closes an idle connection is
// seen and its descriptor let go.
constexpr auto callerReadLinger = std::chrono::milliseconds(20);

class Core;

// One connected socket, the messages waiting to be written and the requests
// waiting for their replies. All fields are guarded by the connection's
// mutex but `reader`. The descriptor is closed by its last user (the receive
// thread, a write or a caller's read in progress) once the link is broken, so no call ever runs on a
// number that was closed and reused.
//
// A send never waits for the socket: a sender blocked on a full socket while
// the receive thread runs a handler that wants to send (or wants a lock that
// sender holds) would stop both directions for good, since the service stops
// reading while its replies are not read. When nothing is queued or being
// written, the sender writes its message itself under the mutex with a send
// that does not block; what the socket cannot take then, and every message
// after it, is queued for the link's writer thread, which writes the queue in
// order and may wait for the socket.
//
// Reading is a duty one thread holds at a time (`readerActive`): the receive
// thread, or a caller blocked for its own reply (`callerReads`, see
// XpcReplyAwait), which the receive thread then leaves the socket to. The
// holder waits on the socket and the link's wake event, reads, and runs the
// handlers of whole replies, so handlers still run one at a time.
class Link final : public XpcReplyReading, public std::enable_shared_from_this<Link> {
public:
    Link(std::weak_ptr<Core> core, std::size_t maximumMessageBytes, XpcDecodeLimits limits)
        : reader(maximumMessageBytes, limits), core_(std::move(core)) {}

    void readUntil(XpcReplyAwait& await) override;
    void giveBack() override;
    // An await completed elsewhere: its caller looks again, whether it waits
    // on the socket or for the reading to be handed over.
    void wakeReader() override;
    // Stops the wait of whoever waits on the socket. Also under the mutex.
    void wakeSocket() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    }

    files::UniqueFd fd;
    files::UniqueFd wake;  // an eventfd: stops a reader's wait on the socket
    int users = 1;  // the receive thread, plus a write or a caller's read in progress
    bool broken = false;
    bool writing = false;  // the writer thread is writing a part it took off `outgoing`
    bool readerActive = false;  // a thread holds the reading
    std::thread::id readerThread;  // which, while it does
    bool callerReads = false;   // a caller reads its own reply; the receive thread stays off the socket
    std::chrono::steady_clock::time_point lingerUntil{};  // the receive thread stays off an idle socket until then
    int threadsRunning = 2;  // the receive and the writer thread
    std::deque<EncodedReplyHandler> pending;
    std::deque<Bytes> outgoing;  // framed bytes (length prefixes and dictionaries) still to be written, in order
    std::size_t outgoingBytes = 0;
    std::condition_variable changed;  // outgoing queued, link broken, descriptor closed
    std::condition_variable readingChanged;  // the reading given up or wanted, link broken
    XpcMessageReader reader;  // used by the holder of the reading only
    std::shared_ptr<const XpcPeerProcess> peer;
    std::thread thread;
    std::thread writer;

private:
    std::weak_ptr<Core> core_;
};

// The state shared by a connection and its receive threads, which keep it
// alive while they finish even when the connection itself is gone.
class Core : public std::enable_shared_from_this<Core> {
public:
    Core(std::optional<std::filesystem::path> servicePath, files::UniqueFd adopted, XpcConnectionOptions options)
        : servicePath_(std::move(servicePath)), adopted_(std::move(adopted)), options_(std::move(options)) {}

    void send(ByteView body, EncodedReplyHandler handler);
    // A handler of replies as the encoded dictionaries they arrive as, made
    // from one that takes them decoded.
    EncodedReplyHandler decoding(XpcConnection::ReplyHandler handler) const {
        return [handler = std::move(handler), limits = options_.limits](XpcEncodedReplyResult reply) {
            if (const auto* encoded = std::get_if<ByteView>(&reply)) {
                // Checked well formed under these limits before it was handed over.
                handler(XpcMessageCodec::decode(*encoded, limits));
            } else {
                handler(std::get<XpcConnectionEvent>(reply));
            }
        };
    }
    void cancel();
    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    bool holdsDescriptor() const;
    std::shared_ptr<const XpcPeerProcess> peer() const {
        std::lock_guard lock(mutex_);
        return link_ ? link_->peer : nullptr;
    }

private:
    // Connects (or takes the adopted socket), judges the peer and starts the
    // receive thread. Called with `sendMutex_` held. Nothing with the event
    // the send must end with when no link could be made.
    std::shared_ptr<Link> establish(XpcConnectionEvent& failure);
    files::UniqueFd connectToService();
    void receive(const std::shared_ptr<Link>& link, int fd);
    void write(const std::shared_ptr<Link>& link, int fd);

public:
    // A caller's read of its own reply (see Link): holds the reading until
    // `await` is complete or the link breaks, then gives it back.
    void readFor(const std::shared_ptr<Link>& link, XpcReplyAwait& await);
    void giveBack(const std::shared_ptr<Link>& link);
    // Without `mutex_`: a caller's await was completed from another thread.
    void wakeCaller(Link& link);

private:
    // By the holder of the reading, without the mutex: waits until the
    // socket or the wake event is ready and, unless woken, takes what the
    // socket has into the link's reader. False when the stream ended or
    // cannot go on.
    static bool receiveSome(Link& link, int fd);
    // By the holder of the reading, without the mutex: runs the handler of
    // every whole reply the reader holds, handing it the reply where it lies
    // in the reader. False when the stream cannot go on (a malformed or
    // over-long frame, a reply nobody asked for).
    bool dispatch(Link& link);
    // Under `mutex_`: gives the reading back after a caller read.
    void giveBackLocked(Link& link);
    // Under `mutex_`: queues for the writer thread what is left of the
    // message `body` after its first `written` framed bytes; `first` puts it
    // before everything queued while its first part was being written.
    static void queueLocked(Link& link, ByteView body, std::size_t written, bool first);

    // Under `mutex_`: marks the link broken, wakes every call blocked on its
    // socket, retires it and drops its peer.
    void breakLocked(std::shared_ptr<Link> link);
    // Under `mutex_`: a reply is awaited that no caller reads; wakes the
    // receive thread when it may be staying off the socket.
    static void wantReaderLocked(Link& link) {
        if (!link.readerActive && !link.callerReads) link.readingChanged.notify_all();
    }
    static void releaseLocked(Link& link) {
        if (--link.users == 0 && link.broken) link.fd.reset();
    }
    // Under `mutex_`: joins retired receive threads that have ended.
    void reapLocked();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::mutex sendMutex_;  // one send at a time: connect, queue the message and its handler
    const std::optional<std::filesystem::path> servicePath_;
    files::UniqueFd adopted_;
    const XpcConnectionOptions options_;
    bool cancelled_ = false;
    std::shared_ptr<Link> link_;
    std::vector<std::shared_ptr<Link>> retired_;
};

void Core::breakLocked(std::shared_ptr<Link> link) {
    if (!link->broken) {
        link->broken = true;
        if (link->fd.valid()) ::shutdown(link->fd.get(), SHUT_RDWR);
        if (link->users == 0) link->fd.reset();
        link->outgoing.clear();
        link->outgoingBytes = 0;
        link->changed.notify_all();
        link->readingChanged.notify_all();
    }
    link->peer.reset();
    if (link_ == link) {
        link_.reset();
        retired_.push_back(link);
    }
}

void Core::reapLocked() {
    const auto self = std::this_thread::get_id();
    std::erase_if(retired_, [&](const std::shared_ptr<Link>& link) {
        if (link->threadsRunning > 0 || link->thread.get_id() == self) return false;
        if (link->thread.joinable()) link->thread.join();
        if (link->writer.joinable()) link->writer.join();
        return !link->fd.valid();
    });
}

bool Core::holdsDescriptor() const {
    std::lock_guard lock(mutex_);
    if (adopted_.valid() || (link_ && link_->fd.valid())) return true;
    for (const auto& link : retired_) {
        if (link->fd.valid()) return true;
    }
    return false;
}

files::UniqueFd Core::connectToService() {
    sockaddr_un address{};
    if (!XpcSocket::address(*servicePath_, address)) return {};
    files::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return {};
    while (true) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno != EAGAIN && errno != EINTR) return {};
        // The listener's backlog is full: try again shortly, unless cancelled.
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, connectRetryPause, [&] { return cancelled_; })) return {};
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
    return socket;
}

std::shared_ptr<Link> Core::establish(XpcConnectionEvent& failure) {
    failure = XpcConnectionEvent::invalidated;
    files::UniqueFd socket;
    if (servicePath_) {
        socket = connectToService();
    } else {
        std::lock_guard lock(mutex_);
        socket = std::move(adopted_);  // an adopted socket is used once
    }
    if (!socket.valid()) return nullptr;

    auto peer = XpcPeerProcess::fromSocket(socket.get(), options_.procRoot);
    if (options_.acceptPeer && (!peer || !options_.acceptPeer(*peer))) {
        failure = XpcConnectionEvent::interrupted;
        return nullptr;
    }

    auto link = std::make_shared<Link>(weak_from_this(), options_.maximumMessageBytes, options_.limits);
    link->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!link->wake.valid()) return nullptr;
    link->peer = std::move(peer);
    const int fd = socket.get();
    link->fd = std::move(socket);
    std::lock_guard lock(mutex_);
    if (cancelled_) return nullptr;
    reapLocked();
    try {
        link->writer = std::thread([core = shared_from_this(), link, fd] { core->write(link, fd); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    try {
        link->thread = std::thread([core = shared_from_this(), link, fd] { core->receive(link, fd); });
    } catch (const std::system_error&) {
        // The writer ends at once on a broken link and is joined when reaped.
        --link->threadsRunning;
        breakLocked(link);
        releaseLocked(*link);  // the receive thread's share: the socket closes
        retired_.push_back(link);
        return nullptr;
    }
    link_ = link;
    return link;
}

void Core::send(ByteView body, EncodedReplyHandler handler) {
    if (body.size() > 0xffffffffULL) {
        handler(XpcConnectionEvent::invalidated);
        return;
    }
    std::unique_lock sendLock(sendMutex_);
    std::shared_ptr<Link> link;
    std::optional<XpcConnectionEvent> failure;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) failure = XpcConnectionEvent::invalidated;
        link = link_;
    }
    if (!failure && !link) {
        XpcConnectionEvent event{};
        link = establish(event);
        if (!link) failure = event;
    }
    if (!failure) {
        std::unique_lock lock(mutex_);
        if (cancelled_) {
            failure = XpcConnectionEvent::invalidated;
        } else if (link->broken) {
            failure = XpcConnectionEvent::interrupted;
        } else if (body.size() > options_.maximumQueuedBytes - std::min(options_.maximumQueuedBytes,
                                                                        link->outgoingBytes)) {
            // The service has not read what was queued before: it is stuck.
            // Its link is given up; every waiting handler ends interrupted.
            breakLocked(link);
            failure = XpcConnectionEvent::interrupted;
        } else if (!link->outgoing.empty() || link->writing) {
            // Behind what is queued or being written: replies are matched in
            // the order the messages go out.
            link->pending.push_back(std::move(handler));
            queueLocked(*link, body, 0, false);
            wantReaderLocked(*link);
        } else {
            // A caller that blocks for this reply reads it itself when
            // nothing else is awaited here; a receive thread watching the idle
            // socket is asked to step aside meanwhile.
            XpcReplyAwait* offer = link->pending.empty() && !link->callerReads ? XpcReplyAwait::offered() : nullptr;
            if (offer != nullptr) {
                link->callerReads = true;
                offer->take(link);
                if (link->readerActive) link->wakeSocket();
            }
            // Nothing before it: this thread writes it, without waiting for
            // the socket and without the mutex, so a reply that comes at
            // once finds the receive thread free to take it. The handler
            // waits for that reply before the first byte goes out; the
            // descriptor stays open while this write uses it (like the
            // writer thread's), and the writer takes nothing meanwhile.
            link->pending.push_back(std::move(handler));
            if (offer == nullptr) wantReaderLocked(*link);
            link->writing = true;
            ++link->users;
            const int fd = link->fd.get();
            lock.unlock();
            std::size_t written = 0;
            const int error = XpcSocket::writeMessageNow(fd, body, written);
            lock.lock();
            link->writing = false;
            if (link->broken) {
                // Given up meanwhile (cancelled, or the service went away):
                // its waiting handlers are reported by whoever broke it.
            } else if (error == EAGAIN) {
                queueLocked(*link, body, written, true);
            } else if (error != 0) {
                // Its receive thread wakes and reports every waiting handler
                // (this one too) as interrupted.
                breakLocked(link);
            }
            releaseLocked(*link);
            // Nothing to wake when all of it went out and nothing waits
            // behind it: the writer thread sleeps on.
            if (link->broken || !link->outgoing.empty()) link->changed.notify_all();
        }
    }
    if (failure) {
        sendLock.unlock();
        handler(*failure);
    }
}

void Core::queueLocked(Link& link, ByteView body, std::size_t written, bool first) {
    Bytes framed;
    framed.reserve(4 + body.size() - std::min<std::size_t>(written, 4 + body.size()));
    const auto length = static_cast<std::uint32_t>(body.size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    if (written < 4) framed.insert(framed.end(), prefix + written, prefix + 4);
    const std::size_t bodyWritten = written > 4 ? written - 4 : 0;
    framed.insert(framed.end(), body.begin() + static_cast<std::ptrdiff_t>(bodyWritten), body.end());
    link.outgoingBytes += framed.size();
    if (first) {
        link.outgoing.push_front(std::move(framed));
    } else {
        link.outgoing.push_back(std::move(framed));
    }
    link.changed.notify_all();
}

void Core::write(const std::shared_ptr<Link>& link, int fd) {
    std::unique_lock lock(mutex_);
    while (true) {
        link->changed.wait(lock, [&] { return link->broken || (!link->outgoing.empty() && !link->writing); });
        if (link->broken) break;
        const Bytes part = std::move(link->outgoing.front());
        link->outgoing.pop_front();
        link->outgoingBytes -= part.size();
        link->writing = true;
        ++link->users;
        if (options_.writerThreadWrites) ++*options_.writerThreadWrites;
        lock.unlock();
        const int error = XpcSocket::writeAll(fd, part);
        lock.lock();
        link->writing = false;
        // A failed write breaks the link; its receive thread then wakes and
        // reports every waiting handler as interrupted.
        if (error != 0) breakLocked(link);
        releaseLocked(*link);
        link->changed.notify_all();
    }
    --link->threadsRunning;
}

bool Core::receiveSome(Link& link, int fd) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {link.wake.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) return errno == EINTR;
    if (watched[1].revents & POLLIN) {
        // Woken: the holder looks again whether it should go on reading (a
        // caller's await completed, or a caller asks for the reading) before
        // it takes anything, so a reply the socket holds already is left to
        // the caller that asked for it.
        std::uint64_t count = 0;
        [[maybe_unused]] const auto drained = ::read(link.wake.get(), &count, sizeof count);
        return true;
    }
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return true;
    try {
        std::uint8_t* space = link.reader.prepare(readChunkBytes);
        const long count = XpcSocket::readSome(fd, space, link.reader.preparedBytes());
        if (count <= 0) return false;
        link.reader.commit(static_cast<std::size_t>(count));
    } catch (const XpcError&) {
        return false;  // an over-long length
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool Core::dispatch(Link& link) {
    while (true) {
        std::optional<ByteView> reply;
        try {
            reply = link.reader.nextEncoded();
        } catch (const XpcError&) {
            return false;  // an over-long frame
        }
        if (!reply) return true;
        if (!XpcMessageCodec::isWellFormed(*reply, options_.limits)) return false;  // a malformed frame
        EncodedReplyHandler handler;
        {
            std::lock_guard lock(mutex_);
            // A reply nobody asked for breaks the stream's order.
            if (link.broken || link.pending.empty()) return false;
            handler = std::move(link.pending.front());
            link.pending.pop_front();
        }
        // The bytes stay where they are in the reader until it is read
        // again, which only this thread does, once the handler has returned.
        handler(*reply);
    }
}

void Core::receive(const std::shared_ptr<Link>& link, int fd) {
    {
        std::unique_lock lock(mutex_);
        while (!link->broken) {
            if (link->readerActive || link->callerReads) {
                // A caller reads: looked at again now and then, to watch the
                // socket once callers stop.
                link->readingChanged.wait_for(lock, callerReadLinger);
                continue;
            }
            if (link->pending.empty() && std::chrono::steady_clock::now() < link->lingerUntil) {
                link->readingChanged.wait_until(lock, link->lingerUntil);
                continue;
            }
            link->readerActive = true;
            link->readerThread = std::this_thread::get_id();
            lock.unlock();
            bool open = receiveSome(*link, fd);
            if (open) open = dispatch(*link);
            lock.lock();
            link->readerActive = false;
            // A caller waiting to read its reply takes over.
            if (link->callerReads) link->readingChanged.notify_all();
            if (!open) break;
        }
    }

    std::deque<EncodedReplyHandler> waiting;
    XpcConnectionEvent event = XpcConnectionEvent::interrupted;
    {
        std::unique_lock lock(mutex_);
        breakLocked(link);
        releaseLocked(*link);
        // The socket is let go before the interruption is reported: a write
        // in progress ends at once on the shut-down socket. A caller that
        // holds the reading may be running a handler: the others are
        // reported after it, so handlers still run one at a time.
        link->changed.wait(lock, [&] { return !link->fd.valid() && !link->readerActive; });
        waiting.swap(link->pending);
        if (cancelled_) event = XpcConnectionEvent::invalidated;
    }
    for (auto& handler : waiting) handler(event);
    waiting.clear();
    std::lock_guard lock(mutex_);
    --link->threadsRunning;
}

void Core::readFor(const std::shared_ptr<Link>& link, XpcReplyAwait& await) {
    std::unique_lock lock(mutex_);
    while (!await.isComplete() && !link->broken && !cancelled_) {
        if (link->readerActive) {
            // The receive thread, asked to step aside, lets go of the socket.
            link->readingChanged.wait(lock);
            continue;
        }
        link->readerActive = true;
        link->readerThread = std::this_thread::get_id();
        // The descriptor stays open while this thread waits on it; it is let
        // go before any handler runs, so a handler may cancel the connection.
        ++link->users;
        const int fd = link->fd.get();
        lock.unlock();
        bool open = receiveSome(*link, fd);
        lock.lock();
        releaseLocked(*link);
        if (!link->fd.valid()) link->changed.notify_all();  // a receive thread tearing down waits for it
        if (open && !link->broken) {
            lock.unlock();
            open = dispatch(*link);
            lock.lock();
        }
        link->readerActive = false;
        // Its receive thread wakes on the break and reports every waiting
        // handler (this caller's too), once this thread has let go.
        if (!open) breakLocked(link);
        if (link->broken) link->changed.notify_all();
    }
    giveBackLocked(*link);
}

void Core::giveBack(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mutex_);
    giveBackLocked(*link);
}

void Core::giveBackLocked(Link& link) {
    if (!link.callerReads) return;
    link.callerReads = false;
    link.lingerUntil = std::chrono::steady_clock::now() + callerReadLinger;
    // Replies still awaited, or a broken link to tear down: the receive
    // thread takes over at once.
    if (!link.pending.empty() || link.broken) link.readingChanged.notify_all();
}

void Core::wakeCaller(Link& link) {
    {
        // Taken, so that a caller between its look at the await and its wait
        // for the hand-over cannot miss the notification.
        std::lock_guard lock(mutex_);
        link.readingChanged.notify_all();
    }
    link.wakeSocket();
}

void Link::wakeReader() {
    if (const auto core = core_.lock()) {
        core->wakeCaller(*this);
    } else {
        wakeSocket();
    }
}

void Link::readUntil(XpcReplyAwait& await) {
    if (const auto core = core_.lock()) core->readFor(shared_from_this(), await);
}

void Link::giveBack() {
    if (const auto core = core_.lock()) core->giveBack(shared_from_this());
}

void Core::cancel() {
    std::deque<EncodedReplyHandler> waiting;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            cancelled_ = true;
            adopted_.reset();
            if (link_) {
                waiting.swap(link_->pending);
                breakLocked(link_);
            }
        }
        const auto self = std::this_thread::get_id();
        for (auto& link : retired_) {
            // A writer never runs handlers, so it is never the calling thread.
            if (link->writer.joinable()) threads.push_back(std::move(link->writer));
            if (!link->thread.joinable()) continue;
            if (link->thread.get_id() == self || (link->readerActive && link->readerThread == self)) {
                // Cancelled from a reply handler (a caller's read's too,
                // which the receive thread waits for): it ends by itself.
                link->thread.detach();
            } else {
                threads.push_back(std::move(link->thread));
            }
        }
    }
    changed_.notify_all();
    for (auto& handler : waiting) handler(XpcConnectionEvent::invalidated);
    waiting.clear();
    for (auto& thread : threads) thread.join();
}

class ClientConnection final : public XpcConnection {
public:
    explicit ClientConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~ClientConnection() override { core_->cancel(); }

    void sendWithReply(const XpcDictionary& message, ReplyHandler handler) override {
        Bytes body;
        try {
            body = XpcMessageCodec::encode(message);
        } catch (const XpcError&) {
            handler(XpcConnectionEvent::invalidated);
            return;
        }
        core_->send(body, core_->decoding(std::move(handler)));
    }
    void sendEncodedWithReply(ByteView encodedDictionary, ReplyHandler handler) override {
        core_->send(encodedDictionary, core_->decoding(std::move(handler)));
    }
    void sendEncodedWithEncodedReply(ByteView encodedDictionary, EncodedReplyHandler handler) override {
        core_->send(encodedDictionary, std::move(handler));
    }
    void cancel() override { core_->cancel(); }
    bool isCancelled() const override { return core_->isCancelled(); }
    bool holdsDescriptor() const override { return core_->holdsDescriptor(); }
    std::shared_ptr<const XpcPeerProcess> peer() const override { return core_->peer(); }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

void XpcConnection::sendEncodedWithEncodedReply(ByteView encodedDictionary, EncodedReplyHandler handler) {
    sendEncodedWithReply(encodedDictionary, [handler = std::move(handler)](XpcReplyResult reply) {
        const auto* dictionary = std::get_if<XpcDictionary>(&reply);
        if (dictionary == nullptr) {
            handler(std::get<XpcConnectionEvent>(reply));
            return;
        }
        Bytes encoded;
        try {
            encoded = XpcMessageCodec::encode(*dictionary);
        } catch (const XpcError&) {
            handler(XpcConnectionEvent::interrupted);
            return;
        }
        handler(ByteView(encoded.data(), encoded.size()));
    });
}

std::shared_ptr<XpcConnection> XpcConnection::toService(std::filesystem::path socketPath,
                                                        XpcConnectionOptions options) {
    return std::make_shared<ClientConnection>(
        std::make_shared<Core>(std::move(socketPath), files::UniqueFd{}, std::move(options)));
}

std::shared_ptr<XpcConnection> XpcConnection::adopt(files::UniqueFd socket, XpcConnectionOptions options) {
    return std::make_shared<ClientConnection>(
        std::make_shared<Core>(std::nullopt, std::move(socket), std::move(options)));
}

}  // namespace orvel::platform::xpc
