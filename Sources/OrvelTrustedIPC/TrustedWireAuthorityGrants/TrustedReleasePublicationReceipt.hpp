#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseFenceBinding.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseInstalledEvidence.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseOperationID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleasePublicationOutcome.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// The receipt that a signed release was published: operation, outcome, the
// admitted envelope's digest, the installed evidence, the fence, and a digest
// over all of them. Built only by the release completion issuer and verifier
// and by `validated`; a holder reads, compares and validates it again.
class TrustedReleasePublicationReceipt {
public:
    static constexpr std::string_view digestDomain = "quillbank-trusted-release-publication-receipt-v2";

    // Rebuilds the receipt from the five values and demands it equal this one:
    // malformedIdentity("releaseReceipt.signedEnvelopeDigest") for an envelope
    // digest that is not digest-shaped, unboundAuthority("releaseReceipt.binding")
    // for any difference.
    TrustedReleasePublicationReceipt validated(const TrustedReleaseOperationID& operation,
                                               TrustedReleasePublicationOutcome outcome,
                                               std::string_view signedEnvelopeDigest,
                                               const TrustedReleaseInstalledEvidence& installed,
                                               const TrustedReleaseFenceBinding& fence) const;

    const TrustedReleaseOperationID& operation() const noexcept { return operation_; }
    TrustedReleasePublicationOutcome outcome() const noexcept { return outcome_; }
    const std::string& signedEnvelopeDigest() const noexcept { return signedEnvelopeDigest_; }
    const TrustedReleaseInstalledEvidence& installed() const noexcept { return installed_; }
    const TrustedReleaseFenceBinding& fence() const noexcept { return fence_; }
    const std::string& receiptDigest() const noexcept { return receiptDigest_; }

    friend bool operator==(const TrustedReleasePublicationReceipt&, const TrustedReleasePublicationReceipt&) = default;

private:
    friend class TrustedReleaseCompletionIssuer;
    friend class TrustedReleaseCompletionVerifier;

    // The receipt of the five values with its digest; checks nothing.
    static TrustedReleasePublicationReceipt building(const TrustedReleaseOperationID& operation,
                                                     TrustedReleasePublicationOutcome outcome,
                                                     std::string_view signedEnvelopeDigest,
                                                     const TrustedReleaseInstalledEvidence& installed,
                                                     const TrustedReleaseFenceBinding& fence);

    TrustedReleasePublicationReceipt(TrustedReleaseOperationID operation, TrustedReleasePublicationOutcome outcome,
                                     std::string signedEnvelopeDigest, TrustedReleaseInstalledEvidence installed,
                                     TrustedReleaseFenceBinding fence, std::string receiptDigest);

    TrustedReleaseOperationID operation_;
    TrustedReleasePublicationOutcome outcome_;
    std::string signedEnvelopeDigest_;
    TrustedReleaseInstalledEvidence installed_;
    TrustedReleaseFenceBinding fence_;
    std::string receiptDigest_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedReleasePublicationReceipt> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedReleasePublicationReceipt& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.operation(), v.outcome(), v.signedEnvelopeDigest(), v.installed(), v.fence(), v.receiptDigest());
    }
};
