/*
 * Builds a coordinator refusal from a case, whose name becomes the message of the exception.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedProjectionCoordinatorError.hpp"

#include <string>

namespace orvel::trusted_core_service {

TrustedUnifiedProjectionCoordinatorError::TrustedUnifiedProjectionCoordinatorError(Case c)
    : std::runtime_error(std::string(caseName(c))), case_(c) {}

std::string_view TrustedUnifiedProjectionCoordinatorError::caseName(Case c) noexcept {
    switch (c) {
        case Case::checkoutMismatch: return "checkoutMismatch";
        case Case::missingAuthoritativeBase: return "missingAuthoritativeBase";
        case Case::missingAuthorityEvidence: return "missingAuthorityEvidence";
        case Case::inconsistentAuthorityEvidence: return "inconsistentAuthorityEvidence";
    }
    // Only a value outside the four enumerators, such as one cast from an integer, gets past the
    // switch.
    return "";
}

}  // namespace orvel::trusted_core_service
