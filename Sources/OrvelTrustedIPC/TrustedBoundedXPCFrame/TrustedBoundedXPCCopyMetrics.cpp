/*
 * Sums accepted and refused frames, tracks the largest payload inspected, and hands out copies of
 * the totals.
 */
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCCopyMetrics.hpp"

#include <algorithm>
#include <limits>

namespace orvel::trusted_ipc {

namespace {
// Adds no more than the room left: a counter 3 below the maximum, given 10, stops at the maximum.
void saturatingAdd(std::uint64_t& counter, std::uint64_t amount) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - counter;
    counter += std::min(room, amount);
}
}  // namespace

TrustedBoundedXPCCopyMetricsSnapshot TrustedBoundedXPCCopyMetrics::snapshot() const {
    std::lock_guard guard(lock_);
    return counters_;
}

// Keeps a maximum, not a sum.
void TrustedBoundedXPCCopyMetrics::recordInspected(std::uint64_t payloadBytes) {
    std::lock_guard guard(lock_);
    counters_.largestInspectedProviderBytes = std::max(counters_.largestInspectedProviderBytes, payloadBytes);
}

void TrustedBoundedXPCCopyMetrics::recordAccepted(std::uint64_t payloadBytesCopied) {
    // One lock covers both additions, so no snapshot shows a frame without its bytes.
    std::lock_guard guard(lock_);
    saturatingAdd(counters_.acceptedFrames, 1);
    saturatingAdd(counters_.acceptedPayloadBytesCopied, payloadBytesCopied);
}

void TrustedBoundedXPCCopyMetrics::recordRefused() {
    std::lock_guard guard(lock_);
    saturatingAdd(counters_.refusedFrames, 1);
}

}  // namespace orvel::trusted_ipc
