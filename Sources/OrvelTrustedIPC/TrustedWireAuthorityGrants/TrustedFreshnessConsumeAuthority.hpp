#pragma once

#include <cstdint>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedConsumeDurability.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedFreshnessGrant.hpp"

namespace orvel::trusted_ipc {

// Remembers the nonces of the grants registered with it, and lets each grant
// be consumed once. Calls may block; each fails by throwing.
class TrustedFreshnessConsumeAuthority {
public:
    virtual ~TrustedFreshnessConsumeAuthority() = default;
    virtual TrustedConsumeDurability durability() const = 0;
    // ("register" is a reserved word of the language.)
    virtual void registerIssuance(const TrustedFreshnessIssuance& issuance) = 0;
    virtual void consume(const TrustedFreshnessGrant& grant, const TrustedFreshnessScope& scope,
                         std::int64_t atMilliseconds) = 0;
};

}  // namespace orvel::trusted_ipc
