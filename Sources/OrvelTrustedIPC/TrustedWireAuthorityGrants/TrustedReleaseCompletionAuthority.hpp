#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleasePublicationReceipt.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// The facts a release completion is issued from and verified against. Plain
// values; the issuer and verifier test what they need.
struct TrustedReleaseCompletionFacts {
    TrustedReleaseOperationID operation;
    TrustedReleasePublicationOutcome outcome;
    std::string admittedEnvelopeDigest;
    TrustedReleaseInstalledEvidence installed;
    TrustedReleaseFenceBinding fence;

    friend bool operator==(const TrustedReleaseCompletionFacts&, const TrustedReleaseCompletionFacts&) = default;
};

// Says that a published release may be treated as complete: the publication
// receipt and a completion digest over the operation, the receipt digest and
// the admitted envelope digest. Built only through the issuer or verifier.
class TrustedReleaseCompletionAuthority {
public:
    static constexpr std::string_view digestDomain = "quillbank-trusted-release-completion-authority-v2";

    // Holds the three values as given, unchecked: for an authority read back
    // from storage. TrustedReleaseCompletionVerifier::verify is the check.
    static TrustedReleaseCompletionAuthority unverified(TrustedReleaseOperationID operation,
                                                        TrustedReleasePublicationReceipt receipt,
                                                        std::string completionDigest);

    const TrustedReleaseOperationID& operation() const noexcept { return operation_; }
    const TrustedReleasePublicationReceipt& receipt() const noexcept { return receipt_; }
    const std::string& completionDigest() const noexcept { return completionDigest_; }

    friend bool operator==(const TrustedReleaseCompletionAuthority&,
                           const TrustedReleaseCompletionAuthority&) = default;

    // The binding step of issuing and verifying: operation and envelope must
    // be the receipt's (unboundAuthority "releaseCompletion.operation",
    // "releaseCompletion.envelope"), and a release abandoned before activation
    // never completes ("releaseCompletion.outcome").
    static TrustedReleaseCompletionAuthority binding(const TrustedReleaseOperationID& operation,
                                                     const TrustedReleasePublicationReceipt& receipt,
                                                     std::string_view admittedEnvelopeDigest);

private:

    TrustedReleaseCompletionAuthority(TrustedReleaseOperationID operation, TrustedReleasePublicationReceipt receipt,
                                      std::string completionDigest)
        : operation_(std::move(operation)), receipt_(std::move(receipt)), completionDigest_(std::move(completionDigest)) {}

    TrustedReleaseOperationID operation_;
    TrustedReleasePublicationReceipt receipt_;
    std::string completionDigest_;
};

// Issues a completion from facts. Deterministic: equal facts, equal authority.
class TrustedReleaseCompletionIssuer {
public:
    TrustedReleaseCompletionAuthority issue(const TrustedReleaseCompletionFacts& facts) const;

    friend bool operator==(const TrustedReleaseCompletionIssuer&, const TrustedReleaseCompletionIssuer&) = default;
};

// Derives a completion again from fresh facts and demands exact equality.
class TrustedReleaseCompletionVerifier {
public:
    TrustedReleaseCompletionAuthority verify(const TrustedReleaseCompletionAuthority& authority,
                                             const TrustedReleaseCompletionFacts& facts) const;

    friend bool operator==(const TrustedReleaseCompletionVerifier&,
                           const TrustedReleaseCompletionVerifier&) = default;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedReleaseCompletionFacts> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedReleaseCompletionFacts& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.operation, v.outcome, v.admittedEnvelopeDigest, v.installed, v.fence);
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedReleaseCompletionAuthority> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedReleaseCompletionAuthority& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.operation(), v.receipt(), v.completionDigest());
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedReleaseCompletionIssuer> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedReleaseCompletionIssuer&) const noexcept {
        return 0;
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedReleaseCompletionVerifier> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedReleaseCompletionVerifier&) const noexcept {
        return 0;
    }
};
