/*
 * Runs a worker on a Unix socket for tests and answers its requests by the built-in contract or by
 * a handler the test supplies. A thread in serverLoop() accepts a connection, leaves the listener
 * to an idle or new thread, and serves the connection itself through serve(). mutex_ guards the
 * settings, the connection sets and the thread counts, and is released while handlers, observers
 * and responders run, so these may call back into the worker. The threads are detached; stop()
 * waits on their counts instead of joining them, so none outlives the object.
 */
#include "TestSupport/TestWorker.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvel::sync_model::testing {

std::optional<std::string> WorkerConnection::readLine() {
    // Only the bytes received since the last look can hold the newline: a
    // long line (a file's content) is searched once, not once per chunk.
    std::size_t searched = 0;
    for (;;) {
        auto newline = buffered_.find('\n', searched);
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            // Bytes after the newline stay for the next read: "ab\ncd" returns "ab" and leaves
            // "cd".
            buffered_.erase(0, newline + 1);
            return line;
        }
        searched = buffered_.size();
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // The bytes of an unfinished line stay in buffered_, where readSome() still finds them.
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<WorkerConnection::LineStart> WorkerConnection::readLineStart(std::size_t limit) {
    std::size_t searched = 0;
    for (;;) {
        const auto newline = buffered_.find('\n', searched);
        // The limit does not count the newline: with a limit of 4, "abcd\n" is whole and "abcde\n"
        // is not. A buffer of exactly `limit` bytes without a newline reads on, since the next
        // byte may be the newline.
        if (newline != std::string::npos && newline <= limit) {
            LineStart start{buffered_.substr(0, newline), true};
            buffered_.erase(0, newline + 1);
            return start;
        }
        // Longer than the limit: what was read so far, its line feed (and
        // what follows) included when it came with it.
        if (newline != std::string::npos || buffered_.size() > limit) {
            return LineStart{std::exchange(buffered_, std::string()), false};
        }
        searched = buffered_.size();
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string WorkerConnection::readSome(std::size_t most) {
    // Everything read ahead goes out at once, even when it is longer than `most`; only a fresh
    // recv() is held to that size.
    if (!buffered_.empty()) return std::exchange(buffered_, std::string());
    // At least one byte, because recv() into an empty buffer returns 0, which would look like a
    // closed client.
    std::string piece(std::max<std::size_t>(most, 1), '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_, piece.data(), piece.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        piece.resize(static_cast<std::size_t>(n));
        return piece;
    }
}

bool WorkerConnection::write(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // send() may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a write to
        // a closed client into an error; otherwise SIGPIPE would by default end the whole test
        // process.
        ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

TestWorker::TestWorker(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}

TestWorker::~TestWorker() { stop(); }

void TestWorker::start() {
    std::lock_guard guard(mutex_);
    if (running_) return;
    std::error_code ignored;
    // bind() fails on a path that already exists, such as a socket file left by an earlier run.
    std::filesystem::remove(socketPath_, ignored);
    // Not blocking: a connection gone before it is accepted sends its thread
    // back to the listener's poll.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socketPath_.string();
    // `>=` keeps one byte for the terminating NUL, which the zero-initialised address already
    // holds.
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 64) != 0) {
        ::close(listener);
        throw std::runtime_error("bind/listen failed: " + std::string(std::strerror(errno)));
    }
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listener_ = listener;
    running_ = true;
    // An earlier run can end with the listener offered and not taken; a leftover true would send a
    // second thread to it.
    listenerFree_ = false;
    // Counted before the thread exists, so stop() cannot miss it. listener_ and wakePipe_ are set
    // by now too, as acceptNext() reads them without the lock.
    ++serverThreads_;
    std::thread([this] { serverLoop(); }).detach();
}

void TestWorker::stop() {
    std::unique_lock guard(mutex_);
    if (!running_) return;
    // No connection joins open_ from now on: the thread at the listener
    // closes what it accepts.
    running_ = false;
    // Nobody reads this byte, so the pipe stays readable and wakes each thread that polls it,
    // including one that gets there later.
    [[maybe_unused]] auto written = ::write(wakePipe_[1], "x", 1);
    // Shut down, not closed: a blocked recv() returns, while the descriptor stays with serve(),
    // which closes it. Closing it here could let its number be reused under a thread still
    // reading.
    for (const auto& connection : open_) ::shutdown(connection->fd(), SHUT_RDWR);
    // Waiting releases mutex_, which serve() needs to take its connection out of the sets.
    changed_.wait(guard, [this] { return activeServers_ == 0; });
    work_.notify_all();
    // The descriptors may be closed, and the object destroyed, only after the last thread has left
    // serverLoop().
    changed_.wait(guard, [this] { return serverThreads_ == 0; });
    ::close(listener_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    listener_ = -1;
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
}

bool TestWorker::isRunning() const {
    std::lock_guard guard(mutex_);
    return running_;
}

void TestWorker::setHandler(Handler handler) {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
}

void TestWorker::setReposJSON(std::string resultArray) {
    std::lock_guard guard(mutex_);
    reposJSON_ = std::move(resultArray);
}

void TestWorker::setReply(std::string method, std::string replyLine) {
    std::lock_guard guard(mutex_);
    replies_[std::move(method)] = std::move(replyLine);
}

std::string TestWorker::statusLine() const {
    std::lock_guard guard(mutex_);
    return "{\"ok\":true,\"result\":" + reposJSON_ + "}";
}

void TestWorker::publish(std::optional<std::string> line) {
    // Built before locking, since statusLine() takes the same non-recursive mutex.
    std::string text = line ? *line : statusLine();
    std::lock_guard guard(mutex_);
    // The lock is held while writing, so serve() cannot close a subscribed connection in the
    // middle of it.
    for (auto* connection : subscriptions_) connection->writeLine(text);
}

void TestWorker::route(std::string methodPrefix, Responder responder) {
    std::lock_guard guard(mutex_);
    routes_.emplace_back(std::move(methodPrefix), std::move(responder));
}

void TestWorker::setRequestObserver(RequestObserver observer) {
    std::lock_guard guard(mutex_);
    observer_ = std::move(observer);
}

void TestWorker::recordLines(bool keep) {
    std::lock_guard guard(mutex_);
    recordLines_ = keep;
}

std::vector<std::string> TestWorker::receivedLines() const {
    std::lock_guard guard(mutex_);
    return received_;
}

int TestWorker::openSubscriptions() const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(subscriptions_.size());
}

bool TestWorker::waitForSubscriptions(int count, int timeoutMillis) const {
    std::unique_lock guard(mutex_);
    // Waits for exactly `count` subscriptions, not at least that many, so it also serves to wait
    // for closed ones to go, with a count of 0 for instance. False when the time runs out.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMillis),
                             [&] { return static_cast<int>(subscriptions_.size()) == count; });
}

int TestWorker::acceptNext() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The wake pipe is looked at before the listener, so a connection still queued when the
        // worker stops is not accepted.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return -1;
        // On Linux an accepted socket does not inherit the listener's non-blocking mode. The
        // connection's reads rely on that: they would take "no data yet" for a closed client.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
    }
}

