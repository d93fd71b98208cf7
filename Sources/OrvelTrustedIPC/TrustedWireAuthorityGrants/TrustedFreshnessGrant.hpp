#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedCoordinatorNonce.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedFreshnessScope.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// Binds one request and one scope to a time window (issued-at inclusive,
// expires-at exclusive, milliseconds since 1970) and a coordinator nonce,
// under a digest over all of it. Built by the nonce issuer.
class TrustedFreshnessGrant {
public:
    static constexpr std::string_view digestDomain = "quillbank-trusted-freshness-grant-v2";

    // Holds the values as given, unchecked: for a grant read back from
    // storage. `validated` is the check.
    static TrustedFreshnessGrant unverified(std::string nonce, TrustedWireRequestID requestID, std::string scopeDigest,
                                            std::int64_t issuedAtMilliseconds, std::int64_t expiresAtMilliseconds,
                                            std::string grantDigest);

    // The digest of a grant's nonce, request, scope digest and window.
    static std::string digestOf(const std::string& nonce, const TrustedWireRequestID& requestID,
                                const std::string& scopeDigest, std::int64_t issuedAtMilliseconds,
                                std::int64_t expiresAtMilliseconds);

    // Integrity and timeliness, not single use: unboundAuthority
    // "freshnessGrant.scope", then "freshnessGrant.digest", then
    // staleReceipt "freshnessGrant" outside the window.
    TrustedFreshnessGrant validated(const TrustedFreshnessScope& scope, std::int64_t atMilliseconds) const;

    const TrustedCoordinatorNonce& nonce() const noexcept { return nonce_; }
    const TrustedWireRequestID& requestID() const noexcept { return requestID_; }
    const std::string& scopeDigest() const noexcept { return scopeDigest_; }
    std::int64_t issuedAtMilliseconds() const noexcept { return issuedAtMilliseconds_; }
    std::int64_t expiresAtMilliseconds() const noexcept { return expiresAtMilliseconds_; }
    const std::string& grantDigest() const noexcept { return grantDigest_; }

    friend bool operator==(const TrustedFreshnessGrant&, const TrustedFreshnessGrant&) = default;

private:
    friend class TrustedCoordinatorNonceIssuer;
    TrustedFreshnessGrant(TrustedCoordinatorNonce nonce, TrustedWireRequestID requestID, std::string scopeDigest,
                          std::int64_t issuedAt, std::int64_t expiresAt, std::string grantDigest);

    TrustedCoordinatorNonce nonce_;
    TrustedWireRequestID requestID_;
    std::string scopeDigest_;
    std::int64_t issuedAtMilliseconds_;
    std::int64_t expiresAtMilliseconds_;
    std::string grantDigest_;
};

// What the issuer registers about one grant with its consume authority.
struct TrustedFreshnessIssuance {
    TrustedCoordinatorNonce nonce;
    std::string scopeDigest;
    std::string grantDigest;
    std::int64_t expiresAtMilliseconds = 0;

    friend bool operator==(const TrustedFreshnessIssuance&, const TrustedFreshnessIssuance&) = default;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedFreshnessGrant> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedFreshnessGrant& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.nonce(), v.requestID(), v.scopeDigest(), v.issuedAtMilliseconds(), v.expiresAtMilliseconds(), v.grantDigest());
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedFreshnessIssuance> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedFreshnessIssuance& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.nonce, v.scopeDigest, v.grantDigest, v.expiresAtMilliseconds);
    }
};
