#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The enrollment of one authority, the first event of its journal: the
// authority, account, checkout and namespace, the cartridge volume and the
// genesis view the published view starts from. Its digest is the one a
// migration receipt names. Contents are checked by the store, not here.
struct TrustedUnifiedEnrollment {
    std::int64_t version = 2;
    std::string authorityID;
    std::string accountID;
    std::string checkoutID;
    std::string namespaceID;
    std::string namespaceDigest;
    std::string capabilityEvidenceHash;
    std::string approvalID;
    std::string mountAdapterCodeIdentity;
    Uuid cartridgeVolumeUUID;
    // TrustedCartridgeDescriptor::bindingHash of the volume, namespace digest
    // and genesis view hash.
    std::string cartridgeBindingDigest;
    std::string genesisViewHash;
    std::string genesisGenerationID;
    std::string genesisRouteHash;
    // The highest inode of the genesis tree: the first inode allocated is the
    // one after it.
    std::uint64_t genesisMaximumInode = 0;
    std::string genesisInodeInventoryDigest;

    static constexpr auto unifiedFields() {
        using E = TrustedUnifiedEnrollment;
        return std::tuple{
            unifiedField("version", &E::version),
            unifiedField("authorityID", &E::authorityID),
            unifiedField("accountID", &E::accountID),
            unifiedField("checkoutID", &E::checkoutID),
            unifiedField("namespaceID", &E::namespaceID),
            unifiedField("namespaceDigest", &E::namespaceDigest),
            unifiedField("capabilityEvidenceHash", &E::capabilityEvidenceHash),
            unifiedField("approvalID", &E::approvalID),
            unifiedField("mountAdapterCodeIdentity", &E::mountAdapterCodeIdentity),
            unifiedField("cartridgeVolumeUUID", &E::cartridgeVolumeUUID),
            unifiedField("cartridgeBindingDigest", &E::cartridgeBindingDigest),
            unifiedField("genesisViewHash", &E::genesisViewHash),
            unifiedField("genesisGenerationID", &E::genesisGenerationID),
            unifiedField("genesisRouteHash", &E::genesisRouteHash),
            unifiedField("genesisMaximumInode", &E::genesisMaximumInode),
            unifiedField("genesisInodeInventoryDigest", &E::genesisInodeInventoryDigest),
        };
    }
    friend bool operator==(const TrustedUnifiedEnrollment&, const TrustedUnifiedEnrollment&) = default;
};

}  // namespace orvel::trusted_core_service
