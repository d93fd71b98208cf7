#pragma once

#include <optional>
#include <string_view>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// What the replacement authority knows of a peer's process.
enum class TrustedServicePeerProcessState { aliveExact, gone, identityMismatch, ambiguous };
// How far a replacement intent has come.
enum class TrustedServiceReplacementIntentPhase { prepared, registerArmed, completed };
// Whether an intent registers a first generation or replaces a running one.
enum class TrustedServiceRegistrationOperation { initialRegistration, replaceExisting };
// The two effects a replacement has on the service management.
// (`register` is a C++ keyword, hence the trailing underscore.)
enum class TrustedServiceExternalEffect { unregister, register_ };

// The text values: "alive-exact", "gone", "identity-mismatch", "ambiguous";
// "prepared", "register-armed", "completed"; "initial-registration",
// "replace-existing"; "unregister", "register".
std::string_view textValue(TrustedServicePeerProcessState value) noexcept;
std::string_view textValue(TrustedServiceReplacementIntentPhase value) noexcept;
std::string_view textValue(TrustedServiceRegistrationOperation value) noexcept;
std::string_view textValue(TrustedServiceExternalEffect value) noexcept;

// The value whose text is exactly `text` (letter case included); none otherwise.
std::optional<TrustedServicePeerProcessState> trustedServicePeerProcessState(std::string_view text) noexcept;
std::optional<TrustedServiceReplacementIntentPhase> trustedServiceReplacementIntentPhase(
    std::string_view text) noexcept;
std::optional<TrustedServiceRegistrationOperation> trustedServiceRegistrationOperation(std::string_view text) noexcept;
std::optional<TrustedServiceExternalEffect> trustedServiceExternalEffect(std::string_view text) noexcept;

// Readers of a JSON string holding a text value; a value that is not a string
// or not a listed text throws platform::json::JsonError (wrongType).
TrustedServicePeerProcessState decodeTrustedServicePeerProcessState(const platform::json::JsonView& value);
TrustedServiceReplacementIntentPhase decodeTrustedServiceReplacementIntentPhase(const platform::json::JsonView& value);
TrustedServiceRegistrationOperation decodeTrustedServiceRegistrationOperation(const platform::json::JsonView& value);
TrustedServiceExternalEffect decodeTrustedServiceExternalEffect(const platform::json::JsonView& value);

}  // namespace orvel::sync_model
