/*
 * Holds a nonce, a request, a scope digest and a time window together under one grant digest. The
 * issuer computes that digest with digestOf, and validated recomputes it the same way, so both
 * sides must use the same fields in the same order. Validation changes nothing and does not mark
 * the grant as used; single use is left to the consume authority.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedFreshnessGrant.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedFreshnessGrant::TrustedFreshnessGrant(TrustedCoordinatorNonce nonce, TrustedWireRequestID requestID,
                                             std::string scopeDigest, std::int64_t issuedAt, std::int64_t expiresAt,
                                             std::string grantDigest)
    : nonce_(std::move(nonce)),
      requestID_(std::move(requestID)),
      scopeDigest_(std::move(scopeDigest)),
      issuedAtMilliseconds_(issuedAt),
      expiresAtMilliseconds_(expiresAt),
      grantDigest_(std::move(grantDigest)) {}

// The nonce text is wrapped as it stands, without hashing or a width check, so the result needs
// validated before it is relied on.
TrustedFreshnessGrant TrustedFreshnessGrant::unverified(std::string nonce, TrustedWireRequestID requestID,
                                                        std::string scopeDigest, std::int64_t issuedAtMilliseconds,
                                                        std::int64_t expiresAtMilliseconds, std::string grantDigest) {
    return TrustedFreshnessGrant(TrustedCoordinatorNonce(std::move(nonce)), std::move(requestID),
                                 std::move(scopeDigest), issuedAtMilliseconds, expiresAtMilliseconds,
                                 std::move(grantDigest));
}

// Times enter as decimal text, so 1500 is hashed as "1500". Moving either end of the window
// changes the digest.
std::string TrustedFreshnessGrant::digestOf(const std::string& nonce, const TrustedWireRequestID& requestID,
                                            const std::string& scopeDigest, std::int64_t issuedAtMilliseconds,
                                            std::int64_t expiresAtMilliseconds) {
    return TrustedWireGrammar::canonicalDigest(digestDomain,
                                               {nonce, requestID.rawValue(), scopeDigest,
                                                std::to_string(issuedAtMilliseconds),
                                                std::to_string(expiresAtMilliseconds)});
}

TrustedFreshnessGrant TrustedFreshnessGrant::validated(const TrustedFreshnessScope& scope,
                                                        std::int64_t atMilliseconds) const {
    // The scope is compared first, so a grant presented for another scope is reported as such even
    // if it has also expired.
    if (scope.digest() != scopeDigest_) throw TrustedWireIdentityError::unboundAuthority("freshnessGrant.scope");
    // Checked before the clock, so that the times used below are the ones the digest covers.
    if (digestOf(nonce_.rawValue(), requestID_, scopeDigest_, issuedAtMilliseconds_, expiresAtMilliseconds_) !=
        grantDigest_) {
        throw TrustedWireIdentityError::unboundAuthority("freshnessGrant.digest");
    }
    // The window includes its start and excludes its end: issued at 1000 and expiring at 1500, a
    // grant passes at 1000 and 1499 and is stale at 999 and 1500.
    if (!(issuedAtMilliseconds_ <= atMilliseconds && atMilliseconds < expiresAtMilliseconds_)) {
        throw TrustedWireIdentityError::staleReceipt("freshnessGrant");
    }
    return *this;
}

}  // namespace orvel::trusted_ipc
