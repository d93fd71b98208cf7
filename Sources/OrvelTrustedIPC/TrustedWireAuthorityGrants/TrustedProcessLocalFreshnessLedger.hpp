#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedFreshnessConsumeAuthority.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::trusted_ipc {

// The freshness consume authority kept in memory. It remembers each
// registered nonce, and whether its grant was consumed, for as long as the
// grant could still validate: once the clock's wall time reaches a grant's
// expiry the grant can never validate again, so its nonce is forgotten and a
// long-lived ledger stays as small as its live grants. Calls run one at a
// time.
class TrustedProcessLocalFreshnessLedger final : public TrustedFreshnessConsumeAuthority {
public:
    // Wall time from the system clock.
    TrustedProcessLocalFreshnessLedger();
    explicit TrustedProcessLocalFreshnessLedger(std::shared_ptr<const platform::system::Clock> clock);

    TrustedConsumeDurability durability() const override { return TrustedConsumeDurability::volatileProcessLocal; }

    // replayedNonce("freshnessIssuance") while the nonce is retained; nothing changes then.
    void registerIssuance(const TrustedFreshnessIssuance& issuance) override;

    // In this order: the grant's own validation at `atMilliseconds`;
    // staleReceipt("freshnessGrant") once the clock has reached its expiry;
    // unboundAuthority("freshnessGrant.unregistered") for a nonce the ledger
    // does not hold; unboundAuthority("freshnessGrant.issuance") when the grant
    // is not the one registered under its nonce; replayedNonce("freshnessGrant")
    // when it was consumed before. Only a call that succeeds records anything.
    void consume(const TrustedFreshnessGrant& grant, const TrustedFreshnessScope& scope,
                 std::int64_t atMilliseconds) override;

    // The nonces still held (after forgetting the expired ones).
    std::size_t retainedNonceCount();

private:
    // Drops every nonce whose grant expired at or before the clock's wall time.
    void forgetExpired();

    std::shared_ptr<const platform::system::Clock> clock_;
    std::mutex lock_;
    std::unordered_map<std::string, TrustedFreshnessIssuance> registeredByNonce_;
    std::unordered_map<std::string, std::int64_t> consumedAtMillisecondsByNonce_;
    std::multimap<std::int64_t, std::string> noncesByExpiry_;
};

}  // namespace orvel::trusted_ipc
