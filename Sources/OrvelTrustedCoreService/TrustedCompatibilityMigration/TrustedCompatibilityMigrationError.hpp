#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvel::trusted_core_service {

// A failure of a compatibility migration. The first four cases carry a
// payload (a reason text, the two schema versions of a legacy transaction or
// a system error number); the others carry none. The error has no text of its
// own beyond `rendered()`, a diagnostic such as "invalidSource(\"timestamp
// fidelity coverage\")" or "ioFailure(2)".
class TrustedCompatibilityMigrationError : public std::runtime_error {
public:
    enum class Case {
        invalidSource,
        legacyTransactionRequiresOperatorRollback,
        limitExceeded,
        ioFailure,
        sourceChanged,
        sourceNotFrozen,
        invalidAuthority,
        authorizationExpired,
        relationshipMismatch,
        stagingCorrupt,
        targetMismatch,
    };

    static TrustedCompatibilityMigrationError invalidSource(std::string reason);
    static TrustedCompatibilityMigrationError legacyTransactionRequiresOperatorRollback(
        std::int64_t snapshotSchemaVersion, std::int64_t inventorySchemaVersion);
    static TrustedCompatibilityMigrationError limitExceeded(std::string reason);
    static TrustedCompatibilityMigrationError ioFailure(std::int32_t errorNumber);
    // A case without payload; throws std::invalid_argument for the four that have one.
    static TrustedCompatibilityMigrationError of(Case c);

    Case errorCase() const noexcept { return case_; }
    // The reason of invalidSource and limitExceeded, empty otherwise.
    const std::string& reason() const noexcept { return reason_; }
    std::int64_t snapshotSchemaVersion() const noexcept { return snapshotSchemaVersion_; }
    std::int64_t inventorySchemaVersion() const noexcept { return inventorySchemaVersion_; }
    std::int32_t errorNumber() const noexcept { return errorNumber_; }
    std::string rendered() const;

    // Same case and equal payloads; reasons compare as texts.
    friend bool operator==(const TrustedCompatibilityMigrationError& a, const TrustedCompatibilityMigrationError& b);

private:
    TrustedCompatibilityMigrationError(Case c, std::string reason, std::int64_t snapshotVersion,
                                       std::int64_t inventoryVersion, std::int32_t errorNumber);

    Case case_;
    std::string reason_;
    std::int64_t snapshotSchemaVersion_ = 0;
    std::int64_t inventorySchemaVersion_ = 0;
    std::int32_t errorNumber_ = 0;
};

const char* caseName(TrustedCompatibilityMigrationError::Case c) noexcept;

}  // namespace orvel::trusted_core_service
