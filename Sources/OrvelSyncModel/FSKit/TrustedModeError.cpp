/*
 * Holds the list of error cases and their texts; the constructor passes its case through text to
 * get the message that what() returns.
 */
#include "OrvelSyncModel/FSKit/TrustedModeError.hpp"

#include <string>

namespace orvel::sync_model {

// Kept in step with the enum by hand: with fewer than 10 entries the array still compiles, and the
// rest become unsupportedOS, whose value is 0.
const std::array<TrustedModeError::Case, 10> TrustedModeError::allCases = {
    Case::unsupportedOS,         Case::fsKitUnavailable,       Case::protectedServiceUnavailable,
    Case::protocolMismatch,      Case::capabilityUnavailable,  Case::compatibilityForbidden,
    Case::invalidBinding,        Case::staleLease,             Case::integrityFailure,
    Case::nativeVolumeNotActivated,
};

TrustedModeError::TrustedModeError(Case c) : std::runtime_error(std::string(text(c))), case_(c) {}

std::string_view TrustedModeError::text(Case c) noexcept {
    switch (c) {
        case Case::unsupportedOS: return "unsupportedOS";
        case Case::fsKitUnavailable: return "fsKitUnavailable";
        case Case::protectedServiceUnavailable: return "protectedServiceUnavailable";
        case Case::protocolMismatch: return "protocolMismatch";
        case Case::capabilityUnavailable: return "capabilityUnavailable";
        case Case::compatibilityForbidden: return "compatibilityForbidden";
        case Case::invalidBinding: return "invalidBinding";
        case Case::staleLease: return "staleLease";
        case Case::integrityFailure: return "integrityFailure";
        case Case::nativeVolumeNotActivated: return "nativeVolumeNotActivated";
    }
    // Reached only for a value that is no enumerator; without a default label, compilers can warn
    // when a new case is left out above.
    return "integrityFailure";
}

}  // namespace orvel::sync_model
