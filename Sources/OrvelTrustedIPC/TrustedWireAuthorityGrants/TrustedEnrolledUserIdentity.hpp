#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedKernelAttestedPeer.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedProtectedEnrollmentFacts.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// Binds a user, a group and an account to their enrollment facts by a
// digest. Attesting one needs an operated authority, which this process does
// not carry; an identity in hand is checked with `validated`.
class TrustedEnrolledUserIdentity {
public:
    static constexpr std::string_view digestDomain = "quillbank-trusted-enrolled-user-identity-v2";

    // Always TrustedConsumeAuthorityError.operatedAuthorityUnavailable with
    // "enrollmentIdentity(<bound user>)"; the kernel peer is not consulted.
    static TrustedEnrolledUserIdentity attested(const TrustedKernelPeerAttesting& kernel,
                                                const TrustedProtectedEnrollmentFacts& enrollment);

    // Holds the values as given, unchecked: for an identity read back from
    // storage. `validated` is the check.
    static TrustedEnrolledUserIdentity unverified(std::uint32_t userIdentifier, std::uint32_t groupIdentifier,
                                                  std::string accountID, std::string identityDigest);

    // The digest of the identity's user, group and account with the facts'
    // audit-token and record digests.
    static std::string digestOf(std::uint32_t userIdentifier, std::uint32_t groupIdentifier,
                                const std::string& accountID, const TrustedProtectedEnrollmentFacts& facts);

    // unboundAuthority("enrolledIdentity.account") for another account, then
    // unboundAuthority("enrolledIdentity.digest") for a digest that differs.
    TrustedEnrolledUserIdentity validated(const TrustedProtectedEnrollmentFacts& facts) const;

    std::uint32_t userIdentifier() const noexcept { return userIdentifier_; }
    std::uint32_t groupIdentifier() const noexcept { return groupIdentifier_; }
    const std::string& accountID() const noexcept { return accountID_; }
    const std::string& identityDigest() const noexcept { return identityDigest_; }

    friend bool operator==(const TrustedEnrolledUserIdentity&, const TrustedEnrolledUserIdentity&) = default;

private:
    TrustedEnrolledUserIdentity(std::uint32_t user, std::uint32_t group, std::string account, std::string digest)
        : userIdentifier_(user), groupIdentifier_(group), accountID_(std::move(account)), identityDigest_(std::move(digest)) {}
    std::uint32_t userIdentifier_;
    std::uint32_t groupIdentifier_;
    std::string accountID_;
    std::string identityDigest_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedEnrolledUserIdentity> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedEnrolledUserIdentity& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.userIdentifier(), v.groupIdentifier(), v.accountID(), v.identityDigest());
    }
};
