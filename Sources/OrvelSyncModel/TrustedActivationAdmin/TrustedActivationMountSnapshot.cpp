#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountSnapshot.hpp"

#include <sys/sysmacros.h>

namespace orvel::sync_model {

bool TrustedActivationMountSnapshot::identifiesDevice(std::uint64_t deviceNumber) const noexcept {
    if (fsid0 < 0 || fsid1 < 0) return false;
    return static_cast<std::uint64_t>(major(deviceNumber)) == static_cast<std::uint64_t>(fsid0) &&
           static_cast<std::uint64_t>(minor(deviceNumber)) == static_cast<std::uint64_t>(fsid1);
}

}  // namespace orvel::sync_model
