#pragma once

#include <map>
#include <optional>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedMigrationReceipt.hpp"

namespace orvel::trusted_core_service {

// Migration public keys by key name, each meant to be a raw 32-byte Ed25519 key.
using TrustedUnifiedMigrationKeyring = std::map<std::string, Bytes>;

// What the store found at the two first-generation roots when it opened: whether
// either holds authority state, and the inventory digests it computed (an
// absent digest was not computed and stands for the zero hash).
struct TrustedUnifiedLegacyInventory {
    bool holdsAuthorityState = false;
    std::optional<std::string> lifecycleDigest;
    std::optional<std::string> viewDigest;
};

// 64 "0" characters: the digest of a legacy store whose digest is not computed.
inline constexpr std::string_view trustedUnifiedZeroDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The store's legacy boundary, over what it has already read: without legacy
// authority state it passes and the receipt is not looked at; otherwise the
// receipt must be present, of version 1, quiesced, name both digests, the
// enrollment's authority and digest, a key of the keyring that is a raw
// Ed25519 public key, and carry that key's signature over its signing
// payload. Any failure throws `legacyLiveAuthorityRequiresMigration`.
void requireTrustedUnifiedMigrationReceipt(const TrustedUnifiedLegacyInventory& legacy,
                                           const std::optional<TrustedUnifiedMigrationReceipt>& receipt,
                                           const TrustedUnifiedMigrationKeyring& keyring,
                                           const TrustedUnifiedEnrollment& enrollment);

}  // namespace orvel::trusted_core_service
