/*
 * Converts a registration state to its raw text and back, with the switch in rawValue as the one
 * table of spellings. Parsing searches that table for an equal text, and the JSON functions go
 * through these same two conversions, so the coded form and the parsed form cannot drift apart.
 */
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistrationState.hpp"

#include <string>

#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model {

std::string_view rawValue(TrustedServiceRegistrationState state) noexcept {
    switch (state) {
        case TrustedServiceRegistrationState::enabled: return "enabled";
        case TrustedServiceRegistrationState::notFound: return "notFound";
        case TrustedServiceRegistrationState::notRegistered: return "notRegistered";
        case TrustedServiceRegistrationState::requiresApproval: return "requiresApproval";
    }
    // Reached only by a value that is none of the four enumerators, such as one cast from an
    // integer.
    return "notFound";
}

std::optional<TrustedServiceRegistrationState> trustedServiceRegistrationState(std::string_view text) noexcept {
    // A new enumerator has to join this list as well as the switch above, or it would encode but
    // fail to decode.
    for (const auto state : {TrustedServiceRegistrationState::enabled, TrustedServiceRegistrationState::notFound,
                             TrustedServiceRegistrationState::notRegistered,
                             TrustedServiceRegistrationState::requiresApproval}) {
        if (rawValue(state) == text) return state;
    }
    return std::nullopt;
}

platform::json::Json encodeTrustedServiceRegistrationState(TrustedServiceRegistrationState state) {
    return platform::json::Json(std::string(rawValue(state)));
}

TrustedServiceRegistrationState decodeTrustedServiceRegistrationState(const platform::json::JsonView& value) {
    const auto state = trustedServiceRegistrationState(value.asString());
    if (!state) {
        value.fail(platform::json::JsonError::Case::wrongType,
                   "corrupted data: expected \"enabled\", \"notFound\", \"notRegistered\" or \"requiresApproval\"");
    }
    return *state;
}

}  // namespace orvel::sync_model
