#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::sync_model {

// Runs operations strictly one after another, in the order `enqueue` calls
// took the queue's lock, on a background executor, without making the caller
// wait. Each operation is a task that waits for the task enqueued just before
// it; a finished task hands over to its successor and is then released, so
// only the most recent task is kept once everything has run.
//
// Shared by reference. Releasing the queue cancels nothing: enqueued
// operations still run, in order. The executor must outlive every operation
// enqueued.
class SerializedAsyncOperationQueue {
public:
    // Reports its own failures; one that escapes anyway is caught and logged,
    // and the operations after it still run.
    using Operation = std::function<void()>;

    explicit SerializedAsyncOperationQueue(BackgroundExecutor& executor);
    SerializedAsyncOperationQueue(BackgroundExecutor& executor, platform::log::Logger logger);
    SerializedAsyncOperationQueue(const SerializedAsyncOperationQueue&) = delete;
    SerializedAsyncOperationQueue& operator=(const SerializedAsyncOperationQueue&) = delete;

    // Returns at once, from any thread; never waits for an operation.
    void enqueue(Operation operation);

    // Blocks until every operation enqueued before the call has finished;
    // operations enqueued later are not waited for. Must not be called from
    // an operation of this queue (it would wait for itself).
    void waitUntilCurrentOperationsFinish();

private:
    struct Context;
    struct Task;

    static void start(const std::shared_ptr<Task>& task);
    static void run(const std::shared_ptr<Task>& task);

    std::shared_ptr<const Context> context_;
    std::mutex lock_;  // guards `tail_` only
    std::shared_ptr<Task> tail_;
};

}  // namespace orvel::sync_model
