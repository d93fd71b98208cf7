/*
 * Builds, prints and compares the migration's error values. The factories funnel into one private
 * constructor, filling the payload slots a case does not use with zero or an empty text. That
 * constructor renders the diagnostic once for what(), and rendered() builds it again from the
 * stored members through the same helper. Equality works on the members, not on the rendered text.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationError.hpp"

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTextEquivalence.hpp"

namespace orvel::trusted_core_service {

namespace {

using MigrationErrorCase = TrustedCompatibilityMigrationError::Case;

// Only the payload belonging to the case is printed. Versions 1 and 2 give
// "legacyTransactionRequiresOperatorRollback(snapshotSchemaVersion: 1, inventorySchemaVersion:
// 2)".
std::string renderMigrationError(MigrationErrorCase c, const std::string& reason, std::int64_t snapshotVersion,
                                 std::int64_t inventoryVersion, std::int32_t errorNumber) {
    std::string text = caseName(c);
    switch (c) {
        case MigrationErrorCase::invalidSource:
        case MigrationErrorCase::limitExceeded:
            return text + "(\"" + reason + "\")";
        case MigrationErrorCase::legacyTransactionRequiresOperatorRollback:
            return text + "(snapshotSchemaVersion: " + std::to_string(snapshotVersion) +
                   ", inventorySchemaVersion: " + std::to_string(inventoryVersion) + ")";
        case MigrationErrorCase::ioFailure:
            return text + "(" + std::to_string(errorNumber) + ")";
        // A new case with a payload needs its own branch above, or its text would be the bare
        // name.
        default:
            return text;
    }
}

}  // namespace

// Returns string literals, so the pointer stays valid for the whole run and nothing is allocated.
const char* caseName(TrustedCompatibilityMigrationError::Case c) noexcept {
    switch (c) {
        case MigrationErrorCase::invalidSource: return "invalidSource";
        case MigrationErrorCase::legacyTransactionRequiresOperatorRollback:
            return "legacyTransactionRequiresOperatorRollback";
        case MigrationErrorCase::limitExceeded: return "limitExceeded";
        case MigrationErrorCase::ioFailure: return "ioFailure";
        case MigrationErrorCase::sourceChanged: return "sourceChanged";
        case MigrationErrorCase::sourceNotFrozen: return "sourceNotFrozen";
        case MigrationErrorCase::invalidAuthority: return "invalidAuthority";
        case MigrationErrorCase::authorizationExpired: return "authorizationExpired";
        case MigrationErrorCase::relationshipMismatch: return "relationshipMismatch";
        case MigrationErrorCase::stagingCorrupt: return "stagingCorrupt";
        case MigrationErrorCase::targetMismatch: return "targetMismatch";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "unknown";
}

// The base class is initialised before the members, so the text is rendered from reason before
// reason is moved into reason_.
TrustedCompatibilityMigrationError::TrustedCompatibilityMigrationError(Case c, std::string reason,
                                                                       std::int64_t snapshotVersion,
                                                                       std::int64_t inventoryVersion,
                                                                       std::int32_t errorNumber)
    : std::runtime_error(renderMigrationError(c, reason, snapshotVersion, inventoryVersion, errorNumber)),
      case_(c),
      reason_(std::move(reason)),
      snapshotSchemaVersion_(snapshotVersion),
      inventorySchemaVersion_(inventoryVersion),
      errorNumber_(errorNumber) {}

TrustedCompatibilityMigrationError TrustedCompatibilityMigrationError::invalidSource(std::string reason) {
    // This braced return needs the private constructor to stay non-explicit.
    return {Case::invalidSource, std::move(reason), 0, 0, 0};
}

TrustedCompatibilityMigrationError TrustedCompatibilityMigrationError::legacyTransactionRequiresOperatorRollback(
    std::int64_t snapshotSchemaVersion, std::int64_t inventorySchemaVersion) {
    return {Case::legacyTransactionRequiresOperatorRollback, {}, snapshotSchemaVersion, inventorySchemaVersion, 0};
}

TrustedCompatibilityMigrationError TrustedCompatibilityMigrationError::limitExceeded(std::string reason) {
    return {Case::limitExceeded, std::move(reason), 0, 0, 0};
}

TrustedCompatibilityMigrationError TrustedCompatibilityMigrationError::ioFailure(std::int32_t errorNumber) {
    return {Case::ioFailure, {}, 0, 0, errorNumber};
}

TrustedCompatibilityMigrationError TrustedCompatibilityMigrationError::of(Case c) {
    switch (c) {
        case Case::invalidSource:
        case Case::legacyTransactionRequiresOperatorRollback:
        case Case::limitExceeded:
        case Case::ioFailure:
            // Refused here so that no error of these cases exists with an empty reason or zero
            // numbers that nobody supplied.
            throw std::invalid_argument(std::string("migration error case needs its payload: ") + caseName(c));
        default:
            return {c, {}, 0, 0, 0};
    }
}

std::string TrustedCompatibilityMigrationError::rendered() const {
    return renderMigrationError(case_, reason_, snapshotSchemaVersion_, inventorySchemaVersion_, errorNumber_);
}

// Comparing every slot suits all cases, since unused ones hold the same zero or empty value:
// ioFailure(2) and ioFailure(13) differ in errorNumber_ alone. Reasons match by text equivalence,
// so equal errors may still have what() texts that differ in bytes.
bool operator==(const TrustedCompatibilityMigrationError& a, const TrustedCompatibilityMigrationError& b) {
    return a.case_ == b.case_ && TrustedCompatibilityTextEquivalence::equal(a.reason_, b.reason_) &&
           a.snapshotSchemaVersion_ == b.snapshotSchemaVersion_ &&
           a.inventorySchemaVersion_ == b.inventorySchemaVersion_ && a.errorNumber_ == b.errorNumber_;
}

}  // namespace orvel::trusted_core_service
