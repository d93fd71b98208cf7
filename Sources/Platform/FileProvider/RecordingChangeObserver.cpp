/*
 * Gathers the updates and deletions of one change request until a finishing call settles the
 * answer, leaving the lock, the finish count and the faults to ObserverCallRecord. Each callback
 * holds the record's lock while it checks the protocol and stores its data. After waitForFinish
 * returns true, the getters agree with each other, since later calls add faults and change nothing
 * else in the answer.
 */
#include "Platform/FileProvider/RecordingChangeObserver.hpp"

#include <utility>

namespace orvel::platform::file_provider {

RecordingChangeObserver::RecordingChangeObserver(std::string label, ProtocolFaultSink sink)
    : record_(std::move(label), std::move(sink)) {}

void RecordingChangeObserver::didUpdateItems(std::vector<ItemPointer> items) {
    auto lock = record_.lock();
    if (record_.finishedLocked()) {
        // The fault may release the lock for the sink, so the method returns without touching the
        // lists; the late items are dropped.
        record_.fault(lock, "didUpdateItems after the finishing call");
        return;
    }
    // Appends, so batches of 2 and 3 items give 5 in call order; an item reported twice is kept
    // twice.
    for (auto& item : items) updated_.push_back(std::move(item));
}

void RecordingChangeObserver::didDeleteItemsWithIdentifiers(std::vector<std::string> identifiers) {
    auto lock = record_.lock();
    if (record_.finishedLocked()) {
        record_.fault(lock, "didDeleteItemsWithIdentifiers after the finishing call");
        return;
    }
    for (auto& identifier : identifiers) deleted_.push_back(std::move(identifier));
}

void RecordingChangeObserver::finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) {
    auto lock = record_.lock();
    // The lock stays held from a true result until the answer is stored, as waiters test the count
    // that beginFinish has just raised.
    if (!record_.beginFinish(lock, "finishEnumeratingChangesUpToSyncAnchor")) return;
    anchor_ = std::move(anchor);
    moreComing_ = moreComing;
    record_.announceFinish();
}

void RecordingChangeObserver::finishEnumeratingWithError(ExtensionError error) {
    auto lock = record_.lock();
    if (!record_.beginFinish(lock, "finishEnumeratingWithError")) return;
    // Items gathered before the error stay readable, while the anchor stays empty and moreComing
    // false.
    error_ = std::move(error);
    record_.announceFinish();
}

bool RecordingChangeObserver::waitForFinish(std::chrono::steady_clock::time_point deadline) const {
    return record_.waitForFinish(deadline);
}

bool RecordingChangeObserver::finished() const { return record_.finished(); }

int RecordingChangeObserver::finishCount() const { return record_.finishCount(); }

std::vector<ItemPointer> RecordingChangeObserver::updated() const {
    auto lock = record_.lock();
    return updated_;
}

std::vector<std::string> RecordingChangeObserver::deleted() const {
    auto lock = record_.lock();
    return deleted_;
}

std::optional<SyncAnchor> RecordingChangeObserver::anchor() const {
    auto lock = record_.lock();
    return anchor_;
}

// False also before any finish and after an error, so finished() and error() are needed to tell
// these from a last batch.
bool RecordingChangeObserver::moreComing() const {
    auto lock = record_.lock();
    return moreComing_;
}

std::optional<ExtensionError> RecordingChangeObserver::error() const {
    auto lock = record_.lock();
    return error_;
}

std::vector<std::string> RecordingChangeObserver::faults() const { return record_.faults(); }

}  // namespace orvel::platform::file_provider
