#pragma once

#include <cstdint>

namespace orvel::sync_model {

// How large the content of one drive file may be. Every transfer is held in
// memory whole, so the drive refuses a larger file before reading it, and
// the replies that carry file content are bounded by it.
struct ContentLimits {
    ContentLimits() = delete;

    // 1 GiB: ten times the large-item threshold.
    static constexpr std::uint64_t maximumContentsBytes = std::uint64_t{1} << 30;

    // The standard base64 text of `bytes` bytes.
    static constexpr std::uint64_t base64Length(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }
};

}  // namespace orvel::sync_model
