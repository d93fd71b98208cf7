/*
 * Counts the leases held on one gate and refuses new ones while it is closed, so that a caller can
 * shut admission, wait for the count to reach zero and open again. A lease holds its id and a
 * shared pointer to the gate, through which it registers a handler and gives its slot back. The
 * order is closeAdmission(), drain(), then open(); the lease's lock and the gate's mutex are never
 * held together.
 */
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeAccessGate.hpp"

#include <cassert>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"

namespace orvel::sync_model {

DaemonRuntimeAccessLease::DaemonRuntimeAccessLease(std::shared_ptr<DaemonRuntimeAccessGate> gate, std::uint64_t id)
    : gate_(std::move(gate)), id_(id) {}

DaemonRuntimeAccessLease::~DaemonRuntimeAccessLease() { release(); }

void DaemonRuntimeAccessLease::release() {
    std::shared_ptr<DaemonRuntimeAccessGate> gate;
    {
        std::lock_guard guard(lock_);
        // Moving the pointer out under the lock lets one call reach releaseSlot(): after an
        // explicit release() the destructor finds null, so the count drops by one, not two.
        gate = std::move(gate_);
        gate_.reset();
    }
    // The lease's lock is not held while the gate's mutex is taken.
    if (gate) gate->releaseSlot(id_);
}

bool DaemonRuntimeAccessLease::isHeld() const {
    std::lock_guard guard(lock_);
    return gate_ != nullptr;
}

bool DaemonRuntimeAccessLease::setRevocationHandler(std::function<void()> handler) {
    std::shared_ptr<DaemonRuntimeAccessGate> gate;
    {
        std::lock_guard guard(lock_);
        gate = gate_;
    }
    // A lease already released also gets false.
    return gate != nullptr && gate->registerRevocation(id_, std::move(handler));
}

std::shared_ptr<DaemonRuntimeAccessGate> DaemonRuntimeAccessGate::make() {
    return std::shared_ptr<DaemonRuntimeAccessGate>(new DaemonRuntimeAccessGate());
}

std::unique_ptr<DaemonRuntimeAccessLease> DaemonRuntimeAccessGate::acquire() {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        if (isClosed_) throw DaemonError::daemonUnreachable();
        ++activeReaders_;
        id = nextLeaseID_++;
    }
    return std::unique_ptr<DaemonRuntimeAccessLease>(new DaemonRuntimeAccessLease(shared_from_this(), id));
}

void DaemonRuntimeAccessGate::closeAdmission() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(mutex_);
        isClosed_ = true;
        // Handlers stay registered until their lease is released, so a second close runs those
        // still held again.
        for (auto& [id, handler] : revocations_) handlers.push_back(handler);
    }
    // Run outside the mutex: a handler closes its connection, which releases
    // its lease and so takes the mutex again.
    for (auto& handler : handlers) handler();
}

// The calling thread must not hold a lease itself, or the wait cannot end.
void DaemonRuntimeAccessGate::drain() {
    std::unique_lock guard(mutex_);
    assert(isClosed_ && "draining an open gate");
    condition_.wait(guard, [this] { return activeReaders_ <= 0; });
}

void DaemonRuntimeAccessGate::closeAndDrain() {
    closeAdmission();
    drain();
}

void DaemonRuntimeAccessGate::open() {
    std::lock_guard guard(mutex_);
    isClosed_ = false;
    condition_.notify_all();
}

bool DaemonRuntimeAccessGate::isClosed() const {
    std::lock_guard guard(mutex_);
    return isClosed_;
}

std::int64_t DaemonRuntimeAccessGate::activeReaders() const {
    std::lock_guard guard(mutex_);
    return activeReaders_;
}

void DaemonRuntimeAccessGate::releaseSlot(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    revocations_.erase(id);
    assert(activeReaders_ > 0 && "unbalanced lease release");
    if (activeReaders_ > 0) --activeReaders_;
    if (activeReaders_ == 0) condition_.notify_all();
}

// The flag is checked and the handler stored under the mutex that closeAdmission() takes to set
// the flag and copy the handlers, so a handler is either in that copy or refused here. A second
// registration for the same id replaces the first.
bool DaemonRuntimeAccessGate::registerRevocation(std::uint64_t id, std::function<void()> handler) {
    std::lock_guard guard(mutex_);
    if (isClosed_) return false;
    revocations_[id] = std::move(handler);
    return true;
}

}  // namespace orvel::sync_model
