#pragma once

#include <optional>
#include <string_view>

namespace orvel::sync_model {

// How a recovery phrase is taken: `exact` for a phrase the user typed,
// `canonical` for a generated one.
enum class RecoveryPhraseMode { canonical, exact };

constexpr std::string_view rawValue(RecoveryPhraseMode m) noexcept {
    return m == RecoveryPhraseMode::canonical ? std::string_view("canonical") : std::string_view("exact");
}

// Exact, case-sensitive.
constexpr std::optional<RecoveryPhraseMode> recoveryPhraseModeFromRaw(std::string_view raw) noexcept {
    if (raw == "canonical") return RecoveryPhraseMode::canonical;
    if (raw == "exact") return RecoveryPhraseMode::exact;
    return std::nullopt;
}

}  // namespace orvel::sync_model
