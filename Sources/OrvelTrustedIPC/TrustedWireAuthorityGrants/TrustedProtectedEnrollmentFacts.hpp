/*
 * Holds the user, group, audit-token digest and record digest bound to an enrolled account, as a
 * value that can be compared and hashed. Values enter through `observed`, which checks them, and
 * are then read through accessors; there are no setters, so a changed enrollment needs a new
 * object.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// What the protected store recorded when an account was enrolled. Built only
// by `observed`.
class TrustedProtectedEnrollmentFacts {
public:
    // The account must be an identifier (TrustedXPCError.invalidRequest
    // "enrollmentFacts.accountID"); the audit-token digest, then the record
    // digest, digest-shaped (malformedIdentity "enrollmentFacts.<field>").
    // User and group are taken as they come.
    static TrustedProtectedEnrollmentFacts observed(std::string_view accountID, std::uint32_t boundUserIdentifier,
                                                    std::uint32_t boundGroupIdentifier,
                                                    std::string_view boundAuditTokenDigest,
                                                    std::string_view enrollmentRecordDigest);

    // The string accessors return references into this object, so they must not outlive it.
    const std::string& accountID() const noexcept { return accountID_; }
    std::uint32_t boundUserIdentifier() const noexcept { return boundUserIdentifier_; }
    std::uint32_t boundGroupIdentifier() const noexcept { return boundGroupIdentifier_; }
    const std::string& boundAuditTokenDigest() const noexcept { return boundAuditTokenDigest_; }
    const std::string& enrollmentRecordDigest() const noexcept { return enrollmentRecordDigest_; }

    friend bool operator==(const TrustedProtectedEnrollmentFacts&, const TrustedProtectedEnrollmentFacts&) = default;

private:
    // Tests nothing and relies on `observed`. User and group share a type, as do the three
    // strings, so swapped arguments would still compile: keep the order at the call in step with
    // this one.
    TrustedProtectedEnrollmentFacts(std::string account, std::uint32_t user, std::uint32_t group, std::string token,
                                    std::string record)
        : accountID_(std::move(account)),
          boundUserIdentifier_(user),
          boundGroupIdentifier_(group),
          boundAuditTokenDigest_(std::move(token)),
          enrollmentRecordDigest_(std::move(record)) {}
    std::string accountID_;
    std::uint32_t boundUserIdentifier_;
    std::uint32_t boundGroupIdentifier_;
    std::string boundAuditTokenDigest_;
    std::string enrollmentRecordDigest_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedProtectedEnrollmentFacts> {
    // Covers the same five fields as the defaulted equality, so equal facts hash alike.
    std::size_t operator()(const orvel::trusted_ipc::TrustedProtectedEnrollmentFacts& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.accountID(), v.boundUserIdentifier(), v.boundGroupIdentifier(), v.boundAuditTokenDigest(), v.enrollmentRecordDigest());
    }
};