void TestWorker::serverLoop() {
    for (;;) {
        const int fd = acceptNext();
        std::unique_lock guard(mutex_);
        // stop() may have run between the accept and this lock. Such a connection is not in open_,
        // so it is closed here.
        if (fd < 0 || !running_) {
            if (fd >= 0) ::close(fd);
            --serverThreads_;
            changed_.notify_all();
            return;
        }
        ++accepted_;
        auto connection = std::make_shared<WorkerConnection>(fd);
        open_.insert(connection);
        ++activeServers_;
        // Another thread waits at the listener while this one serves: an
        // idle one, or a new one.
        if (idleServers_ > 0) {
            // The flag, not the notification, hands the listener over. A thread that has just
            // finished serving may take it first, and the notified one then goes on waiting.
            listenerFree_ = true;
            work_.notify_one();
        } else {
            ++serverThreads_;
            std::thread([this] { serverLoop(); }).detach();
        }
        guard.unlock();
        serve(std::move(connection));
        guard.lock();
        ++idleServers_;
        // wait_for() tests the condition once more under the lock when the time is up, so a thread
        // timing out just as the listener is offered still takes it.
        const bool listens =
            work_.wait_for(guard, std::chrono::seconds(5), [&] { return listenerFree_ || !running_; });
        --idleServers_;
        if (!listens || !running_) {
            --serverThreads_;
            changed_.notify_all();
            return;
        }
        // Cleared under the lock, so only one thread goes back to the listener.
        listenerFree_ = false;
    }
}

