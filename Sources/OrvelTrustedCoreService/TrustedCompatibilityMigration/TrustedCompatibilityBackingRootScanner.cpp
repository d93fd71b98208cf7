/*
 * Keeps the settings and closer of a scan, and on destruction closes the retained parent
 * descriptor, when one is set, through closeEachOnce, which skips a negative number.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityBackingRootScanner.hpp"

namespace orvel::trusted_core_service {

TrustedCompatibilityBackingRootScanner::TrustedCompatibilityBackingRootScanner(
    Settings settings, TrustedCompatibilityDescriptorClose close)
    : settings_(std::move(settings)), close_(std::move(close)) {}

TrustedCompatibilityBackingRootScanner::~TrustedCompatibilityBackingRootScanner() {
    if (settings_.retainedParentFD) {
        TrustedCompatibilityDescriptorRelease::closeEachOnce({*settings_.retainedParentFD}, close_);
    }
}

}  // namespace orvel::trusted_core_service
