/*
 * Derives the keychain coordinates of the ledger anchor from a build string, in steps that each
 * end the whole by throwing. The object is constructed last, so a capability never exists with
 * only some of its parts checked.
 */
#include "OrvelTrustedCoreService/TrustedGovernedLedgerAnchorCapability.hpp"

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

TrustedGovernedLedgerAnchorCapability TrustedGovernedLedgerAnchorCapability::resolve(std::string_view serviceBuild) {
    using trusted_ipc::TrustedCodeSigningRequirements;
    // Comes first because both the requirement and the account are derived from this text.
    trusted_ipc::TrustedXPCWireValidation::releaseBuild(serviceBuild, "serviceBuild");
    std::string requirement = TrustedCodeSigningRequirements::protectedService(serviceBuild);
    TrustedCodeSigningRequirements::validateCanonicalConjunctionOnly(requirement);
    // An empty requirement would restrict nothing, so it is reported as missing provisioning and
    // not stored.
    if (requirement.empty()) {
        throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::unprovisioned);
    }
    std::string account = TrustedCodeSigningRequirements::protectedServiceSigningIdentifier(serviceBuild);
    return TrustedGovernedLedgerAnchorCapability(std::string(governedServiceName), std::move(account),
                                                 std::move(requirement));
}

}  // namespace orvel::trusted_core_service
