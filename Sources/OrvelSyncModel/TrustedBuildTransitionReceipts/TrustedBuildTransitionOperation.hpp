#pragma once

#include <optional>
#include <string_view>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The direction of a build transition, coded as its text alone.
enum class TrustedBuildTransitionOperation { update, rollback };

std::string_view textOf(TrustedBuildTransitionOperation operation) noexcept;
// Exactly "update" or "rollback" (case-sensitive); none otherwise.
std::optional<TrustedBuildTransitionOperation> buildTransitionOperation(std::string_view text) noexcept;
// The operation that undoes `operation`.
TrustedBuildTransitionOperation reverseOf(TrustedBuildTransitionOperation operation) noexcept;
// Keyed decoding of the member `key`: throws platform::json::JsonError for a
// missing member, a non-text or any other text.
TrustedBuildTransitionOperation decodeBuildTransitionOperation(const platform::json::JsonView& object,
                                                               std::string_view key);

}  // namespace orvel::sync_model
