#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

// What a successful cartridge preparation grants: a provisional mount bound
// to the requesting session, with an expiry and commit/abort capabilities.
struct TrustedXPCProvisionalMountAccess {
    std::string provisionalID;
    std::string mountID;
    std::string mountIncarnationID;
    std::string commitCapability;
    std::string abortCapability;
    std::int64_t expiresAtMilliseconds = 0;
    std::string activePeerSessionBindingHash;

    // Shapes ("provisional.<field>"), then a positive expiry and the exact
    // binding hash, else the data-plane failure `unauthenticated`.
    void validate(std::string_view peerSessionBindingHash) const;
    friend bool operator==(const TrustedXPCProvisionalMountAccess&, const TrustedXPCProvisionalMountAccess&) = default;
};

}  // namespace orvel::trusted_ipc
