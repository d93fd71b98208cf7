#pragma once

#include <cstdint>
#include <mutex>

namespace orvel::trusted_ipc {

struct TrustedBoundedXPCCopyMetricsSnapshot {
    std::uint64_t acceptedFrames = 0;
    std::uint64_t refusedFrames = 0;
    std::uint64_t acceptedPayloadBytesCopied = 0;
    std::uint64_t refusedPayloadBytesCopied = 0;
    std::uint64_t largestInspectedProviderBytes = 0;
    friend bool operator==(const TrustedBoundedXPCCopyMetricsSnapshot&,
                           const TrustedBoundedXPCCopyMetricsSnapshot&) = default;
};

// Counters a listener keeps about admitted and refused frames. Shared by all
// connections of the listener; every update and every snapshot holds the
// lock. Counters saturate instead of wrapping.
class TrustedBoundedXPCCopyMetrics {
public:
    TrustedBoundedXPCCopyMetrics() = default;
    TrustedBoundedXPCCopyMetrics(const TrustedBoundedXPCCopyMetrics&) = delete;
    TrustedBoundedXPCCopyMetrics& operator=(const TrustedBoundedXPCCopyMetrics&) = delete;

    TrustedBoundedXPCCopyMetricsSnapshot snapshot() const;

    void recordInspected(std::uint64_t payloadBytes);
    void recordAccepted(std::uint64_t payloadBytesCopied);
    void recordRefused();

private:
    mutable std::mutex lock_;
    TrustedBoundedXPCCopyMetricsSnapshot counters_;
};

}  // namespace orvel::trusted_ipc
