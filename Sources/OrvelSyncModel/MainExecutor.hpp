#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvel::sync_model {

// The user-interface thread: work posted here runs there, one task at a time,
// in the order posted.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    virtual void post(std::function<void()> task) = 0;
};

// A dedicated thread standing in for the user-interface thread (tools, tests
// and programs without a user interface).
class SerialThreadExecutor final : public MainExecutor {
public:
    SerialThreadExecutor();
    ~SerialThreadExecutor() override;  // runs what was posted, then joins
    SerialThreadExecutor(const SerialThreadExecutor&) = delete;
    SerialThreadExecutor& operator=(const SerialThreadExecutor&) = delete;

    void post(std::function<void()> task) override;
    bool isExecutorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvel::sync_model
