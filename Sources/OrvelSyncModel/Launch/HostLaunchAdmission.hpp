#pragma once

#include <optional>
#include <string_view>

namespace orvel::sync_model {

// Which runtime the application may start, decided from the signed release
// channel of the build (HostLaunchAdmissionPlanner).
enum class HostLaunchAdmission {
    // The live runtime over the worker daemon, with the drive domain.
    compatibilityRuntime,
    // Trusted preview while a compatibility domain may still be registered.
    trustedCompatibilityRemovalRequired,
    // Trusted preview with no compatibility domain left.
    trustedActivationRequired,
    // No or an unrecognised channel: nothing starts.
    invalidSignedChannel,
};

// The live runtime may start (host lease, worker client, launch agents, drive domain).
bool permitsCompatibilityRuntime(HostLaunchAdmission admission) noexcept;
// The drive domain may be registered; always equal to permitsCompatibilityRuntime.
bool shouldRegisterCompatibilityDomain(HostLaunchAdmission admission) noexcept;
// The privileged services may be offered for registration (the two trusted cases).
bool permitsTrustedServiceManagement(HostLaunchAdmission admission) noexcept;
// The fixed notice for the operator; nullopt for compatibilityRuntime.
std::optional<std::string_view> operatorNotice(HostLaunchAdmission admission) noexcept;

}  // namespace orvel::sync_model
