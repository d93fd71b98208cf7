#include "OrvelSyncModel/Presentation/SerializedAsyncOperationQueue.hpp"

#include <condition_variable>
#include <exception>
#include <string>
#include <utility>

namespace orvel::sync_model {

// What every task of one queue needs, kept apart from the queue so that
// tasks outlive it.
struct SerializedAsyncOperationQueue::Context {
    BackgroundExecutor& executor;
    platform::log::Logger logger;
};

struct SerializedAsyncOperationQueue::Task {
    Task(std::shared_ptr<const Context> context, Operation operation)
        : context(std::move(context)), operation(std::move(operation)) {}

    // A chain of tasks that never ran (their executor dropped them) is taken
    // apart one link at a time, not by a recursion as deep as the chain.
    ~Task() {
        std::shared_ptr<Task> next = std::move(successor);
        while (next && next.use_count() == 1) next = std::move(next->successor);
    }

    const std::shared_ptr<const Context> context;
    const Operation operation;

    std::mutex mutex;  // guards the two fields below
    std::condition_variable finishedChanged;
    bool finished = false;
    // The task enqueued next, while this one has not finished; handed to the
    // executor (and dropped here) when it finishes.
    std::shared_ptr<Task> successor;
};

void SerializedAsyncOperationQueue::run(const std::shared_ptr<Task>& task) {
    try {
        task->operation();
    } catch (const std::exception& error) {
        task->context->logger.error(std::string("operation failed: ") + error.what());
    } catch (...) {
        task->context->logger.error("operation failed with an exception of unknown type");
    }
    std::shared_ptr<Task> next;
    {
        std::lock_guard guard(task->mutex);
        task->finished = true;
        next = std::move(task->successor);
    }
    task->finishedChanged.notify_all();
    if (next) start(next);
}

void SerializedAsyncOperationQueue::start(const std::shared_ptr<Task>& task) {
    task->context->executor.post([task] { run(task); });
}

SerializedAsyncOperationQueue::SerializedAsyncOperationQueue(BackgroundExecutor& executor)
    : SerializedAsyncOperationQueue(executor, platform::log::Logger::standard("com.vorne.orvel.app", "operations")) {}

SerializedAsyncOperationQueue::SerializedAsyncOperationQueue(BackgroundExecutor& executor,
                                                             platform::log::Logger logger)
    : context_(std::make_shared<const Context>(Context{executor, std::move(logger)})) {}

void SerializedAsyncOperationQueue::enqueue(Operation operation) {
    auto task = std::make_shared<Task>(context_, std::move(operation));
    std::shared_ptr<Task> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(tail_, task);
    }
    if (previous) {
        std::lock_guard guard(previous->mutex);
        if (!previous->finished) {
            // The predecessor starts this task when it finishes.
            previous->successor = std::move(task);
            return;
        }
    }
    start(task);
}

void SerializedAsyncOperationQueue::waitUntilCurrentOperationsFinish() {
    std::shared_ptr<Task> last;
    {
        std::lock_guard guard(lock_);
        last = tail_;
    }
    if (!last) return;
    // Tasks finish in the order they were enqueued, so the last one finishing
    // means every earlier one has.
    std::unique_lock guard(last->mutex);
    last->finishedChanged.wait(guard, [&] { return last->finished; });
}

}  // namespace orvel::sync_model
