/*
 * Writes and reads the five access texts as one flat JSON object. Both directions spell out the
 * same member names, so a name changed in one must change in the other.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedVolumeAccess::toJson() const {
    return nlohmann::json{{"sessionID", sessionID},
                          {"mountID", mountID},
                          {"leaseID", leaseID},
                          {"viewHash", viewHash},
                          {"generationID", generationID}};
}

TrustedVolumeAccess TrustedVolumeAccess::fromJson(const platform::json::JsonView& view) {
    // Filled in a local value, so a throw on a later member leaves the caller with nothing half
    // read.
    TrustedVolumeAccess access;
    access.sessionID = view.string("sessionID");
    access.mountID = view.string("mountID");
    access.leaseID = view.string("leaseID");
    access.viewHash = view.string("viewHash");
    access.generationID = view.string("generationID");
    return access;
}

}  // namespace orvel::trusted_ipc
