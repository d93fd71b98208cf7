#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::sync_model::testing {

// One descriptor to flush to stable storage: fsync, or fdatasync when only
// its data (and its size) must last.
struct FlushStep {
    int fd = -1;
    bool dataOnly = false;
    std::string what;  // named when it fails
};

// Flushes several descriptors at once, on helper threads, so that the file
// system can carry them in one commit of its journal instead of one after
// the other: what a change of the test worker's drive waits for (its
// content, the content's name and the change's record). Calls are
// serialised; the helpers live as long as the object.
class TestWorkerFlush {
public:
    // Told of every step before it runs (what a test watches).
    using Recorder = std::function<void(const FlushStep&)>;

    explicit TestWorkerFlush(std::size_t helpers = 2, Recorder recorder = {});
    ~TestWorkerFlush();
    TestWorkerFlush(const TestWorkerFlush&) = delete;
    TestWorkerFlush& operator=(const TestWorkerFlush&) = delete;

    // Runs every step, the last on the calling thread, and returns once all
    // have ended. Throws std::system_error for the first that failed.
    void run(const std::vector<FlushStep>& steps);

private:
    void helper();

    std::mutex turn_;  // one run at a time
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<const FlushStep*> queued_;
    std::size_t pending_ = 0;
    int failedErrno_ = 0;
    const FlushStep* failed_ = nullptr;
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
    Recorder recorder_;
};

}  // namespace orvel::sync_model::testing
