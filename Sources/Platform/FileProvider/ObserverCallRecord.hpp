#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvel::platform::file_provider {

// Receives a breach of a callback protocol as a sentence naming the call.
using ProtocolFaultSink = std::function<void(const std::string& fault)>;

// What the recording observers share: the lock over everything one of them
// keeps, the count of finishing calls (the first is the answer), and the
// protocol faults seen, each named after the observer's label and passed to
// the sink when one is given. Thread-safe.
class ObserverCallRecord {
public:
    ObserverCallRecord(std::string label, ProtocolFaultSink sink);

    // Locks the record; the observer keeps its own answer under this lock.
    std::unique_lock<std::mutex> lock() const;

    // Keeps a fault; the sink is called with the lock released.
    void fault(std::unique_lock<std::mutex>& lock, std::string text);
    // Counts a finishing call; true for the first, a fault for any later one.
    bool beginFinish(std::unique_lock<std::mutex>& lock, const char* call);
    // Wakes the waiters once the first finishing call's answer is kept.
    void announceFinish();
    // Whether a finishing call came, with the lock held.
    bool finishedLocked() const { return finishes_ > 0; }

    // Waits for the first finishing call until `deadline`; true once it came.
    bool waitForFinish(std::chrono::steady_clock::time_point deadline) const;
    bool finished() const;
    int finishCount() const;
    std::vector<std::string> faults() const;

private:
    const std::string label_;
    const ProtocolFaultSink sink_;
    mutable std::mutex mutex_;
    mutable std::condition_variable finishedSignal_;
    int finishes_ = 0;
    std::vector<std::string> faults_;
};

}  // namespace orvel::platform::file_provider
