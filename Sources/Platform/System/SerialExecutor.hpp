#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvel::platform::system {

// A serial queue: one thread of its own runs the tasks posted to it, one at
// a time, in the order posted. The label names the queue in diagnostics.
//
// Destroying the executor runs what was already posted, then joins its
// thread; destroyed from a task of its own (its last owner let go inside a
// task), it lets the thread finish the queue by itself instead.
class SerialExecutor {
public:
    explicit SerialExecutor(std::string label);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    const std::string& label() const noexcept { return label_; }

    // Any thread. A task that throws ends only itself.
    void post(std::function<void()> task);
    // Blocks until every task posted before the call has run; from a task of
    // this executor it returns at once (that task is still running).
    void drain();
    // True on the executor's own thread.
    bool isExecutorThread() const;

    struct State;

private:
    std::string label_;
    std::shared_ptr<State> state_;
};

}  // namespace orvel::platform::system
