/*
 * Serves HTTP for tests: one handler, registered for six methods and any path, logs the request,
 * waits while replies are held, then turns the HttpReply chosen by answer() into a cpp-httplib
 * response. Worker threads and the test's thread share the log, the routes and the hold flags
 * under mutex_; changed_ wakes both a test waiting for requests and workers waiting for release.
 * The constructor returns once the listening thread runs, and the destructor wakes held workers
 * before it stops the server.
 */
#include "TestSupport/LoopbackHttpServer.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvel::test_support {

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter because std::tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Fields cpp-httplib adds to a request's headers itself.
bool isServerAddedField(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Upper bound of one write, 262144 bytes: a body of 600000 goes out as 262144, 262144 and 75712.
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringAsciiCase(key, name)) return value;
    }
    return std::nullopt;
}

HttpReply HttpReply::text(int status, std::string body, std::string contentType) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", std::move(contentType));
    return reply;
}

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) {
    // Enough workers that every test's concurrent requests are all taken in
    // (and recorded) while replies are held.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_keep_alive_timeout(1);

    const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        // Without a "?" find gives npos and the whole target is the path; "/a%2Fb?x=1" gives
        // "/a%2Fb".
        recorded.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [name, value] : req.headers) {
            if (!isServerAddedField(name)) recorded.headers.emplace_back(name, value);
        }
        recorded.body = req.body;
        {
            // Number and log entry are made under one lock, so the log stays in sequence order.
            // The notify comes before the wait so that waitForRequests() sees a request whose
            // reply is held; the wait gives up the mutex meanwhile.
            std::unique_lock lock(mutex_);
            recorded.sequence = nextSequence_++;
            requests_.push_back(recorded);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_ || stopping_; });
        }

        // Called after the lock's scope has ended, because answer() takes the same non-recursive
        // mutex.
        const HttpReply reply = answer(recorded);
        res.status = reply.status;
        std::string contentType = "application/octet-stream";
        for (const auto& [name, value] : reply.headers) {
            if (equalsIgnoringAsciiCase(name, "Content-Type")) {
                contentType = value;
            } else {
                res.set_header(name, value);
            }
        }
        // The providers below run after this handler has returned and `reply` is gone, so they
        // share ownership of the body.
        std::shared_ptr<const std::string> body =
            reply.sharedBody ? reply.sharedBody : std::make_shared<const std::string>(reply.body);
        if (reply.chunked) {
            res.set_chunked_content_provider(contentType, [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min(kPieceBytes, body->size() - offset);
                return sink.write(body->data() + offset, n);
            });
            return;
        }
        // With a body of 10 bytes, an announced 4 sends the first 4; an announced 20 sends 10, and
        // the next call, at offset 10, drops the connection. An announced 0 sends nothing,
        // whatever the body holds.
        const std::size_t announced = reply.contentLength.value_or(body->size());
        if (announced == 0) {
            res.set_content("", contentType);
            return;
        }
        res.set_content_provider(announced, contentType,
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Past the body's end (an announced length larger
                                     // than the body) the connection is dropped.
                                     if (offset >= body->size()) return false;
                                     const std::size_t n = std::min({kPieceBytes, length, body->size() - offset});
                                     return sink.write(body->data() + offset, n);
                                 });
    };
    // cpp-httplib passes HEAD requests to the Get handlers as well, so HEAD needs no registration.
    server_->Get(".*", serve);
    server_->Post(".*", serve);
    server_->Put(".*", serve);
    server_->Patch(".*", serve);
    server_->Delete(".*", serve);
    server_->Options(".*", serve);

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the loopback HTTP server could not bind a port");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        loopEnded_ = true;
    });
    // stop() does nothing until the server runs: a server destroyed right
    // after it was made would otherwise wait in accept() for ever. A loop
    // that ends at once (it could not listen) is a failure, not a wait.
    while (!server_->is_running() && !loopEnded_) std::this_thread::yield();
    if (loopEnded_) {
        // The destructor does not run for a constructor that throws, and destroying a joinable
        // std::thread would terminate the process.
        thread_.join();
        throw std::runtime_error("the loopback HTTP server could not listen");
    }
}

LoopbackHttpServer::~LoopbackHttpServer() {
    {
        // Held workers must be woken before the join below, which would otherwise wait for them
        // without end. Setting the flag under the mutex keeps a worker about to wait from missing
        // it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

void LoopbackHttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    // A second route for the same method and path replaces the first.
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackHttpServer::holdReplies() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void LoopbackHttpServer::releaseReplies() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void LoopbackHttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    // nextSequence_ runs on: after three requests and a clear, the next one has sequence 3, while
    // waitForRequests() counts from zero again.
    requests_.clear();
}

HttpReply LoopbackHttpServer::answer(const RecordedRequest& request) {
    // The handler is copied under the lock and called without it, so it may itself call route() or
    // requests(). Several workers can run the same handler at once, so state it shares needs its
    // own guard.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // A HEAD is answered by the GET route of its path.
        const std::string method = request.method == "HEAD" ? "GET" : request.method;
        if (const auto found = routes_.find({method, request.path}); found != routes_.end()) {
            handler = found->second;
        } else {
            handler = fallback_;
        }
    }
    if (!handler) return HttpReply{404, {}, {}, nullptr, false, std::nullopt};
    return handler(request);
}

}  // namespace orvel::test_support
