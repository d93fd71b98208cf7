#pragma once

#include <filesystem>
#include <functional>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The genesis staging area as the store reads it. The area belongs to the
// importer and is only ever read: through descriptors opened below the
// revalidated staging root, never by path, each proven unchanged after the
// read. Callers hold the exclusive store lock, which also guards the
// retained staging authority.
// Its members are defined in GenesisStaging.cpp (the staged authorization)
// and GenesisProjection.cpp (the staged relationship).
class TrustedProtectedViewStore::GenesisStagingArea {
public:
    explicit GenesisStagingArea(const TrustedProtectedViewStore& store) : store_(store) {}

    // The imported authorization staged for the claim's transaction, as
    // staged; nothing of it is compared with the store's records here.
    TrustedGenesisImportedAuthorization readExpectedGenesisImportedAuthorization(
        const TrustedGenesisImportClaim& claim) const;
    // The same; `afterRead` runs once the staged copy is decoded, before the
    // area is proven unchanged (tests change the area there).
    TrustedGenesisImportedAuthorization readExpectedGenesisImportedAuthorization(
        const TrustedGenesisImportClaim& claim, const std::function<void()>& afterRead) const;
    // The staging authority of this store object: built on first use (the
    // production chain for the production staging path, else a test chain
    // owned by the effective user), cached only once built, and revalidated
    // on every later use. It lives as long as the store object.
    const TrustedGenesisStagingDescriptorAuthority& retainedTrustedGenesisStagingAuthorityLocked(
        const std::filesystem::path& stagingRoot) const;
    // The bytes of "source-target-relationship.json" in the claim's staging
    // transaction directory, read through descriptors below the revalidated
    // staging root: the directory proven a private one of the staging owner
    // before and unchanged after the bounded read of the file.
    Bytes readExpectedGenesisRelationshipData(const TrustedGenesisImportClaim& claim) const;
    // The same; `afterRead` runs once the file is read, before the directory
    // is proven unchanged (tests change the area there).
    Bytes readExpectedGenesisRelationshipData(const TrustedGenesisImportClaim& claim,
                                              const std::function<void()>& afterRead) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
