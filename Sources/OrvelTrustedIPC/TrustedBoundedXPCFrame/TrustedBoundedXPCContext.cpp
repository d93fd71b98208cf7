/*
 * Packs a digest into the four context words and hashes those words for keyed lookup.
 */
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCContext.hpp"

namespace orvel::trusted_ipc {

TrustedBoundedXPCContext TrustedBoundedXPCContext::fromDigest(std::span<const std::uint8_t, 32> digest) noexcept {
    TrustedBoundedXPCContext context;
    for (std::size_t k = 0; k < 4; ++k) {
        std::uint64_t word = 0;
        // Earlier bytes end up higher: six zero bytes, then 01 02, give 0x0102.
        for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | digest[8 * k + i];
        context.words[k] = word;
    }
    return context;
}

std::size_t TrustedBoundedXPCContextHash::operator()(const TrustedBoundedXPCContext& context) const noexcept {
    std::size_t seed = 0;
    for (std::uint64_t word : context.words) {
        // Mixing in the shifted seed makes the order of the words count.
        seed ^= std::hash<std::uint64_t>{}(word) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

}  // namespace orvel::trusted_ipc
