#pragma once

#include <functional>

#include "OrvelSyncModel/BackgroundExecutor.hpp"

namespace orvel::sync_model {

// The user-interface thread: work posted here runs there, one task at a time,
// in the order posted.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    virtual void post(std::function<void()> task) = 0;
};

// A dedicated thread standing in for the user-interface thread (tools, tests
// and programs without a user interface): a pool of one.
class SerialThreadExecutor final : public MainExecutor {
public:
    SerialThreadExecutor();
    ~SerialThreadExecutor() override;  // runs what was posted, then joins
    SerialThreadExecutor(const SerialThreadExecutor&) = delete;
    SerialThreadExecutor& operator=(const SerialThreadExecutor&) = delete;

    void post(std::function<void()> task) override;
    bool isExecutorThread() const { return thread_.isPoolThread(); }

private:
    ThreadPoolExecutor thread_{1};
};

}  // namespace orvel::sync_model
