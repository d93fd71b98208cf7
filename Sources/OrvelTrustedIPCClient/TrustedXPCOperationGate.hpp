#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvel::trusted_ipc_client {

// Lets one client operation at a time through, first come, first served. A
// waiting caller cannot give up its place: the wait has no deadline. Leaving
// hands the gate straight to the oldest waiter.
class TrustedXPCOperationGate {
public:
    void enter();
    void leave();
    bool inFlight() const;
    std::size_t waiterCount() const;

    // Enters on construction, leaves exactly once on destruction.
    class Scope {
    public:
        explicit Scope(TrustedXPCOperationGate& gate) : gate_(gate) { gate_.enter(); }
        ~Scope() { gate_.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        TrustedXPCOperationGate& gate_;
    };

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace orvel::trusted_ipc_client
