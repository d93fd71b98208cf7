#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace orvel::test_support {

// One request as the loopback server received it.
struct RecordedRequest {
    std::uint64_t sequence = 0;  // arrival order, from 0
    std::string method;
    // The request target exactly as sent on the wire ("/a%2Fb?x=1"): never
    // percent-decoded.
    std::string target;
    // The target before "?", still encoded.
    std::string path;
    // Header fields as received (names as sent; grouped by name, not in
    // arrival order).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of that header (case-insensitive), if sent.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server answers.
struct HttpReply {
    int status = 200;
    // Extra header fields; a "Content-Type" here replaces the default
    // "application/octet-stream". Content-Length is set by the server.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A large body served in place, never copied per request; used instead
    // of `body` when set.
    std::shared_ptr<const std::string> sharedBody;
    // Sent with chunked transfer encoding, without a Content-Length.
    bool chunked = false;
    // Announce this Content-Length instead of the body's size; when it is
    // larger, the server sends the body it has and closes the connection.
    std::optional<std::size_t> contentLength;

    static HttpReply text(int status, std::string body, std::string contentType = "text/plain");
    static HttpReply json(std::string body) { return text(200, std::move(body), "application/json"); }
};

// A cpp-httplib server on 127.0.0.1 on a free port, serving on its own
// threads from construction until destruction, recording every request.
class LoopbackHttpServer {
public:
    using Handler = std::function<HttpReply(const RecordedRequest&)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;

    // Answers every request no route takes (404 with an empty body until set).
    void setHandler(Handler handler);
    // Answers requests with this method and encoded path (target before "?").
    void route(std::string method, std::string path, Handler handler);

    // While held, every request is recorded but its reply waits until
    // releaseReplies() (or the server's destruction).
    void holdReplies();
    void releaseReplies();
    // Blocks until at least `count` requests have arrived; false on timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    void clearRequests();

private:
    HttpReply answer(const RecordedRequest& request);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> loopEnded_{false};
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    std::uint64_t nextSequence_ = 0;
    bool held_ = false;
    bool stopping_ = false;
    Handler fallback_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
};

}  // namespace orvel::test_support
