/*
 * Maps a review decision to its wire text and back; both functions must keep the same pair of
 * strings, or a decision written by one would not be read by the other.
 */
#pragma once

#include <optional>
#include <string_view>

namespace orvel::sync_model {

// The decision of a review submission.
enum class ReviewDecision { approve, requestChanges };

constexpr std::string_view rawValue(ReviewDecision d) noexcept {
    return d == ReviewDecision::approve ? std::string_view("approve") : std::string_view("request_changes");
}

// Exact, case-sensitive.
constexpr std::optional<ReviewDecision> reviewDecisionFromRaw(std::string_view raw) noexcept {
    if (raw == "approve") return ReviewDecision::approve;
    if (raw == "request_changes") return ReviewDecision::requestChanges;
    return std::nullopt;
}

}  // namespace orvel::sync_model
