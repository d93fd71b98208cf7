/*
 * Builds the registrar's errors through one factory per case and turns each into a message. The
 * factories place their text in two general slots, whose meaning depends on the case, and a single
 * function formats them both for what() and for description().
 */
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"

#include <utility>

#include "OrvelSyncModel/Brand.hpp"

namespace orvel::sync_model {

// The base class is initialised before the members, so describe reads both strings before they are
// moved from.
DomainRegistrationError::DomainRegistrationError(Case c, std::string first, std::string second)
    : std::runtime_error(describe(c, first, second)), case_(c), first_(std::move(first)), second_(std::move(second)) {}

DomainRegistrationError DomainRegistrationError::queryFailed(std::string detail) {
    return {Case::queryFailed, std::move(detail), {}};
}

// The only factory that fills both slots: the identifier goes first, the reason second.
DomainRegistrationError DomainRegistrationError::addFailed(std::string identifier, std::string reason) {
    return {Case::addFailed, std::move(identifier), std::move(reason)};
}

DomainRegistrationError DomainRegistrationError::removeFailed(std::string detail) {
    return {Case::removeFailed, std::move(detail), {}};
}

DomainRegistrationError DomainRegistrationError::invalidTransitionReservation() {
    return {Case::invalidTransitionReservation, {}, {}};
}

std::string DomainRegistrationError::description() const { return describe(case_, first_, second_); }

// Unused slots are empty and must not be read as details; only addFailed uses the second.
std::string DomainRegistrationError::describe(Case c, const std::string& first, const std::string& second) {
    switch (c) {
        case Case::queryFailed:
            return "Could not read the registered File Provider domains: " + first +
                   ". Drive registration aborted (not faked) \u2014 docs/32 M3.";
        case Case::addFailed:
            return "Failed to register the " + Brand::productName() + " drive domain '" + first + "': " + second +
                   ". The drive is NOT ready (docs/32 M3 \u2014 never a faked 'drive ready').";
        case Case::removeFailed:
            return "Failed to remove the " + Brand::productName() + " drive domain on uninstall: " + first +
                   " (docs/32 M3).";
        case Case::invalidTransitionReservation:
            return "The File Provider transition reservation is no longer valid. Drive mutation aborted.";
    }
    // Reached only by a value outside the four cases above.
    return {};
}

}  // namespace orvel::sync_model