void TestWorker::serve(std::shared_ptr<WorkerConnection> connection) {
    Handler handler;
    {
        std::lock_guard guard(mutex_);
        // Copied, so the handler runs without the lock and a later setHandler() affects only
        // connections served after it.
        handler = handler_;
    }
    if (handler) {
        handler(*connection);
    } else {
        contractHandler(*connection);
    }
    std::lock_guard guard(mutex_);
    // The connection leaves both sets before its descriptor is closed, all under the lock, so
    // publish() and stop() never use a number that has been closed or given out again.
    subscriptions_.erase(connection.get());
    open_.erase(connection);
    ::close(connection->fd());
    --activeServers_;
    changed_.notify_all();
}

void TestWorker::contractHandler(WorkerConnection& connection) {
    auto line = connection.readLine();
    if (!line) return;
    std::optional<std::string> method;
    try {
        // Invalid JSON, a missing "method" and one that is not a string all throw, and leave
        // `method` empty. The line is still recorded and observed before the error reply.
        method = nlohmann::json::parse(*line).at("method").get<std::string>();
    } catch (const std::exception&) {
    }
    const bool subscribes = method == "sync.subscribe";
    RequestObserver observer;
    {
        std::lock_guard guard(mutex_);
        if (recordLines_) received_.push_back(*line);
        observer = observer_;
        // A subscription counts from before the observer hears of it, so a
        // change made once its line is seen reaches it.
        if (subscribes) {
            subscriptions_.insert(&connection);
            changed_.notify_all();
        }
    }
    if (observer) observer(*line);
    if (!method) {
        connection.writeLine(R"({"ok":false,"error":"bad_request: not a JSON object with a method"})");
        return;
    }
    // Decided before contractReply(), so a canned reply or route set for "sync.subscribe" is not
    // consulted on this path.
    if (subscribes) {
        // Stay open until the client or stop() ends the connection.
        while (connection.readLine()) {
        }
        return;
    }
    connection.writeLine(contractReply(*line));
}

void TestWorker::holdSubscription(WorkerConnection& connection, const std::function<void()>& subscribed) {
    {
        std::lock_guard guard(mutex_);
        // Only added here; serve() removes it once the handler returns.
        subscriptions_.insert(&connection);
        changed_.notify_all();
    }
    // Called once the connection is registered and the lock released, so it may call publish() and
    // reach this very connection.
    if (subscribed) subscribed();
    while (connection.readLine()) {
    }
}

std::string TestWorker::contractReply(std::string_view line) {
    std::string method;
    try {
        method = nlohmann::json::parse(line).at("method").get<std::string>();
    } catch (const std::exception&) {
        return R"({"ok":false,"error":"bad_request: not a JSON object with a method"})";
    }
    Responder responder;
    {
        std::lock_guard guard(mutex_);
        // A canned reply wins over routes and built-in answers, so a test can replace even
        // "runtime.info".
        if (auto found = replies_.find(method); found != replies_.end()) return found->second;
        for (const auto& [prefix, routed] : routes_) {
            // A prefix ending in "." names a family of methods, anything else one method.
            if (prefix.ends_with('.') ? method.starts_with(prefix) : method == prefix) {
                responder = routed;
                break;
            }
        }
    }
    // Runs on a copy after the lock is released, so a responder may call statusLine() or publish()
    // without deadlock.
    if (responder) return responder(line);
    if (method == "runtime.info") {
        return std::string(R"({"ok":true,"result":{"helperVersion":)") + std::to_string(helperVersion) +
               R"(,"protocol":")" + protocolIdentifier + "\"}}";
    }
    if (method == "sync.status" || method == "repo.list") return statusLine();
    return R"({"ok":false,"error":"unknown_method: )" + method + "\"}";
}

std::string repoJSON(std::string_view repoID, std::string_view name, std::string_view localPath,
                     std::string_view stateTag) {
    // The library escapes quotes and backslashes in the values, and dump() without an indent stays
    // on one line, as a newline-ended reply needs. The result is a single object; setReposJSON()
    // takes an array, so put it in brackets.
    nlohmann::json repo = {{"repoID", repoID},
                           {"name", name},
                           {"localPath", localPath},
                           {"state", {{"tag", stateTag}}}};
    return repo.dump();
}

}  // namespace orvel::sync_model::testing
