/*
 * Builds the error so that what() gives the case name, while the payload stays apart in text().
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"

namespace orvel::trusted_core {

TrustedProtectedStoreError::TrustedProtectedStoreError(Case c, std::string text)
    : std::runtime_error(caseName(c)), case_(c), text_(std::move(text)) {}

const char* TrustedProtectedStoreError::caseName(Case c) noexcept {
    switch (c) {
        case Case::injectedFailure: return "injectedFailure";
        case Case::corruptState: return "corruptState";
        case Case::invalidLayout: return "invalidLayout";
        case Case::locked: return "locked";
        case Case::unsupportedSchema: return "unsupportedSchema";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // when a new case is left out.
    return "corruptState";
}

}  // namespace orvel::trusted_core
