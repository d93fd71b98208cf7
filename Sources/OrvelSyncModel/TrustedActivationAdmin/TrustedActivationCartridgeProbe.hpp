#pragma once

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCartridgeIdentity.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionProbeConfiguration.hpp"

namespace orvel::sync_model {

struct TrustedActivationAdminPlan;

// Proves from disk that the cartridge image is still the one the plan
// admitted.
struct TrustedActivationCartridgeProbe {
    TrustedActivationCartridgeProbe() = delete;

    // Opens the cartridge descriptor-relative from the anchor, checks it is an
    // ACL-free single-link 0600 regular file of the admitted size owned by the
    // required owner, reads and decodes its 4096-byte header, checks the file
    // again on the same descriptor (same device and inode), and compares
    // volume UUID, namespace, binding, header digest and backing identity
    // digest with the plan. Throws TrustedActivationAdminError.
    static TrustedActivationCartridgeIdentity rederiveExact(
        const TrustedActivationAdminPlan& plan, const TrustedActivationProductionProbeConfiguration& configuration);
};

}  // namespace orvel::sync_model
