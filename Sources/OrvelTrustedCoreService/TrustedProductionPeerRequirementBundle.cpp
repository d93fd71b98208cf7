/*
 * Builds the bundle in one pass: the build string is checked first, then used to derive the
 * daemon's identity and to ask a source for profiles. The private constructor is reached only
 * after every profile has passed, and each failure is an exception, so a caller never holds a
 * partly checked bundle. The one-argument overload merely supplies the production source, which
 * keeps both entry points on the same checks.
 */
#include "OrvelTrustedCoreService/TrustedProductionPeerRequirementBundle.hpp"

#include <set>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

[[noreturn]] void refuseBundle() {
    throw trusted_ipc::TrustedXPCError(trusted_ipc::TrustedXPCError::Case::unavailable);
}

}  // namespace

TrustedProductionPeerRequirementBundle TrustedProductionPeerRequirementBundle::validated(
    std::string_view serviceBuild) {
    return validated(serviceBuild, [](std::string_view peerBuild) {
        return trusted_ipc::TrustedCodeSigningRequirements::productionProfiles(peerBuild);
    });
}

TrustedProductionPeerRequirementBundle TrustedProductionPeerRequirementBundle::validated(
    std::string_view serviceBuild, const ProfileSource& source) {
    using trusted_ipc::TrustedCodeSigningRequirements;
    trusted_ipc::TrustedXPCWireValidation::releaseBuild(serviceBuild, "serviceBuild");
    std::string daemonBuildIdentity = TrustedCodeSigningRequirements::protectedServiceSigningIdentifier(serviceBuild);
    auto profiles = source(serviceBuild);
    if (profiles.empty()) refuseBundle();
    // insert reports false in `second` for a value already present, so two profiles sharing a role
    // are refused even when their service names differ, and the reverse.
    std::set<trusted_ipc::TrustedXPCRole> roles;
    std::set<std::string> serviceNames;
    for (const auto& profile : profiles) {
        if (profile.expectedBuild != serviceBuild) refuseBundle();
        if (profile.machServiceName.empty()) refuseBundle();
        if (profile.requirement.empty()) refuseBundle();
        if (!roles.insert(profile.role).second) refuseBundle();
        if (!serviceNames.insert(profile.machServiceName).second) refuseBundle();
        TrustedCodeSigningRequirements::validateCanonicalConjunctionOnly(profile.requirement);
    }
    // The view is copied into an owned string, since the bundle may outlive the caller's buffer.
    return TrustedProductionPeerRequirementBundle(std::string(serviceBuild), std::move(daemonBuildIdentity),
                                                  std::move(profiles));
}

}  // namespace orvel::trusted_core_service
