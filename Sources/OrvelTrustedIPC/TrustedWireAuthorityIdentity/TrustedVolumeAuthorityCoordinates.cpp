/*
 * Turns a plain volume access into typed coordinates and back. `validating` tests the fields one
 * after another and stops at the first failure, then hands the results to the private constructor,
 * which tests nothing itself. `wireAccess` reads the same stored text out again, so a round trip
 * changes no field.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedVolumeAuthorityCoordinates.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

// Relies on its caller for the checks: the mount and lease arrive as types that have been
// validated, but session, view hash and generation are bare strings, so a new caller must test
// those three first.
TrustedVolumeAuthorityCoordinates::TrustedVolumeAuthorityCoordinates(std::string sessionID, TrustedWireMountID mountID,
                                                                     TrustedWireLeaseID leaseID, std::string viewHash,
                                                                     std::string generationID)
    : sessionID_(std::move(sessionID)),
      mountID_(std::move(mountID)),
      leaseID_(std::move(leaseID)),
      viewHash_(std::move(viewHash)),
      generationID_(std::move(generationID)) {}

TrustedVolumeAuthorityCoordinates TrustedVolumeAuthorityCoordinates::validating(const TrustedVolumeAccess& access) {
    // Throws TrustedXPCError, unlike the checks below, so callers need to handle both error types.
    validateIdentifier(access.sessionID, "access.sessionID");
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(access.viewHash)) {
        throw TrustedWireIdentityError::malformedIdentity("access.viewHash");
    }
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(access.generationID)) {
        throw TrustedWireIdentityError::malformedIdentity("access.generationID");
    }
    // Named locals fix the order, mount before lease. As arguments of the constructor call they
    // could be evaluated in either order, and the error for an access with both malformed would
    // vary.
    auto mountID = TrustedWireMountID::validating(access.mountID);
    auto leaseID = TrustedWireLeaseID::validating(access.leaseID);
    return TrustedVolumeAuthorityCoordinates(access.sessionID, std::move(mountID), std::move(leaseID),
                                             access.viewHash, access.generationID);
}

TrustedVolumeAccess TrustedVolumeAuthorityCoordinates::wireAccess() const {
    // Filled by position, so this list must follow the member order of TrustedVolumeAccess; all
    // five are strings and a swap would still compile.
    return TrustedVolumeAccess{sessionID_, mountID_.rawValue(), leaseID_.rawValue(), viewHash_, generationID_};
}

}  // namespace orvel::trusted_ipc
