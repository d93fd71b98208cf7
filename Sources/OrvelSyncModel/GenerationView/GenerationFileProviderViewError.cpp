/*
 * Turns a failure case into an exception whose what() text is the case's name, and keeps the case
 * itself for comparing and hashing.
 */
#include "OrvelSyncModel/GenerationView/GenerationFileProviderViewError.hpp"

#include <string>

namespace orvel::sync_model {

// text() is static, so it can run here before the base class and case_ are constructed.
GenerationFileProviderViewError::GenerationFileProviderViewError(Case c)
    : std::runtime_error(std::string(text(c))), case_(c) {}

std::string_view GenerationFileProviderViewError::text(Case c) noexcept {
    switch (c) {
        case Case::disabled: return "disabled";
        case Case::noBoundView: return "noBoundView";
        case Case::invalidIdentity: return "invalidIdentity";
        case Case::invalidItem: return "invalidItem";
        case Case::staleAnchor: return "staleAnchor";
        case Case::staleCallback: return "staleCallback";
        case Case::expiredPageToken: return "expiredPageToken";
        case Case::malformedToken: return "malformedToken";
        case Case::rebindConflict: return "rebindConflict";
        case Case::itemChanged: return "itemChanged";
        case Case::notAFile: return "notAFile";
        case Case::contentVerificationFailed: return "contentVerificationFailed";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast, or for a new
    // case given no line above.
    return "unknown";
}

}  // namespace orvel::sync_model
