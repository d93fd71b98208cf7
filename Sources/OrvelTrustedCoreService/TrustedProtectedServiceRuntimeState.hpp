/*
 * Names the stages of the service runtime and converts them to fixed texts and back. Parsing
 * compares against the output of `text`, so the two directions cannot drift apart.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvel::trusted_core_service {

// The three states of the protected service runtime.
enum class TrustedProtectedServiceRuntimeState { composed, active, invalidated };

// Parsing searches only this list: a new state needs an entry here as well as a case in `text`, or
// its text will not be recognised.
inline constexpr std::array<TrustedProtectedServiceRuntimeState, 3> allTrustedProtectedServiceRuntimeStates{
    TrustedProtectedServiceRuntimeState::composed, TrustedProtectedServiceRuntimeState::active,
    TrustedProtectedServiceRuntimeState::invalidated};

// "runtime-composed", "runtime-active", "runtime-invalidated".
constexpr std::string_view text(TrustedProtectedServiceRuntimeState state) noexcept {
    switch (state) {
        case TrustedProtectedServiceRuntimeState::composed: return "runtime-composed";
        case TrustedProtectedServiceRuntimeState::active: return "runtime-active";
        case TrustedProtectedServiceRuntimeState::invalidated: return "runtime-invalidated";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast.
    return "";
}

// Exactly one of the three texts; nothing for any other.
constexpr std::optional<TrustedProtectedServiceRuntimeState> parseTrustedProtectedServiceRuntimeState(
    std::string_view value) noexcept {
    for (const auto state : allTrustedProtectedServiceRuntimeStates) {
        if (text(state) == value) return state;
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_core_service
