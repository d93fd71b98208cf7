#pragma once

#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationRelationshipBasis.hpp"

namespace orvel::trusted_core_service {

// What an importer holds once the target side of an import is prepared.
class TrustedCompatibilityPreparedImport {
public:
    TrustedCompatibilityPreparedImport(trusted_core::TrustedGenesisImportClaim genesisClaim,
                                       trusted_core::TrustedPreparedProjectionCandidate preparedProjection,
                                       TrustedCompatibilityMigrationRelationshipBasis relationshipBasis)
        : genesisClaim_(std::move(genesisClaim)),
          preparedProjection_(std::move(preparedProjection)),
          relationshipBasis_(std::move(relationshipBasis)) {}

    const trusted_core::TrustedGenesisImportClaim& genesisClaim() const noexcept { return genesisClaim_; }
    const trusted_core::TrustedPreparedProjectionCandidate& preparedProjection() const noexcept {
        return preparedProjection_;
    }
    const TrustedCompatibilityMigrationRelationshipBasis& relationshipBasis() const noexcept {
        return relationshipBasis_;
    }

    // The claim (its ten fields, texts as texts), then the candidate, then the
    // basis; the first difference decides.
    friend bool operator==(const TrustedCompatibilityPreparedImport& a, const TrustedCompatibilityPreparedImport& b);

private:
    trusted_core::TrustedGenesisImportClaim genesisClaim_;
    trusted_core::TrustedPreparedProjectionCandidate preparedProjection_;
    TrustedCompatibilityMigrationRelationshipBasis relationshipBasis_;
};

}  // namespace orvel::trusted_core_service
