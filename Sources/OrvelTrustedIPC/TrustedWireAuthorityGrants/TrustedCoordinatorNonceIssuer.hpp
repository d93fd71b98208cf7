#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedFreshnessConsumeAuthority.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"

namespace orvel::trusted_ipc {

// Draws a coordinator nonce, builds a freshness grant of `lifetimeMilliseconds`
// and registers it with the consume authority before handing it out. Draws
// run one at a time; the registration runs outside that, so another issue
// may proceed meanwhile (each call draws its own nonce and the fields never
// change).
class TrustedCoordinatorNonceIssuer {
public:
    TrustedCoordinatorNonceIssuer(std::shared_ptr<TrustedXPCNonceSource> source,
                                  std::shared_ptr<TrustedFreshnessConsumeAuthority> consumeAuthority,
                                  std::int64_t lifetimeMilliseconds);
    virtual ~TrustedCoordinatorNonceIssuer() = default;

    // In this order: the nonce draw (its failure, or malformedIdentity
    // "coordinatorNonce.width"); staleReceipt "freshnessGrant.issuedAt" for a
    // time before the request identifier's; malformedIdentity
    // "freshnessGrant.lifetime" for a lifetime that is not positive or an
    // expiry beyond the signed 64-bit range; then the registration's failure.
    virtual TrustedFreshnessGrant issue(const TrustedWireRequestID& requestID, const TrustedFreshnessScope& scope,
                                        std::int64_t atMilliseconds);

    const std::shared_ptr<TrustedXPCNonceSource>& source() const noexcept { return source_; }
    const std::shared_ptr<TrustedFreshnessConsumeAuthority>& consumeAuthority() const noexcept {
        return consumeAuthority_;
    }
    std::int64_t lifetimeMilliseconds() const noexcept { return lifetimeMilliseconds_; }

private:
    std::mutex drawLock_;
    std::shared_ptr<TrustedXPCNonceSource> source_;
    std::shared_ptr<TrustedFreshnessConsumeAuthority> consumeAuthority_;
    std::int64_t lifetimeMilliseconds_;
};

}  // namespace orvel::trusted_ipc
