/*
 * Checks that an executor runs posted tasks one by one, in order, on a thread of its own. Tests
 * post work and then use drain() or destruction to wait for it before reading the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/System/SerialExecutor.hpp"

namespace orvel::platform::system::serial_executor_tests {

TEST(SerialExecutor, RunsTasksOneAtATimeInPostingOrderOnOneThreadOfItsOwn) {
    SerialExecutor executor("com.example.serial");
    EXPECT_EQ(executor.label(), "com.example.serial");
    EXPECT_FALSE(executor.isExecutorThread());
    // Plain containers suffice: the tasks do not overlap, and drain() waits for them before the
    // test reads.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
        executor.post([&, i] {
            // The counter is above 1 only if another task has entered and not yet left.
            if (++running > 1) overlapped = true;
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            --running;
        });
    }
    executor.drain();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped);
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialExecutor, AFailingTaskEndsOnlyItself) {
    SerialExecutor executor("q");
    bool after = false;
    bool onExecutor = false;
    // The exception must stay within this task; the next one and drain() have to work as usual.
    executor.post([] { throw std::runtime_error("task failed"); });
    executor.post([&] {
        after = true;
        onExecutor = executor.isExecutorThread();
        // Waiting here for all posted work would mean waiting for this very task.
        executor.drain();  // from its own task: returns at once
    });
    executor.drain();
    EXPECT_TRUE(after);
    EXPECT_TRUE(onExecutor);
}

TEST(SerialExecutor, DestructionRunsWhatWasPostedAndMayHappenInsideItsOwnTask) {
    int ran = 0;
    {
        SerialExecutor executor("q");
        for (int i = 0; i < 10; ++i) executor.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 10);

    // The last owner lets go inside a task of the executor.
    auto executor = std::make_shared<SerialExecutor>("q");
    std::promise<void> destroyed;
    auto done = destroyed.get_future();
    // Taken before the move below, which leaves executor empty.
    auto* raw = executor.get();
    raw->post([held = std::move(executor), &destroyed]() mutable {
        held.reset();
        destroyed.set_value();
    });
    // The limit turns a destructor that waits for its own thread into a failed check here.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace orvel::platform::system::serial_executor_tests
