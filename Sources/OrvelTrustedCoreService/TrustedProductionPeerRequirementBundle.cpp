#include "OrvelTrustedCoreService/TrustedProductionPeerRequirementBundle.hpp"

#include <set>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

[[noreturn]] void unavailable() {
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
    if (profiles.empty()) unavailable();
    std::set<trusted_ipc::TrustedXPCRole> roles;
    std::set<std::string> serviceNames;
    for (const auto& profile : profiles) {
        if (profile.expectedBuild != serviceBuild) unavailable();
        if (profile.machServiceName.empty()) unavailable();
        if (profile.requirement.empty()) unavailable();
        if (!roles.insert(profile.role).second) unavailable();
        if (!serviceNames.insert(profile.machServiceName).second) unavailable();
        TrustedCodeSigningRequirements::validateCanonicalConjunctionOnly(profile.requirement);
    }
    return TrustedProductionPeerRequirementBundle(std::string(serviceBuild), std::move(daemonBuildIdentity),
                                                  std::move(profiles));
}

}  // namespace orvel::trusted_core_service
