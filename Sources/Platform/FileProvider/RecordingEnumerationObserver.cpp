/*
 * Keeps the answer to one listing request so that another thread can wait for it and read it. The
 * enumerator's calls take the record's lock, check the order of calls, and store only what the
 * first valid batch and the first finishing call brought. Readers get copies made under the same
 * lock.
 */
#include "Platform/FileProvider/RecordingEnumerationObserver.hpp"

#include <utility>

namespace orvel::platform::file_provider {

RecordingEnumerationObserver::RecordingEnumerationObserver(std::string label, ProtocolFaultSink sink)
    : record_(std::move(label), std::move(sink)) {}

void RecordingEnumerationObserver::didEnumerateItems(std::vector<ItemPointer> items) {
    auto lock = record_.lock();
    // Counted before the checks, so itemBatchCount includes refused batches too. Two batches
    // before the finish give "called 2 times", and items_ keeps the first.
    ++batches_;
    if (record_.finishedLocked()) {
        record_.fault(lock, "didEnumerateItems after the finishing call");
        return;
    }
    if (batches_ > 1) {
        record_.fault(lock, "didEnumerateItems called " + std::to_string(batches_) + " times");
        return;
    }
    items_ = std::move(items);
}

void RecordingEnumerationObserver::finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) {
    auto lock = record_.lock();
    // A finish that beginFinish refuses leaves the stored page and error as the first one set
    // them.
    if (!record_.beginFinish(lock, "finishEnumeratingUpToPage")) return;
    if (batches_ == 0) record_.fault(lock, "finishEnumeratingUpToPage without didEnumerateItems");
    nextPage_ = std::move(nextPage);
    // Announced last, so the page is already stored when a waiter learns of the finish.
    record_.announceFinish();
}

void RecordingEnumerationObserver::finishEnumeratingWithError(ExtensionError error) {
    auto lock = record_.lock();
    if (!record_.beginFinish(lock, "finishEnumeratingWithError")) return;
    // The batch stays in items_ beside the error; only a fault marks the mix.
    if (batches_ > 0) record_.fault(lock, "finishEnumeratingWithError after didEnumerateItems");
    error_ = std::move(error);
    record_.announceFinish();
}

bool RecordingEnumerationObserver::waitForFinish(std::chrono::steady_clock::time_point deadline) const {
    return record_.waitForFinish(deadline);
}

bool RecordingEnumerationObserver::finished() const { return record_.finished(); }

int RecordingEnumerationObserver::finishCount() const { return record_.finishCount(); }

int RecordingEnumerationObserver::itemBatchCount() const {
    auto lock = record_.lock();
    return batches_;
}

std::vector<ItemPointer> RecordingEnumerationObserver::items() const {
    auto lock = record_.lock();
    return items_;
}

std::optional<FileProviderPage> RecordingEnumerationObserver::nextPage() const {
    auto lock = record_.lock();
    return nextPage_;
}

std::optional<ExtensionError> RecordingEnumerationObserver::error() const {
    auto lock = record_.lock();
    return error_;
}

std::vector<std::string> RecordingEnumerationObserver::faults() const { return record_.faults(); }

}  // namespace orvel::platform::file_provider
