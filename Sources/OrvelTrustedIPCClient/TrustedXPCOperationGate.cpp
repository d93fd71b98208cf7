#include "OrvelTrustedIPCClient/TrustedXPCOperationGate.hpp"

namespace orvel::trusted_ipc_client {

// Each caller draws the next ticket and waits until it is served; leaving
// serves the next ticket, so the gate passes to waiters in arrival order and
// stays held from the first holder's entry to the last waiter's exit.

void TrustedXPCOperationGate::enter() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

void TrustedXPCOperationGate::leave() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    turn_.notify_all();
}

bool TrustedXPCOperationGate::inFlight() const {
    std::lock_guard lock(mutex_);
    return nextTicket_ != serving_;
}

std::size_t TrustedXPCOperationGate::waiterCount() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t holders = nextTicket_ - serving_;
    return holders == 0 ? 0 : static_cast<std::size_t>(holders - 1);
}

}  // namespace orvel::trusted_ipc_client
