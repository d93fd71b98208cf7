/*
 * Registers freshness issuances and lets each be consumed once, in three containers guarded by one
 * lock. Registering fills the nonce map and the expiry index; consuming adds to the consumed map
 * and leaves the registration in place, so a second attempt is reported as a replay and not as
 * unregistered. Each public operation drops expired nonces before it looks anything up.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedProcessLocalFreshnessLedger.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedProcessLocalFreshnessLedger::TrustedProcessLocalFreshnessLedger()
    : TrustedProcessLocalFreshnessLedger(std::make_shared<platform::system::SystemClock>()) {}

TrustedProcessLocalFreshnessLedger::TrustedProcessLocalFreshnessLedger(
    std::shared_ptr<const platform::system::Clock> clock)
    : clock_(std::move(clock)) {}

// The caller must hold `lock_`; locking it again here would be an error, as std::mutex isn't
// recursive. The index is sorted by expiry, so the walk stops at the first live grant.
void TrustedProcessLocalFreshnessLedger::forgetExpired() {
    const std::int64_t now = clock_->wallMillis();
    auto it = noncesByExpiry_.begin();
    while (it != noncesByExpiry_.end() && it->first <= now) {
        registeredByNonce_.erase(it->second);
        consumedAtMillisecondsByNonce_.erase(it->second);
        it = noncesByExpiry_.erase(it);
    }
}

void TrustedProcessLocalFreshnessLedger::registerIssuance(const TrustedFreshnessIssuance& issuance) {
    const std::lock_guard guard(lock_);
    forgetExpired();
    const std::string& key = issuance.nonce.rawValue();
    if (registeredByNonce_.contains(key)) throw TrustedWireIdentityError::replayedNonce("freshnessIssuance");
    registeredByNonce_.emplace(key, issuance);
    noncesByExpiry_.emplace(issuance.expiresAtMilliseconds, key);
}

void TrustedProcessLocalFreshnessLedger::consume(const TrustedFreshnessGrant& grant,
                                                 const TrustedFreshnessScope& scope, std::int64_t atMilliseconds) {
    // Called for its exceptions; the returned grant is dropped. It runs before locking because it
    // reads only the arguments.
    grant.validated(scope, atMilliseconds);
    const std::lock_guard guard(lock_);
    forgetExpired();
    // The caller's time can lag behind the clock. With expiry 5000, a caller time of 4000 and a
    // clock at 5000, validation can pass but the nonce has just been forgotten; this test reports
    // it as stale, not unregistered.
    if (grant.expiresAtMilliseconds() <= clock_->wallMillis()) {
        throw TrustedWireIdentityError::staleReceipt("freshnessGrant");
    }
    const std::string& key = grant.nonce().rawValue();
    const auto registered = registeredByNonce_.find(key);
    if (registered == registeredByNonce_.end()) {
        throw TrustedWireIdentityError::unboundAuthority("freshnessGrant.unregistered");
    }
    const TrustedFreshnessIssuance presented{grant.nonce(), grant.scopeDigest(), grant.grantDigest(),
                                             grant.expiresAtMilliseconds()};
    if (!(registered->second == presented)) {
        throw TrustedWireIdentityError::unboundAuthority("freshnessGrant.issuance");
    }
    // `emplace` both tests and records: it inserts nothing when the nonce is already there.
    if (!consumedAtMillisecondsByNonce_.emplace(key, atMilliseconds).second) {
        throw TrustedWireIdentityError::replayedNonce("freshnessGrant");
    }
}

std::size_t TrustedProcessLocalFreshnessLedger::retainedNonceCount() {
    const std::lock_guard guard(lock_);
    forgetExpired();
    return registeredByNonce_.size();
}

}  // namespace orvel::trusted_ipc
