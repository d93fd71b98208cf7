/*
 * Derives lease identifiers for first leases and successors, and admits ones received as text.
 * Derivation is deterministic: the same inputs give the same lease again, so a new identifier
 * needs at least one changed input.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireLeaseID.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

namespace {
// Shared by both derivations below; changing it changes the identifiers of both.
constexpr std::string_view leaseDomain = "quillbank-trusted-wire-lease-identity-v1";
}

TrustedWireLeaseID TrustedWireLeaseID::minted(const TrustedWireRequestID& requestID, const TrustedWireMountID& mountID,
                                              std::string_view mountIncarnationID) {
    // Only the incarnation needs a test here, since it is the one input that arrives as bare text.
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(mountIncarnationID)) {
        throw TrustedWireIdentityError::malformedIdentity("leaseID.mountIncarnationID");
    }
    return TrustedWireLeaseID(TrustedWireGrammar::derivedUUID(
        leaseDomain, {requestID.rawValue(), mountID.rawValue(), std::string(mountIncarnationID)}));
}

TrustedWireLeaseID TrustedWireLeaseID::mintedSuccessor(const TrustedWireLeaseID& predecessor,
                                                       const TrustedWireMountID& mountID,
                                                       std::string_view newViewHash) {
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(newViewHash)) {
        throw TrustedWireIdentityError::malformedIdentity("leaseID.newViewHash");
    }
    // The leading "successor" and the count of four fields, against three in `minted`, keep the
    // two derivations' hashed bytes apart under their common domain. Because the predecessor is
    // hashed in, each lease in a chain depends on the one before it.
    return TrustedWireLeaseID(TrustedWireGrammar::derivedUUID(
        leaseDomain, {"successor", predecessor.rawValue(), mountID.rawValue(), std::string(newViewHash)}));
}

// Tests the form alone; the text is not compared with any request, mount or predecessor.
TrustedWireLeaseID TrustedWireLeaseID::validating(std::string_view text) {
    if (!TrustedWireGrammar::isCanonicalLowercaseUUID(text)) throw TrustedWireIdentityError::malformedIdentity("leaseID");
    return TrustedWireLeaseID(std::string(text));
}

}  // namespace orvel::trusted_ipc
