#include "Platform/FileProvider/RecordingEnumerationObserver.hpp"

#include <utility>

namespace orvel::platform::file_provider {

RecordingEnumerationObserver::RecordingEnumerationObserver(std::string label, ProtocolFaultSink sink)
    : label_(std::move(label)), sink_(std::move(sink)) {}

void RecordingEnumerationObserver::fault(std::unique_lock<std::mutex>& lock, std::string text) {
    text = label_ + ": " + text;
    faults_.push_back(text);
    if (!sink_) return;
    lock.unlock();
    sink_(text);
    lock.lock();
}

void RecordingEnumerationObserver::didEnumerateItems(std::vector<ItemPointer> items) {
    std::unique_lock lock(mutex_);
    ++batches_;
    if (finishes_ > 0) {
        fault(lock, "didEnumerateItems after the finishing call");
        return;
    }
    if (batches_ > 1) {
        fault(lock, "didEnumerateItems called " + std::to_string(batches_) + " times");
        return;
    }
    items_ = std::move(items);
}

void RecordingEnumerationObserver::finish(std::unique_lock<std::mutex>& lock, const char* call) {
    ++finishes_;
    if (finishes_ > 1) fault(lock, std::string(call) + " after the finishing call (" + std::to_string(finishes_) + " finishing calls)");
}

void RecordingEnumerationObserver::finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) {
    std::unique_lock lock(mutex_);
    const bool first = finishes_ == 0;
    finish(lock, "finishEnumeratingUpToPage");
    if (!first) return;
    if (batches_ == 0) fault(lock, "finishEnumeratingUpToPage without didEnumerateItems");
    nextPage_ = std::move(nextPage);
    finishedSignal_.notify_all();
}

void RecordingEnumerationObserver::finishEnumeratingWithError(ExtensionError error) {
    std::unique_lock lock(mutex_);
    const bool first = finishes_ == 0;
    finish(lock, "finishEnumeratingWithError");
    if (!first) return;
    if (batches_ > 0) fault(lock, "finishEnumeratingWithError after didEnumerateItems");
    error_ = std::move(error);
    finishedSignal_.notify_all();
}

bool RecordingEnumerationObserver::waitForFinish(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return finishedSignal_.wait_until(lock, deadline, [this] { return finishes_ > 0; });
}

bool RecordingEnumerationObserver::finished() const {
    std::lock_guard lock(mutex_);
    return finishes_ > 0;
}

int RecordingEnumerationObserver::finishCount() const {
    std::lock_guard lock(mutex_);
    return finishes_;
}

int RecordingEnumerationObserver::itemBatchCount() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

std::vector<ItemPointer> RecordingEnumerationObserver::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::optional<FileProviderPage> RecordingEnumerationObserver::nextPage() const {
    std::lock_guard lock(mutex_);
    return nextPage_;
}

std::optional<ExtensionError> RecordingEnumerationObserver::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::vector<std::string> RecordingEnumerationObserver::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

}  // namespace orvel::platform::file_provider
