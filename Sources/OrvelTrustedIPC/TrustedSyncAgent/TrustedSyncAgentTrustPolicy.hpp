#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentClock.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncVerificationKey.hpp"
#include "Platform/Crypto/Ed25519.hpp"

namespace orvel::trusted_ipc {

// How the sync-agent handler judges signed statements before anything
// reaches the backend. Failures are TrustedXPCError values (or the message
// validations' own errors); success returns nothing.
class TrustedSyncAgentTrustPolicy {
public:
    virtual ~TrustedSyncAgentTrustPolicy() = default;
    virtual void verify(const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const = 0;
    virtual void verify(const TrustedSyncAuthorityReceipt& receipt,
                        TrustedSyncAuthorityReceiptType expectedType) const = 0;
    // `verify` for a caller that has just validated this same request itself
    // (the handler does, before it authorises): a policy may skip repeating
    // that validation. The outcome is that of `verify`.
    virtual void verifyValidated(const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const {
        verify(evidence);
    }
};

// The exact bytes an Ed25519 signature of the protocol covers: the
// envelope's canonical payload as carried, with no prefix or re-encoding.
struct TrustedSyncAgentSignatureMessages {
    static const Bytes& remoteGenerationEvidence(const TrustedSyncRemoteGenerationEvidenceRequest& request) noexcept {
        return request.signedEnvelope.canonicalPayload;
    }
    static const Bytes& authorityReceipt(const TrustedSyncAuthorityReceipt& receipt) noexcept {
        return receipt.signedEnvelope.canonicalPayload;
    }
};

// A pinned keyring of Ed25519 verification keys, each bound to one purpose,
// with a revocation set and epoch. Both reduce to digests that every
// envelope must repeat exactly, so rotating or revoking a key means building
// a new policy, and every envelope signed under the old state is refused.
// Immutable once built; one instance serves any number of threads.
class TrustedPinnedSyncAgentTrustPolicy final : public TrustedSyncAgentTrustPolicy {
public:
    // Checks every key (its ID form and binding to its Base64 text, no ID or
    // key bytes used twice, an Ed25519 SubjectPublicKeyInfo), the epoch and
    // the revoked IDs, in that order, and computes both digests. An empty
    // keyring is accepted; such a policy refuses every envelope.
    TrustedPinnedSyncAgentTrustPolicy(const std::vector<TrustedSyncVerificationKey>& keys,
                                      const std::set<std::string>& revokedKeyIDs, std::int64_t revocationEpoch,
                                      std::shared_ptr<const TrustedSyncAgentClock> clock = nullptr);

    // `unavailable` unless an unrevoked key is pinned for each purpose.
    void preflightForListenerActivation() const;

    void verify(const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const override;
    void verify(const TrustedSyncAuthorityReceipt& receipt, TrustedSyncAuthorityReceiptType expectedType) const override;
    void verifyValidated(const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const override;

    const std::string& keyringDigest() const noexcept { return keyringDigest_; }
    const std::string& revocationSetDigest() const noexcept { return revocationSetDigest_; }
    std::int64_t revocationEpoch() const noexcept { return revocationEpoch_; }

private:
    struct KeySlot {
        TrustedSyncVerificationKeyPurpose purpose;
        std::string keyID;
        friend auto operator<=>(const KeySlot&, const KeySlot&) = default;
    };
    struct PinnedKey {
        Bytes publicKeySPKIDER;
        // Decoded once for every verification under this key.
        platform::crypto::ed25519::VerificationKey verificationKey;
    };

    // For an envelope that passed its validation: the request's or the
    // receipt's own, which covers the envelope under its payload bound.
    void verifyEnvelope(const TrustedSyncEd25519Envelope& envelope, TrustedSyncVerificationKeyPurpose purpose) const;

    std::map<KeySlot, PinnedKey> keys_;
    std::shared_ptr<const TrustedSyncAgentClock> clock_;
    std::set<std::string> revokedKeyIDs_;
    std::string keyringDigest_;
    std::string revocationSetDigest_;
    std::int64_t revocationEpoch_ = 0;
};

// Refuses everything with `unavailable`.
struct TrustedDenyAllSyncAgentTrustPolicy final : TrustedSyncAgentTrustPolicy {
    void verify(const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const override;
    void verify(const TrustedSyncAuthorityReceipt& receipt, TrustedSyncAuthorityReceiptType expectedType) const override;
};

}  // namespace orvel::trusted_ipc
