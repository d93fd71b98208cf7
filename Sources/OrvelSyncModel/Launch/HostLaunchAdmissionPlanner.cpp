/*
 * Compares the signed channel text with two known constants and treats everything else as invalid,
 * so a new channel starts nothing until it gets its own branch here.
 */
#include "OrvelSyncModel/Launch/HostLaunchAdmissionPlanner.hpp"

namespace orvel::sync_model {

HostLaunchAdmission HostLaunchAdmissionPlanner::beforeDomainInspection(
    std::optional<std::string_view> signedChannel) noexcept {
    // Presence is assumed until inspected, so "trusted-preview" gives
    // trustedCompatibilityRemovalRequired here and can move to trustedActivationRequired only
    // through decide.
    return decide(signedChannel, true);
}

HostLaunchAdmission HostLaunchAdmissionPlanner::decide(std::optional<std::string_view> signedChannel,
                                                       bool compatibilityDomainPresent) noexcept {
    if (!signedChannel) return HostLaunchAdmission::invalidSignedChannel;
    if (*signedChannel == compatibilityChannel) return HostLaunchAdmission::compatibilityRuntime;
    if (*signedChannel == trustedPreviewChannel)
        return compatibilityDomainPresent ? HostLaunchAdmission::trustedCompatibilityRemovalRequired
                                          : HostLaunchAdmission::trustedActivationRequired;
    return HostLaunchAdmission::invalidSignedChannel;
}

}  // namespace orvel::sync_model
