#pragma once

#include <set>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedEnrolledUserIdentity.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedFreshnessGrant.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedRawTextEnumeration.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

enum class TrustedRestorePurpose {
    readHistoricalSegment,
};

template <>
struct TrustedRawTextCases<TrustedRestorePurpose> {
    static constexpr std::array<std::pair<TrustedRestorePurpose, std::string_view>, 1> cases{{
        {TrustedRestorePurpose::readHistoricalSegment, "readHistoricalSegment"},
    }};
};

// What the protected store observed of its history: the published head, the
// view, the inventory and the segments it holds. Built only by `observed`.
class TrustedProtectedHistoryFacts {
public:
    // Head, view, inventory digest-shaped in that order (malformedIdentity
    // "historyFacts.<field>"), then a non-empty set of digest-shaped segments
    // (malformedIdentity "historyFacts.segmentDigests").
    static TrustedProtectedHistoryFacts observed(std::string_view publishedHeadDigest, std::string_view viewHash,
                                                 std::string_view inventoryDigest,
                                                 const std::set<std::string>& segmentDigests);

    const std::string& publishedHeadDigest() const noexcept { return publishedHeadDigest_; }
    const std::string& viewHash() const noexcept { return viewHash_; }
    const std::string& inventoryDigest() const noexcept { return inventoryDigest_; }
    const std::set<std::string>& segmentDigests() const noexcept { return segmentDigests_; }

    friend bool operator==(const TrustedProtectedHistoryFacts&, const TrustedProtectedHistoryFacts&) = default;

private:
    TrustedProtectedHistoryFacts(std::string head, std::string view, std::string inventory,
                                 std::set<std::string> segments)
        : publishedHeadDigest_(std::move(head)),
          viewHash_(std::move(view)),
          inventoryDigest_(std::move(inventory)),
          segmentDigests_(std::move(segments)) {}
    std::string publishedHeadDigest_;
    std::string viewHash_;
    std::string inventoryDigest_;
    std::set<std::string> segmentDigests_;
};

// One enrolled user's request to read one historical segment of a view.
struct TrustedHistoricalRestoreRequest {
    std::string headDigest;
    std::string viewHash;
    std::string segmentDigest;
    TrustedRestorePurpose purpose = TrustedRestorePurpose::readHistoricalSegment;

    friend bool operator==(const TrustedHistoricalRestoreRequest&, const TrustedHistoricalRestoreRequest&) = default;
};

// Allows one enrolled user to read one historical segment: binds the
// request, the history's inventory, the user's identity digest and a
// freshness grant under one digest. Built only by the issuer.
class TrustedHistoricalRestoreGrant {
public:
    static constexpr std::string_view digestDomain = "quillbank-trusted-historical-restore-grant-v2";

    const TrustedHistoricalRestoreRequest& request() const noexcept { return request_; }
    const std::string& inventoryDigest() const noexcept { return inventoryDigest_; }
    const std::string& enrolledIdentityDigest() const noexcept { return enrolledIdentityDigest_; }
    const TrustedFreshnessGrant& freshness() const noexcept { return freshness_; }
    const std::string& grantDigest() const noexcept { return grantDigest_; }

    friend bool operator==(const TrustedHistoricalRestoreGrant&, const TrustedHistoricalRestoreGrant&) = default;

private:
    friend class TrustedHistoricalRestoreIssuer;
    TrustedHistoricalRestoreGrant(TrustedHistoricalRestoreRequest request, std::string inventory,
                                  std::string identity, TrustedFreshnessGrant freshness, std::string digest)
        : request_(std::move(request)),
          inventoryDigest_(std::move(inventory)),
          enrolledIdentityDigest_(std::move(identity)),
          freshness_(std::move(freshness)),
          grantDigest_(std::move(digest)) {}
    TrustedHistoricalRestoreRequest request_;
    std::string inventoryDigest_;
    std::string enrolledIdentityDigest_;
    TrustedFreshnessGrant freshness_;
    std::string grantDigest_;
};

// Issues a restore grant only for the published head and view of the
// history and a segment it contains. Binds the identity and the freshness
// grant as they are; their holders validate them.
class TrustedHistoricalRestoreIssuer {
public:
    // unboundAuthority "restoreGrant.head", "restoreGrant.view",
    // "restoreGrant.segment", in that order.
    TrustedHistoricalRestoreGrant issue(const TrustedHistoricalRestoreRequest& request,
                                        const TrustedProtectedHistoryFacts& facts,
                                        const TrustedEnrolledUserIdentity& enrolled,
                                        const TrustedFreshnessGrant& freshness) const;

    friend bool operator==(const TrustedHistoricalRestoreIssuer&, const TrustedHistoricalRestoreIssuer&) = default;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedProtectedHistoryFacts> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedProtectedHistoryFacts& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.publishedHeadDigest(), v.viewHash(), v.inventoryDigest(), v.segmentDigests());
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedHistoricalRestoreRequest> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedHistoricalRestoreRequest& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.headDigest, v.viewHash, v.segmentDigest, v.purpose);
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedHistoricalRestoreGrant> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedHistoricalRestoreGrant& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.request(), v.inventoryDigest(), v.enrolledIdentityDigest(), v.freshness(), v.grantDigest());
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedHistoricalRestoreIssuer> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedHistoricalRestoreIssuer&) const noexcept {
        return 0;
    }
};
