#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace orvel::trusted_core_service {

// How a holder of descriptors closes one: the system close, its result
// ignored, unless a test hands in a probe that records the calls.
using TrustedCompatibilityDescriptorClose = std::function<void(std::int32_t)>;

struct TrustedCompatibilityDescriptorRelease {
    TrustedCompatibilityDescriptorRelease() = delete;

    // close(2), result ignored.
    static TrustedCompatibilityDescriptorClose systemClose();

    // Closes the descriptors in the given order, each distinct number once
    // (a later repeat is skipped); negative numbers hold nothing and are
    // skipped. An empty `close` means the system close.
    static void closeEachOnce(const std::vector<std::int32_t>& descriptors,
                              const TrustedCompatibilityDescriptorClose& close);
};

}  // namespace orvel::trusted_core_service
