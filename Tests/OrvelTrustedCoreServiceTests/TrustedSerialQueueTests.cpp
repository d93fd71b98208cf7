#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "OrvelTrustedCoreService/TrustedSerialQueue.hpp"

namespace orvel::trusted_core_service::serial_queue_tests {

TEST(TrustedSerialQueue, RunsItsItemsOneAtATimeInOrderOnOneThread) {
    TrustedSerialQueue queue("com.vorne.orvel.trusted-core.bounded.host-control");
    EXPECT_EQ(queue.label(), "com.vorne.orvel.trusted-core.bounded.host-control");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    bool overlapped = false;
    // Several threads hand work over at once; each item sees no other running.
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 4; ++sender) {
        senders.emplace_back([&, sender] {
            for (int i = 0; i < 25; ++i) {
                EXPECT_TRUE(queue.sync([&, sender, i] {
                    if (running.fetch_add(1) != 0) overlapped = true;
                    order.push_back(sender * 100 + i);
                    threads.insert(std::this_thread::get_id());
                    EXPECT_TRUE(queue.isCurrent());
                    // From the queue's own thread a sync item runs at once.
                    bool inline_ = false;
                    EXPECT_TRUE(queue.sync([&] { inline_ = true; }));
                    EXPECT_TRUE(inline_);
                    running.fetch_sub(1);
                }));
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(order.size(), 100u);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(queue.isCurrent());
    // Items of one sender keep their order.
    for (int sender = 0; sender < 4; ++sender) {
        int last = -1;
        for (const int item : order) {
            if (item / 100 != sender) continue;
            EXPECT_GT(item % 100, last);
            last = item % 100;
        }
    }
    EXPECT_EQ(queue.completedCount(), 100u);
}

// A caller told that its item ended finds it counted.
TEST(TrustedSerialQueue, AnItemWhoseEndWasReportedIsCounted) {
    TrustedSerialQueue queue("counted");
    for (std::uint64_t n = 1; n <= 2000; ++n) {
        ASSERT_TRUE(queue.sync([] {}));
        ASSERT_EQ(queue.completedCount(), n);
    }
}

TEST(TrustedSerialQueue, AStoppedQueueRunsNothingMore) {
    TrustedSerialQueue queue("com.vorne.orvel.trusted-core.bounded.sync-agent");
    int ran = 0;
    EXPECT_TRUE(queue.sync([&] { ++ran; }));
    queue.stop();
    EXPECT_FALSE(queue.async([&] { ++ran; }));
    EXPECT_FALSE(queue.sync([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    queue.stop();  // a second stop changes nothing
    // A failing item ends itself, not the queue.
    TrustedSerialQueue other("other");
    EXPECT_FALSE(other.sync([] { throw std::runtime_error("item"); }));
    EXPECT_TRUE(other.sync([&] { ++ran; }));
    EXPECT_EQ(ran, 2);
    // So does one run at once from the queue's own thread: the inner sync
    // answers false and the outer item goes on.
    bool innerRan = true;
    EXPECT_TRUE(other.sync([&] { innerRan = other.sync([] { throw std::runtime_error("inner item"); }); }));
    EXPECT_FALSE(innerRan);
}

// The last owner of a queue lets go of it inside one of its own items: the
// queue is destroyed on its own thread, which must then end without touching
// the destroyed queue (the address sanitizer sees any such use).
TEST(TrustedSerialQueue, AQueueDestroyedByItsOwnItemEndsCleanly) {
    for (int round = 0; round < 20; ++round) {
        auto queue = std::make_shared<TrustedSerialQueue>("com.vorne.orvel.trusted-core.bounded.mount-adapter");
        std::promise<void> released;
        auto done = released.get_future();
        std::shared_ptr<TrustedSerialQueue> owner = queue;
        ASSERT_TRUE(queue->async([&owner, &released] {
            owner.reset();  // the last reference: the queue is destroyed here
            released.set_value();
        }));
        queue.reset();
        done.wait();
        // Later items were dropped with the queue; nothing else runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace orvel::trusted_core_service::serial_queue_tests
