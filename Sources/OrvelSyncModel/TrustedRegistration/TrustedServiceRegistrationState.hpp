#pragma once

#include <optional>
#include <string_view>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The registration state of one privileged service, or of the two together.
// Coded as its raw text alone (one JSON string); equality and hashing follow
// the raw text, which the enumeration's own ones do.
enum class TrustedServiceRegistrationState { enabled, notFound, notRegistered, requiresApproval };

// "enabled", "notFound", "notRegistered", "requiresApproval".
std::string_view rawValue(TrustedServiceRegistrationState state) noexcept;
// The state whose raw text is exactly `text` (case-sensitive); none otherwise.
std::optional<TrustedServiceRegistrationState> trustedServiceRegistrationState(std::string_view text) noexcept;

// The coding: a JSON string holding the raw text.
platform::json::Json encodeTrustedServiceRegistrationState(TrustedServiceRegistrationState state);
// Throws platform::json::JsonError for a value that is not a string
// (wrongType) or a string that is not one of the four raw texts (wrongType,
// "corrupted data: ...").
TrustedServiceRegistrationState decodeTrustedServiceRegistrationState(const platform::json::JsonView& value);

}  // namespace orvel::sync_model
