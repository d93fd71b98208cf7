#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvel::sync_model::testing {

// One accepted connection of the test worker, served on its own thread.
class WorkerConnection {
public:
    explicit WorkerConnection(int fd) : fd_(fd) {}
    // The next line without its newline; nullopt when the client closed.
    std::optional<std::string> readLine();
    // The start of the next line: the whole line (`whole`) when it is at
    // most `limit` bytes long, else the bytes read so far, more than `limit`
    // of them, which may go past its line feed; the rest is left for
    // readSome(). nullopt when the client closed first.
    struct LineStart {
        std::string bytes;
        bool whole = false;
    };
    std::optional<LineStart> readLineStart(std::size_t limit);
    // The next bytes the client sent, at most about `most` (what was read
    // ahead comes first); empty once the client closed.
    std::string readSome(std::size_t most);
    // Gives bytes back, to be read before anything else.
    void unread(std::string_view bytes) { buffered_.insert(0, bytes); }
    // Writes all bytes; false when the client is gone.
    bool write(std::string_view bytes);
    bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string buffered_;
};

// A worker that serves a real Unix socket in a temporary folder, each
// connection on a thread of its own: the thread that accepts a connection
// serves it, another taking its place at the listener, so that a request is
// never handed from one thread to another (threads are kept a few seconds
// for the next connections). It follows
// the worker's contract: one request line and one reply line per connection,
// replies in the {"ok":...} envelope, "runtime.info" with the expected
// protocol and helper version, "sync.status" and "repo.list" with the current
// projects, and "sync.subscribe" that keeps its connection open and sends one
// complete status line per change. Other methods answer a canned reply when
// one is set, else the responder of a route whose prefix the method begins
// with (see route), else {"ok":false,"error":"unknown_method: <method>"}.
//
// A custom handler replaces the contract for misbehaving workers (stalling,
// slow, closing mid-reply, partial lines).
class TestWorker {
public:
    using Handler = std::function<void(WorkerConnection&)>;
    // The reply line (without newline) to one request line.
    using Responder = std::function<std::string(std::string_view line)>;
    // Sees one request line as received, before it is answered.
    using RequestObserver = std::function<void(std::string_view line)>;

    explicit TestWorker(std::filesystem::path socketPath);
    ~TestWorker();
    TestWorker(const TestWorker&) = delete;
    TestWorker& operator=(const TestWorker&) = delete;

    void start();
    // Closes the listener and every open connection, and joins their threads.
    void stop();
    bool isRunning() const;

    const std::filesystem::path& socketPath() const { return socketPath_; }
    void setHandler(Handler handler);

    // The result array of the status methods, as JSON text.
    void setReposJSON(std::string resultArray);
    // A whole reply line for `method` (without newline).
    void setReply(std::string method, std::string replyLine);
    // Sends `line` (default: the current status reply) to every open subscription.
    void publish(std::optional<std::string> line = std::nullopt);
    // Lines whose method begins with `methodPrefix` when it ends in "."
    // ("content."), or is `methodPrefix` otherwise ("restore.to"), are
    // answered by `responder`, on the connection's thread,
    // unless a canned reply is set for the method. Routes are tried in the
    // order they were added and take precedence over the status contract.
    // Set them before start().
    void route(std::string methodPrefix, Responder responder);
    // Called with every request line of the contract, before its reply
    // (sync.subscribe included), on the connection's thread.
    void setRequestObserver(RequestObserver observer);
    // Whether received lines are kept for receivedLines() (default true); a
    // long-running worker turns it off.
    void recordLines(bool keep);

    std::vector<std::string> receivedLines() const;
    int openSubscriptions() const;
    bool waitForSubscriptions(int count, int timeoutMillis) const;
    int accepted() const { return accepted_.load(); }

    // The contract's reply to one request line.
    std::string contractReply(std::string_view line);
    // Serves a "sync.subscribe" read by a handler of its own: the connection
    // counts as a subscription, `subscribed` is called, and it stays open
    // until the client or stop() ends it.
    void holdSubscription(WorkerConnection& connection, const std::function<void()>& subscribed = {});
    std::string statusLine() const;

    static constexpr const char* protocolIdentifier = "quillbank-file-provider-v10";
    static constexpr int helperVersion = 15;

private:
    // A connection thread, started to wait at the listener: it serves the
    // connection it accepts, then waits a while for its turn at the
    // listener again, so that a busy worker does not start a thread per
    // request.
    void serverLoop();
    // The next accepted connection; -1 once the worker stops.
    int acceptNext();
    void serve(std::shared_ptr<WorkerConnection> connection);
    void contractHandler(WorkerConnection& connection);

    std::filesystem::path socketPath_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Handler handler_;
    std::string reposJSON_ = "[]";
    std::map<std::string, std::string> replies_;
    std::vector<std::pair<std::string, Responder>> routes_;
    RequestObserver observer_;
    bool recordLines_ = true;
    std::vector<std::string> received_;
    std::set<std::shared_ptr<WorkerConnection>> open_;
    std::set<WorkerConnection*> subscriptions_;
    int activeServers_ = 0;
    int serverThreads_ = 0;
    std::size_t idleServers_ = 0;
    // The listener has no thread waiting at it: an idle one takes it.
    bool listenerFree_ = false;
    std::condition_variable work_;
    int listener_ = -1;
    int wakePipe_[2] = {-1, -1};
    bool running_ = false;
    std::atomic<int> accepted_{0};
};

// A repository entry of a status result, in the worker's JSON form.
std::string repoJSON(std::string_view repoID, std::string_view name, std::string_view localPath,
                     std::string_view stateTag = "live");

}  // namespace orvel::sync_model::testing
