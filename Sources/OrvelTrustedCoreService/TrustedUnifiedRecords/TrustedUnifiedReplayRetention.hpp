#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// How long a stored answer stays: until a checkpoint finds it expired, as
// the coordinate of a read that a replay recomputes (expiring the same way),
// or until a decision acknowledges it.
enum class TrustedUnifiedReplayRetention { retainedUntilExpiry, recomputableRead, retainedUntilAcknowledged };

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedReplayRetention> {
    static constexpr std::array<std::string_view, 3> names{"retainedUntilExpiry", "recomputableRead",
                                                           "retainedUntilAcknowledged"};
    static std::string_view text(TrustedUnifiedReplayRetention retention) {
        return names[static_cast<std::size_t>(retention)];
    }
    static std::optional<TrustedUnifiedReplayRetention> parse(std::string_view raw) {
        return parseUnifiedEnumeration<TrustedUnifiedReplayRetention>(names, raw);
    }
    static constexpr std::string_view expected = "a replay retention";
};

}  // namespace orvel::trusted_core_service
