/*
 * Turns both ways of ending a request into entries of one list, from which the counts are worked
 * out on demand. Nothing is locked, and a repeated call is kept like the first.
 */
#include "Platform/FileProvider/RecordingActionExtensionContext.hpp"

#include <algorithm>
#include <utility>

namespace orvel::platform::file_provider {

RecordingActionExtensionContext::RecordingActionExtensionContext(std::function<void(const Call&)> observer)
    : observer_(std::move(observer)) {}

void RecordingActionExtensionContext::completeRequest() { record({Call::Kind::complete, std::nullopt}); }

void RecordingActionExtensionContext::cancelRequest(const ExtensionError& error) {
    record({Call::Kind::cancel, error});
}

int RecordingActionExtensionContext::completions() const noexcept {
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [](const Call& call) { return call.kind == Call::Kind::complete; }));
}

// Whatever is not a completion counts as a cancellation, which holds while Kind has just two
// values: 3 calls with 1 completion give 2.
int RecordingActionExtensionContext::cancellations() const noexcept {
    return static_cast<int>(calls_.size()) - completions();
}

void RecordingActionExtensionContext::record(const Call& call) {
    // Stored before the observer runs, so calls() and the counts already include this call.
    calls_.push_back(call);
    // A copy: the observer may make another call, which grows the list.
    if (observer_) observer_(call);
}

}  // namespace orvel::platform::file_provider
