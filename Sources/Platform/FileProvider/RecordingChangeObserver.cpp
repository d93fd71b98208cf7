#include "Platform/FileProvider/RecordingChangeObserver.hpp"

#include <utility>

namespace orvel::platform::file_provider {

RecordingChangeObserver::RecordingChangeObserver(std::string label, ProtocolFaultSink sink)
    : label_(std::move(label)), sink_(std::move(sink)) {}

void RecordingChangeObserver::fault(std::unique_lock<std::mutex>& lock, std::string text) {
    text = label_ + ": " + text;
    faults_.push_back(text);
    if (!sink_) return;
    lock.unlock();
    sink_(text);
    lock.lock();
}

void RecordingChangeObserver::didUpdateItems(std::vector<ItemPointer> items) {
    std::unique_lock lock(mutex_);
    if (finishes_ > 0) {
        fault(lock, "didUpdateItems after the finishing call");
        return;
    }
    for (auto& item : items) updated_.push_back(std::move(item));
}

void RecordingChangeObserver::didDeleteItemsWithIdentifiers(std::vector<std::string> identifiers) {
    std::unique_lock lock(mutex_);
    if (finishes_ > 0) {
        fault(lock, "didDeleteItemsWithIdentifiers after the finishing call");
        return;
    }
    for (auto& identifier : identifiers) deleted_.push_back(std::move(identifier));
}

bool RecordingChangeObserver::beginFinish(std::unique_lock<std::mutex>& lock, const char* call) {
    ++finishes_;
    if (finishes_ == 1) return true;
    fault(lock, std::string(call) + " after the finishing call (" + std::to_string(finishes_) + " finishing calls)");
    return false;
}

void RecordingChangeObserver::finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) {
    std::unique_lock lock(mutex_);
    if (!beginFinish(lock, "finishEnumeratingChangesUpToSyncAnchor")) return;
    anchor_ = std::move(anchor);
    moreComing_ = moreComing;
    finishedSignal_.notify_all();
}

void RecordingChangeObserver::finishEnumeratingWithError(ExtensionError error) {
    std::unique_lock lock(mutex_);
    if (!beginFinish(lock, "finishEnumeratingWithError")) return;
    error_ = std::move(error);
    finishedSignal_.notify_all();
}

bool RecordingChangeObserver::waitForFinish(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return finishedSignal_.wait_until(lock, deadline, [this] { return finishes_ > 0; });
}

bool RecordingChangeObserver::finished() const {
    std::lock_guard lock(mutex_);
    return finishes_ > 0;
}

int RecordingChangeObserver::finishCount() const {
    std::lock_guard lock(mutex_);
    return finishes_;
}

std::vector<ItemPointer> RecordingChangeObserver::updated() const {
    std::lock_guard lock(mutex_);
    return updated_;
}

std::vector<std::string> RecordingChangeObserver::deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
}

std::optional<SyncAnchor> RecordingChangeObserver::anchor() const {
    std::lock_guard lock(mutex_);
    return anchor_;
}

bool RecordingChangeObserver::moreComing() const {
    std::lock_guard lock(mutex_);
    return moreComing_;
}

std::optional<ExtensionError> RecordingChangeObserver::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::vector<std::string> RecordingChangeObserver::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

}  // namespace orvel::platform::file_provider
