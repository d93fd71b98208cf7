#pragma once

#include <string>
#include <string_view>
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// What a freshness grant is for: a purpose and the digest of its subject.
class TrustedFreshnessScope {
public:
    static constexpr std::string_view digestDomain = "quillbank-trusted-freshness-scope-v1";

    // The purpose must be an identifier (TrustedXPCError.invalidRequest
    // "freshnessScope.purpose"), the subject digest digest-shaped
    // (malformedIdentity "freshnessScope.subjectDigest").
    TrustedFreshnessScope(std::string_view purpose, std::string_view subjectDigest);

    const std::string& purpose() const noexcept { return purpose_; }
    const std::string& subjectDigest() const noexcept { return subjectDigest_; }
    // The digest of the purpose and the subject digest.
    std::string digest() const;

    friend bool operator==(const TrustedFreshnessScope&, const TrustedFreshnessScope&) = default;

private:
    std::string purpose_;
    std::string subjectDigest_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedFreshnessScope> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedFreshnessScope& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.purpose(), v.subjectDigest());
    }
};
