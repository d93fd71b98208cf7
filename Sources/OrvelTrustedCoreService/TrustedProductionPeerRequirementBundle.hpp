#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"

namespace orvel::trusted_core_service {

// The validated production peer requirement profiles of one build, in the
// order mount adapter, host control, sync agent, with the daemon's own
// protected-service signing identifier for that build. Immutable once
// validated.
class TrustedProductionPeerRequirementBundle final {
public:
    // The kind of the governed row that holds the bundle.
    static constexpr std::string_view governedTypeName = "TrustedProductionPeerRequirementBundle";

    using ProfileSource =
        std::function<std::vector<trusted_ipc::TrustedCodeRequirementProfile>(std::string_view peerBuild)>;

    // Checks the build (TrustedXPCError::invalidRequest("serviceBuild") unless
    // it is a release build), computes the daemon's identity and builds the
    // production profiles for the build (failures passed on), then requires
    // at least one profile and, for each in order: its build equal to
    // `serviceBuild`, a service name and a requirement, a role and a service
    // name not seen before (all TrustedXPCError::unavailable), and a plain
    // conjunction as requirement (the check's own error).
    static TrustedProductionPeerRequirementBundle validated(std::string_view serviceBuild);
    // The same checks over profiles from `source` instead of the production
    // ones (tests feed it malformed lists).
    static TrustedProductionPeerRequirementBundle validated(std::string_view serviceBuild,
                                                            const ProfileSource& source);

    const std::string& serviceBuild() const noexcept { return serviceBuild_; }
    const std::string& daemonBuildIdentity() const noexcept { return daemonBuildIdentity_; }
    const std::vector<trusted_ipc::TrustedCodeRequirementProfile>& profiles() const noexcept { return profiles_; }

    friend bool operator==(const TrustedProductionPeerRequirementBundle&,
                           const TrustedProductionPeerRequirementBundle&) = default;

private:
    TrustedProductionPeerRequirementBundle(std::string serviceBuild, std::string daemonBuildIdentity,
                                           std::vector<trusted_ipc::TrustedCodeRequirementProfile> profiles)
        : serviceBuild_(std::move(serviceBuild)),
          daemonBuildIdentity_(std::move(daemonBuildIdentity)),
          profiles_(std::move(profiles)) {}

    std::string serviceBuild_;
    std::string daemonBuildIdentity_;
    std::vector<trusted_ipc::TrustedCodeRequirementProfile> profiles_;
};

}  // namespace orvel::trusted_core_service
