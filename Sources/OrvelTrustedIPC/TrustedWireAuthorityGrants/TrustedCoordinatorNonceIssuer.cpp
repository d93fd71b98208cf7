/*
 * Issues freshness grants by drawing a nonce, checking the times, computing the digests and
 * registering the issuance. The grant is returned only after registration succeeds, so a caller
 * does not receive one that the consume authority has refused.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedCoordinatorNonceIssuer.hpp"

#include <limits>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedCoordinatorNonceIssuer::TrustedCoordinatorNonceIssuer(
    std::shared_ptr<TrustedXPCNonceSource> source, std::shared_ptr<TrustedFreshnessConsumeAuthority> consumeAuthority,
    std::int64_t lifetimeMilliseconds)
    : source_(std::move(source)),
      consumeAuthority_(std::move(consumeAuthority)),
      lifetimeMilliseconds_(lifetimeMilliseconds) {}

TrustedFreshnessGrant TrustedCoordinatorNonceIssuer::issue(const TrustedWireRequestID& requestID,
                                                           const TrustedFreshnessScope& scope,
                                                           std::int64_t atMilliseconds) {
    auto nonce = [&] {
        // The lock ends with the lambda, so a slow registration does not hold up other draws. It
        // covers this issuer only: another issuer sharing the source has its own lock.
        const std::lock_guard guard(drawLock_);
        return TrustedCoordinatorNonce::drawn(*source_);
    }();
    // Equal times are accepted. The nonce is already drawn, so a refused call still uses one up.
    if (atMilliseconds < requestID.milliseconds()) {
        throw TrustedWireIdentityError::staleReceipt("freshnessGrant.issuedAt");
    }
    // Testing for a positive lifetime first keeps the subtraction in range, and subtracting avoids
    // the overflow that the sum could cause. With a lifetime of 1000, the latest accepted time is
    // the maximum minus 1000.
    if (lifetimeMilliseconds_ <= 0 ||
        atMilliseconds > std::numeric_limits<std::int64_t>::max() - lifetimeMilliseconds_) {
        throw TrustedWireIdentityError::malformedIdentity("freshnessGrant.lifetime");
    }
    const std::int64_t expiresAt = atMilliseconds + lifetimeMilliseconds_;
    std::string scopeDigest = scope.digest();
    std::string grantDigest =
        TrustedFreshnessGrant::digestOf(nonce.rawValue(), requestID, scopeDigest, atMilliseconds, expiresAt);
    // The grant takes copies, because the same strings are moved into the issuance next.
    TrustedFreshnessGrant grant(nonce, requestID, scopeDigest, atMilliseconds, expiresAt, grantDigest);
    consumeAuthority_->registerIssuance(
        TrustedFreshnessIssuance{std::move(nonce), std::move(scopeDigest), std::move(grantDigest), expiresAt});
    return grant;
}

}  // namespace orvel::trusted_ipc
