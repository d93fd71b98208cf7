#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace orvel::trusted_ipc {

// Four 64-bit words that bind a frame to the authenticated peer that sent it.
struct TrustedBoundedXPCContext {
    std::array<std::uint64_t, 4> words{};

    TrustedBoundedXPCContext() = default;
    TrustedBoundedXPCContext(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3)
        : words{w0, w1, w2, w3} {}
    // Word k is bytes 8k...8k+7 of a 32-byte digest, read big-endian.
    static TrustedBoundedXPCContext fromDigest(std::span<const std::uint8_t, 32> digest) noexcept;

    friend bool operator==(const TrustedBoundedXPCContext&, const TrustedBoundedXPCContext&) = default;
};

struct TrustedBoundedXPCContextHash {
    std::size_t operator()(const TrustedBoundedXPCContext& context) const noexcept;
};

}  // namespace orvel::trusted_ipc
