/*
 * Checks that the gate lets callers through one after another in the order they queued, and that
 * its scope object gives it back even when an exception unwinds the block. The first test holds
 * the gate by hand while three threads line up behind it; the second stays on one thread.
 */
#include "OrvelTrustedIPCClient/TrustedXPCOperationGate.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ClientTestHarness.hpp"

namespace orvel::trusted_ipc_client::trusted_xpc_operation_gate_tests {
namespace {

using client_test::eventually;

TEST(TrustedXPCOperationGateTests, ServesWaitersInArrivalOrderAndStaysHeldUntilTheLastLeaves) {
    TrustedXPCOperationGate gate;
    EXPECT_FALSE(gate.inFlight());
    gate.enter();  // the operation in flight

    std::mutex logMutex;
    std::vector<int> order;
    std::vector<bool> heldInside;
    std::vector<std::thread> waiters;
    for (int caller = 1; caller <= 3; ++caller) {
        waiters.emplace_back([&, caller] {
            TrustedXPCOperationGate::Scope scope(gate);
            // The vectors have a lock of their own, so recording does not rely on the gate under
            // test to keep callers apart.
            std::lock_guard lock(logMutex);
            order.push_back(caller);
            heldInside.push_back(gate.inFlight());
        });
        // The next caller arrives only once this one is queued.
        ASSERT_TRUE(eventually([&] { return gate.waiterCount() == static_cast<std::size_t>(caller); }));
    }
    EXPECT_TRUE(gate.inFlight());
    gate.leave();
    for (auto& waiter : waiters) waiter.join();

    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(heldInside, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(gate.inFlight());
    EXPECT_EQ(gate.waiterCount(), 0u);
}

TEST(TrustedXPCOperationGateTests, ScopeLeavesOnAnException) {
    TrustedXPCOperationGate gate;
    try {
        TrustedXPCOperationGate::Scope scope(gate);
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(gate.inFlight());
    // Had the first scope not left during unwinding, entering here would block.
    TrustedXPCOperationGate::Scope again(gate);
    EXPECT_TRUE(gate.inFlight());
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_xpc_operation_gate_tests
