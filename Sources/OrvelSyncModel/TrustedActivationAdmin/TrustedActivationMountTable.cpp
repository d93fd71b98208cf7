#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTable.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

std::optional<TrustedActivationMountSnapshot> TrustedActivationMountTable::exactMount(
    const std::vector<TrustedActivationMountSnapshot>& snapshots, const std::string& mountPoint,
    const TrustedActivationDeviceProbe& device) {
    const TrustedActivationMountSnapshot* found = nullptr;
    for (const TrustedActivationMountSnapshot& snapshot : snapshots) {
        if (snapshot.mountPoint != mountPoint) continue;
        if (found != nullptr)
            throw TrustedActivationAdminError::poisoned("multiple filesystems claim the trusted mount point");
        found = &snapshot;
    }
    if (found == nullptr) return std::nullopt;
    if (found->source != device.bsdWholeDisk || found->fileSystemType != trustedFileSystemType ||
        (found->flags & requiredFlagsMask) != requiredFlags)
        throw TrustedActivationAdminError::poisoned("trusted mount table identity is mismatched");
    return *found;
}

}  // namespace orvel::sync_model
