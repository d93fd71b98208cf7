#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRegistryActivation.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRegistryPendingSwitch.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRegistryResource.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityDescriptor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityRegistryReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The one value the root multi-authority registry keeps in its activation
// state store. The registry replaces its fields inside one locked update;
// nothing here checks the invariants, which the registry's state validation
// does. Each map is written as a JSON object whose member names are the map
// keys, in the canonical writer's order (so a coordinate key that begins
// with the count 9 comes before one that begins with 10); the std::map order
// plays no part in the bytes. Keys on disk: `active`, `authorities`,
// `digests`, `headHash`, `lastEpoch`, `operations`, `pendingSwitches`,
// `resources`, `revision`; every key is required. Deliberately without
// equality: compare canonical bytes.
struct TrustedAuthorityRegistryState {
    // Hashed into the genesis head.
    static constexpr std::string_view genesisText = "authority-registry-genesis";
    // Entries `operations` may hold over the root's life; the log never shrinks.
    static constexpr std::size_t operationCapacity = 2048;
    // Entries `resources` may hold at once.
    static constexpr std::size_t resourceCapacity = 16384;

    std::int64_t revision = 0;  // recorded operations: 0 at genesis, plus 1 per receipt
    std::string headHash;       // hash of the last receipt, or the genesis head
    std::map<std::string, TrustedUnifiedAuthorityDescriptor> authorities;  // by authorityID
    std::map<std::string, TrustedRegistryActivation> active;               // by coordinate key
    std::map<std::string, std::int64_t> lastEpoch;                         // by coordinate key
    std::map<std::string, TrustedRegistryPendingSwitch> pendingSwitches;   // by coordinate key
    std::map<std::string, TrustedRegistryResource> resources;              // by resource key
    std::map<std::string, TrustedUnifiedAuthorityRegistryReceipt> operations;  // by operation ID
    std::map<std::string, std::string> digests;                                // by operation ID

    static auto unifiedFields() {
        using S = TrustedAuthorityRegistryState;
        return std::tuple{
            unifiedField("revision", &S::revision),
            unifiedField("headHash", &S::headHash),
            unifiedField("authorities", &S::authorities),
            unifiedField("active", &S::active),
            unifiedField("lastEpoch", &S::lastEpoch),
            unifiedField("pendingSwitches", &S::pendingSwitches),
            unifiedField("resources", &S::resources),
            unifiedField("operations", &S::operations),
            unifiedField("digests", &S::digests),
        };
    }

    // The lowercase hexadecimal SHA-256 of the 26 bytes of `genesisText`.
    static const std::string& genesisHeadHash();

    // Revision 0, the genesis head and every map empty: what a fresh root
    // is bootstrapped with.
    static TrustedAuthorityRegistryState genesis();
};

}  // namespace orvel::trusted_core_service
