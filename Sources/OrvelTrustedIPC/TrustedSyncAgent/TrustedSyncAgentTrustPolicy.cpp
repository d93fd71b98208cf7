/*
 * Decides whether a signed evidence request or authority receipt may be acted on, by checking its
 * envelope against a fixed set of pinned keys. The constructor vets the keys and revoked IDs and
 * reduces them to two digests. The verify methods compare an envelope with those digests, find the
 * key by purpose and signer ID, and then check the signature; a receipt must also be current by
 * the clock. The pinned state is written only during construction, so the const checks share it
 * without a lock. The deny-all policy at the end answers both checks with unavailable.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentTrustPolicy.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSPKI.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/Crypto/PublicKeyId.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::trusted_ipc {

namespace {

using Case = TrustedXPCError::Case;
namespace ed25519 = platform::crypto::ed25519;

bool isKeyID(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Turns whatever the encoder or the hash throws into one invalidRequest, so construction fails
// with a protocol error. The revocation set goes through here too and reports the same field name.
std::string canonicalDigest(const nlohmann::json& value) {
    try {
        return trustedSyncSHA256(platform::crypto::bytesOf(TrustedIPCCanonicalJSON::encode(value)));
    } catch (...) {
        throw TrustedXPCError::invalidRequest("authorityKeyring");
    }
}

}  // namespace

TrustedPinnedSyncAgentTrustPolicy::TrustedPinnedSyncAgentTrustPolicy(
    const std::vector<TrustedSyncVerificationKey>& keys, const std::set<std::string>& revokedKeyIDs,
    std::int64_t revocationEpoch, std::shared_ptr<const TrustedSyncAgentClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<TrustedSyncSystemClock>()) {
    std::set<std::string> seenIDs;
    std::set<std::string> seenKeys;
    nlohmann::json keyring = nlohmann::json::object();
    for (const TrustedSyncVerificationKey& key : keys) {
        if (!isKeyID(key.keyID)) throw TrustedXPCError::invalidRequest("verificationKey.keyID");
        if (!seenIDs.insert(key.keyID).second) throw TrustedXPCError::invalidRequest("verificationKey.crossPurposeReuse");
        // The ID set alone would miss the same key bytes listed again under a second ID. This test
        // runs before the ID binding check, so such a pair is reported as reuse.
        if (!seenKeys.insert(platform::crypto::toString(key.publicKeySPKIDER)).second) {
            throw TrustedXPCError::invalidRequest("verificationKey.crossPurposeReuse");
        }
        const std::string base64 = platform::encoding::base64Encode(key.publicKeySPKIDER);
        if (platform::crypto::publicKeyId(base64) != key.keyID) {
            throw TrustedXPCError::invalidRequest("verificationKey.keyIDBinding");
        }
        keys_.emplace(KeySlot{key.purpose, key.keyID},
                      PinnedKey{key.publicKeySPKIDER, ed25519::VerificationKey(TrustedIPCSPKI::ed25519RawPublic(
                                                          std::string_view(base64)))});
        // The purpose is part of the entry name, so moving a key to the other purpose changes the
        // keyring digest even though its ID and bytes stay the same. The JSON object sorts its
        // names, so the order of the input keys does not matter.
        keyring[std::string(rawValue(key.purpose)) + ":" + key.keyID] = base64;
    }
    if (revocationEpoch < 1) throw TrustedXPCError::invalidRequest("revocationEpoch");
    // A revoked ID needs the right form but need not belong to a pinned key.
    if (!std::all_of(revokedKeyIDs.begin(), revokedKeyIDs.end(), [](const std::string& id) { return isKeyID(id); })) {
        throw TrustedXPCError::invalidRequest("revokedKeyID");
    }
    keyringDigest_ = canonicalDigest(keyring);
    // The epoch is hashed with the IDs, so raising it alone gives a new digest. The IDs come from
    // a std::set and are therefore already sorted.
    revocationSetDigest_ = canonicalDigest(nlohmann::json{
        {"epoch", revocationEpoch},
        {"revoked_key_ids", std::vector<std::string>(revokedKeyIDs.begin(), revokedKeyIDs.end())}});
    revokedKeyIDs_ = revokedKeyIDs;
    revocationEpoch_ = revocationEpoch;
}

void TrustedPinnedSyncAgentTrustPolicy::preflightForListenerActivation() const {
    bool evidence = false;
    bool receipt = false;
    // Revoked keys are skipped, so a keyring with one evidence key and one receipt key fails this
    // check as soon as either is revoked.
    for (const auto& [slot, key] : keys_) {
        if (revokedKeyIDs_.contains(slot.keyID)) continue;
        evidence = evidence || slot.purpose == TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence;
        receipt = receipt || slot.purpose == TrustedSyncVerificationKeyPurpose::remoteAuthorityReceipt;
    }
    if (!evidence || !receipt) throw TrustedXPCError(Case::unavailable);
}

void TrustedPinnedSyncAgentTrustPolicy::verifyEnvelope(const TrustedSyncEd25519Envelope& envelope,
                                                       TrustedSyncVerificationKeyPurpose purpose) const {
    // The cheap comparisons come before the signature check, and they share one error, so the
    // caller cannot tell which of them failed.
    if (envelope.keyringDigest != keyringDigest_ || envelope.revocationSetDigest != revocationSetDigest_ ||
        envelope.revocationEpoch != revocationEpoch_ || revokedKeyIDs_.contains(envelope.signerKeyID)) {
        throw TrustedXPCError(Case::sessionDenied);
    }
    // The purpose is part of the lookup key, so a signer pinned for receipts is not found when
    // evidence is checked, whatever its signature says.
    const auto slot = keys_.find(KeySlot{purpose, envelope.signerKeyID});
    if (slot == keys_.end()) throw TrustedXPCError(Case::sessionDenied);
    bool valid = false;
    try {
        valid = slot->second.verificationKey.verify(envelope.canonicalPayload, envelope.signature);
    } catch (const TrustedXPCError&) {
        // A protocol error keeps its own case; other exceptions from the verification count as a
        // bad signature and end in sessionDenied below.
        throw;
    } catch (...) {
        valid = false;
    }
    if (!valid) throw TrustedXPCError(Case::sessionDenied);
}

void TrustedPinnedSyncAgentTrustPolicy::verify(const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const {
    evidence.validate();
    verifyEnvelope(evidence.signedEnvelope, TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence);
}

void TrustedPinnedSyncAgentTrustPolicy::verifyValidated(
    const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const {
    verifyEnvelope(evidence.signedEnvelope, TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence);
}

void TrustedPinnedSyncAgentTrustPolicy::verify(const TrustedSyncAuthorityReceipt& receipt,
                                               TrustedSyncAuthorityReceiptType expectedType) const {
    receipt.validate(expectedType);
    const std::int64_t now = clock_->nowMilliseconds();
    // Issued more than the allowed skew ahead of now, or expired. Written so
    // that no sum can overflow: the issue time is at least 1 here.
    constexpr std::int64_t skew = TrustedSyncAgentXPC::maximumClockSkewMilliseconds;
    // The skew allowance applies to the issue time only. With an issue time of 100000 and a skew
    // of 30000, a clock at 70000 is accepted and one at 69999 is refused. The expiry millisecond
    // itself still counts as valid.
    if (now < receipt.issuedAtMilliseconds - skew || receipt.expiresAtMilliseconds < now) {
        throw TrustedXPCError(Case::sessionDenied);
    }
    verifyEnvelope(receipt.signedEnvelope, TrustedSyncVerificationKeyPurpose::remoteAuthorityReceipt);
}

// verifyValidated is not overridden in this policy, so the base version forwards to this method
// and is refused as well.
void TrustedDenyAllSyncAgentTrustPolicy::verify(const TrustedSyncRemoteGenerationEvidenceRequest&) const {
    throw TrustedXPCError(TrustedXPCError::Case::unavailable);
}

void TrustedDenyAllSyncAgentTrustPolicy::verify(const TrustedSyncAuthorityReceipt&,
                                                TrustedSyncAuthorityReceiptType) const {
    throw TrustedXPCError(TrustedXPCError::Case::unavailable);
}

}  // namespace orvel::trusted_ipc
