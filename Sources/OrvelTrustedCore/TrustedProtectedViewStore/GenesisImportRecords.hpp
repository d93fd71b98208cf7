#pragma once

#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The genesis import's three record files in the store root (claim,
// binding, acknowledgement), read and proven, and the checks and writes
// of the import's steps.
// Its members are defined in GenesisImportState.cpp (the records and their
// checks) and GenesisImport.cpp (a record's publication and the imported
// generation's input check).
class TrustedProtectedViewStore::GenesisImportRecords {
public:
    explicit GenesisImportRecords(const TrustedProtectedViewStore& store) : store_(store) {}

    // The stored records, each proven against the store, its limits and its
    // digest; a missing file fails with the record reader's error.
    TrustedGenesisImportClaim readGenesisClaim() const;
    TrustedGenesisImportBinding readGenesisBinding(GenesisTargetCheck check = GenesisTargetCheck::withTargetView) const;
    TrustedGenesisImportAcknowledgement readGenesisAcknowledgement(
        GenesisTargetCheck check = GenesisTargetCheck::withTargetView) const;
    // invalidInput "genesis claim digest" for a malformed digest, conflict
    // "genesis claim mismatch" when it is not the stored claim's.
    void requireGenesisClaim(const std::string& digest) const;
    // A claim needs a store without content, views, transactions or leases.
    void verifyPristineGenesisTargetLocked() const;
    TrustedGenesisImportedAuthorization makeGenesisImportedAuthorization(
        const TrustedGenesisImportClaim& claim, const TrustedGenesisImportBinding& binding) const;
    void validateImportedGenerationInput(const TrustedImportedGenerationInput& input) const;
    // Publishes one genesis record in the root under `name`, then passes
    // `durable`; an existing different file is an identity collision.
    void publishGenesisRecord(const std::string& name, const std::string& bytes,
                              TrustedViewStoreFailpoint durable) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
