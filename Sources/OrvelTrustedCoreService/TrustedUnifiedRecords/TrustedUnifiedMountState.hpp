#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// One mount of the recovered state's `mounts` table, keyed by `mountID`. A
// revoked mount stays in the table. The active and detached bindings never
// coexist, and a revoked mount has no active binding: the recovered-state
// validation's checks, not the decoder's.
struct TrustedUnifiedMountState {
    std::string mountID;
    std::string mountIncarnationID;
    std::optional<std::string> activePeerSessionBindingHash;
    std::optional<std::string> detachedPeerSessionBindingHash;
    std::optional<std::string> recoveryIdentityHash;
    std::string rebindCapability;
    bool readOnly = false;
    bool revoked = false;

    static constexpr auto unifiedFields() {
        using M = TrustedUnifiedMountState;
        return std::tuple{
            unifiedField("mountID", &M::mountID),
            unifiedField("mountIncarnationID", &M::mountIncarnationID),
            unifiedField("activePeerSessionBindingHash", &M::activePeerSessionBindingHash),
            unifiedField("detachedPeerSessionBindingHash", &M::detachedPeerSessionBindingHash),
            unifiedField("recoveryIdentityHash", &M::recoveryIdentityHash),
            unifiedField("rebindCapability", &M::rebindCapability),
            unifiedField("readOnly", &M::readOnly),
            unifiedField("revoked", &M::revoked),
        };
    }
    friend bool operator==(const TrustedUnifiedMountState&, const TrustedUnifiedMountState&) = default;
};

}  // namespace orvel::trusted_core_service
