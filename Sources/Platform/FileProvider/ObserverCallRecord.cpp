/*
 * Guards one observer's answer with a single mutex. A finishing method takes lock(), passes
 * beginFinish, stores its answer and calls announceFinish under that same lock, so a waiter that
 * wakes finds the answer complete.
 */
#include "Platform/FileProvider/ObserverCallRecord.hpp"

#include <utility>

namespace orvel::platform::file_provider {

ObserverCallRecord::ObserverCallRecord(std::string label, ProtocolFaultSink sink)
    : label_(std::move(label)), sink_(std::move(sink)) {}

std::unique_lock<std::mutex> ObserverCallRecord::lock() const { return std::unique_lock(mutex_); }

// The caller holds the lock on entry and again on return, but the record may change while the sink
// runs; the sink can call faults() without deadlock.
void ObserverCallRecord::fault(std::unique_lock<std::mutex>& lock, std::string text) {
    text = label_ + ": " + text;
    faults_.push_back(text);
    if (!sink_) return;
    lock.unlock();
    sink_(text);
    lock.lock();
}

bool ObserverCallRecord::beginFinish(std::unique_lock<std::mutex>& lock, const char* call) {
    // Late calls count too: the second returns false and its fault ends in "(2 finishing calls)".
    ++finishes_;
    if (finishes_ == 1) return true;
    fault(lock, std::string(call) + " after the finishing call (" + std::to_string(finishes_) + " finishing calls)");
    return false;
}

void ObserverCallRecord::announceFinish() { finishedSignal_.notify_all(); }

bool ObserverCallRecord::waitForFinish(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return finishedSignal_.wait_until(lock, deadline, [this] { return finishes_ > 0; });
}

bool ObserverCallRecord::finished() const {
    std::lock_guard lock(mutex_);
    return finishes_ > 0;
}

int ObserverCallRecord::finishCount() const {
    std::lock_guard lock(mutex_);
    return finishes_;
}

std::vector<std::string> ObserverCallRecord::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

}  // namespace orvel::platform::file_provider
