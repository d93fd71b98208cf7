#pragma once

#include <optional>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"

namespace orvel::trusted_core {

// What a node of a projection view is. Written in JSON as its raw value.
enum class TrustedNodeKind { directory, file };

// "directory" or "file".
std::string_view rawValue(TrustedNodeKind kind) noexcept;
// The kind whose raw value is exactly `raw`, or nothing.
std::optional<TrustedNodeKind> nodeKindFromRawValue(std::string_view raw) noexcept;

Json toJson(TrustedNodeKind kind);
// Throws platform::json::JsonError (wrongType) unless the value is the string
// "directory" or "file".
TrustedNodeKind nodeKindFromJson(const JsonView& view);

}  // namespace orvel::trusted_core
