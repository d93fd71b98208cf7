#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orvel::trusted_ipc {

// A position in the authority's durable journal. The validating factories
// refuse positions that would run backwards.
struct TrustedWireDurableSequence {
    std::uint64_t rawValue = 0;

    static constexpr TrustedWireDurableSequence initial() noexcept { return TrustedWireDurableSequence{0}; }

    // `raw` must lie strictly after `after`, else staleReceipt("durableSequence").
    static TrustedWireDurableSequence validatingStrictSuccessor(std::uint64_t raw, TrustedWireDurableSequence after);
    // `raw` must not lie before `notBefore`, else staleReceipt("durableThroughSequence").
    static TrustedWireDurableSequence validatingMonotonic(std::uint64_t raw, TrustedWireDurableSequence notBefore);

    std::string description() const { return std::to_string(rawValue); }
    friend auto operator<=>(const TrustedWireDurableSequence&, const TrustedWireDurableSequence&) = default;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedWireDurableSequence> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedWireDurableSequence& sequence) const noexcept {
        return std::hash<std::uint64_t>{}(sequence.rawValue);
    }
};
