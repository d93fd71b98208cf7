/*
 * Turns signed activation bytes into a verification result, or throws at the first check that
 * fails. expectedBinding reduces the host's protected binding to the values this host accepts, and
 * verify takes them together with the manifest, the keyring and the receipts. The checks run from
 * the outside in: envelope form, keyring, signature, manifest, then each receipt. The order
 * matters, because the manifest's values are judged only once its signature holds, and a receipt's
 * content only once the signed manifest's digest matches its bytes.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptVerifier.hpp"

#include <algorithm>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationBindingMembers.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationPatterns.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationProtectedBinding.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptSet.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedAuthorityKeyring.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model {
namespace {

using Error = TrustedActivationReceiptError;
using Json = TrustedActivationReceiptVerifier::Json;
using platform::crypto::Bytes;
using platform::crypto::ByteView;

constexpr std::int64_t schemaVersion = 1;
constexpr std::string_view manifestKind = "quillbank-trusted-activation";
constexpr std::string_view bindingKind = "quillbank-trusted-protected-activation-binding";
constexpr std::string_view updateChannel = "trusted-preview";
// Another bundle ID already fails stage 1 of validateManifest as `invalid`. A team ID is only
// checked for its form there, so a well-formed but different one gets as far as stage 3 and fails
// as `bindingMismatch`.
constexpr std::string_view appBundleID = "com.vorne.orvel";
constexpr std::string_view teamID = "5RVD8K2LQT";
// Compared for equality, not as a minimum: a record with a protocolFloor of 1 or of 3 is refused
// alike.
constexpr std::int64_t protocolFloor = 2;
constexpr std::int64_t protectedStoreSchemaVersion = 2;
constexpr std::int64_t blockSize = 4096;
// Fifteen minutes, measured from notBeforeMs and not from issuedAtMs. A manifest that starts at
// 1'000'000 may expire at 1'900'000 but not at 1'900'001.
constexpr std::int64_t longestWindowMs = 900'000;
// Both size limits are inclusive: a receipt of exactly 2 bytes or exactly 262'144 bytes (256 KiB)
// passes the size check.
constexpr std::size_t smallestReceipt = 2;
constexpr std::size_t largestReceipt = 262'144;

// Serves the free functions of this namespace, such as bindingMembersWellFormed. Inside the
// verifier's member functions the unqualified name finds the class's own static isDigest first.
bool isDigest(std::string_view text) { return activationDigestPattern().matches(text); }
bool isIdentifier(std::string_view text) { return activationIdentifierPattern().matches(text); }
bool isUuid(std::string_view text) { return platform::crypto::Uuid::parse(text).has_value(); }

// The four-iterator form of std::equal also compares the lengths, so a prefix of the other
// sequence is not equal to it.
bool sameBytes(const Bytes& a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The binding members that every record carrying them must hold in valid
// form: digests, the volume UUID, identifiers, a head of at least 1, the two
// fixed versions, and a cartridge of whole 4096-byte blocks.
template <class R>
bool bindingMembersWellFormed(const R& r) {
    // A template, because the protected binding and the manifest are separate types that share
    // these member names; a rule changed here changes for both. For the cartridge size, 12'288
    // bytes passes as three blocks, while 10'000 leaves a remainder of 1'808 and fails. The lower
    // bound is needed as well, since 0 is also a multiple of 4096.
    return isDigest(r.hostBindingDigest) && isDigest(r.accountBindingDigest) && isDigest(r.namespaceDigest) &&
           isUuid(r.cartridgeVolumeUUID) && isDigest(r.cartridgeBindingDigest) &&
           isDigest(r.cartridgeGenesisViewHint) && isDigest(r.currentViewHash) && isIdentifier(r.generationID) &&
           isIdentifier(r.authorityID) && isIdentifier(r.checkoutID) && r.headSequence >= 1 &&
           isDigest(r.headReceiptHash) && isDigest(r.routeHash) && isDigest(r.migrationSourceInventoryDigest) &&
           isDigest(r.targetEnrollmentDigest) && r.protocolFloor == protocolFloor &&
           r.protectedStoreSchemaVersion == protectedStoreSchemaVersion && isDigest(r.authoritySnapshotDigest) &&
           isDigest(r.cartridgeHeaderDigest) && isDigest(r.cartridgeBackingIdentityDigest) &&
           r.cartridgeByteCount >= blockSize && r.cartridgeByteCount % blockSize == 0 &&
           r.cartridgeBlockSize == blockSize;
}

// The object whose canonical bytes are hashed into the evidence digest. Adding, dropping or
// renaming a member changes the digest for the same signed input, so evidence recorded earlier
// would no longer agree. The issue and start times are not among the members. The list is written
// by hand: a new manifest member enters the digest only if it is added here, and reaches the
// evidence only through the copies at the end of verify and in commonEvidence.
Json evidenceObject(const TrustedSignedActivationManifest& envelope, const std::string& keyringDigest) {
    const TrustedActivationManifest& m = envelope.manifest;
    Json out = Json::object();
    out["schemaVersion"] = 1;
    out["activationID"] = m.activationID;
    out["authorityKeyID"] = envelope.authorityKeyID;
    out["expiresAtMs"] = m.expiresAtMs;
    out["cartridgeVolumeUUID"] = m.cartridgeVolumeUUID;
    out["cartridgeBindingDigest"] = m.cartridgeBindingDigest;
    out["currentViewHash"] = m.currentViewHash;
    out["generationID"] = m.generationID;
    out["authorityID"] = m.authorityID;
    out["checkoutID"] = m.checkoutID;
    out["headSequence"] = m.headSequence;
    out["headReceiptHash"] = m.headReceiptHash;
    out["routeHash"] = m.routeHash;
    out["keyringDigest"] = keyringDigest;
    out["migrationSourceInventoryDigest"] = m.migrationSourceInventoryDigest;
    out["targetEnrollmentDigest"] = m.targetEnrollmentDigest;
    out["compatibilityDomainWasPresent"] = m.compatibilityDomainWasPresent;
    out["appBuild"] = m.appBuild;
    out["artifactIdentity"] = m.artifactIdentity.jsonObject();
    out["hostBindingDigest"] = m.hostBindingDigest;
    out["accountBindingDigest"] = m.accountBindingDigest;
    out["namespaceDigest"] = m.namespaceDigest;
    out["protocolFloor"] = m.protocolFloor;
    out["protectedStoreSchemaVersion"] = m.protectedStoreSchemaVersion;
    out["authoritySnapshotDigest"] = m.authoritySnapshotDigest;
    out["cartridgeHeaderDigest"] = m.cartridgeHeaderDigest;
    out["cartridgeBackingIdentityDigest"] = m.cartridgeBackingIdentityDigest;
    out["cartridgeByteCount"] = m.cartridgeByteCount;
    out["cartridgeBlockSize"] = m.cartridgeBlockSize;
    out["receiptDigests"] = receipt_coding::digestMapJson(m.receiptDigests);
    return out;
}

}  // namespace

bool TrustedActivationReceiptVerifier::isValidIdentity(const TrustedBuildIdentity& identity) {
    return identity.isWellFormed(activationIdentifierPattern(), activationDigestPattern());
}

// Decodes the host's record, checks it as a whole, and only then copies it, so a caller gets
// either a complete expected binding or an exception. A decoding failure and a failed check have
// different texts but the same case, `invalid`.
TrustedActivationExpectedBinding TrustedActivationReceiptVerifier::expectedBinding(
    ByteView protectedBindingData, std::string_view signedAppBuild, std::string_view authorityKeyringDigest) {
    TrustedActivationProtectedBinding binding;
    try {
        const auto parsed = receipt_coding::parse(protectedBindingData);
        // This refusal passes through the handler below, which catches JsonError only.
        if (!parsed) throw Error::invalid("protected activation binding is malformed");
        binding = TrustedActivationProtectedBinding::decode(platform::json::JsonView(*parsed));
    } catch (const platform::json::JsonError&) {
        throw Error::invalid("protected activation binding is malformed");
    }
    // Encoding the decoded record again and comparing it with the input refuses another spelling
    // of the same values, such as one with added spaces. The build is compared twice because the
    // record names it both directly and inside its artifact identity, and the two could disagree.
    const bool admitted =
        receipt_coding::canonicalEquals(binding.jsonObject(), protectedBindingData) &&
        binding.schemaVersion == schemaVersion && binding.kind == bindingKind && binding.appBuild == signedAppBuild &&
        binding.artifactIdentity.appBuild == signedAppBuild && isValidIdentity(binding.artifactIdentity) &&
        isIdentifier(binding.appBuild) && bindingMembersWellFormed(binding);
    if (!admitted) throw Error::invalid("protected activation binding is noncanonical, stale, or invalid");

    TrustedActivationExpectedBinding expected;
    expected.appBundleID = appBundleID;
    expected.appBuild = binding.appBuild;
    expected.artifactIdentity = binding.artifactIdentity;
    expected.teamID = teamID;
    // Copies the shared members pair by pair through the same helper that validateManifest
    // compares with, so both work from one member list.
    zipActivationBindingMembers(expected, binding, [](std::string_view, auto& to, const auto& from) { to = from; });
    // The checks above already required the record to hold these three values, so the constants
    // agree with it.
    expected.protocolFloor = protocolFloor;
    expected.protectedStoreSchemaVersion = protectedStoreSchemaVersion;
    expected.cartridgeBlockSize = blockSize;
    // Comes from the caller and not from the record, so the protected binding has no say in which
    // keyring is admitted.
    expected.authorityKeyringDigest = authorityKeyringDigest;
    return expected;
}

// Works in two steps: malformed keys or signatures are refused as `invalid`, and only well-formed
// ones reach the Ed25519 check, whose failure is `signatureInvalid`. The key is unpacked first, so
// when both key and signature are malformed the key is reported.
void TrustedActivationReceiptVerifier::verifyAuthoritySignature(const TrustedSignedActivationManifest& envelope,
                                                                std::string_view publicKey) {
    Bytes raw;
    try {
        raw = OrvelSPKI::ed25519RawPublic(publicKey);
    } catch (const OrvelE2EEError&) {
        throw Error::invalid("activation authority public key is malformed");
    }
    const auto signature = platform::encoding::tryBase64Decode(envelope.authoritySignature);
    // An Ed25519 signature is 64 bytes long. The length is checked on the decoded bytes, not on
    // the Base64 text.
    if (!signature || signature->size() != 64) throw Error::invalid("activation authority signature is malformed");
    platform::crypto::ed25519::PublicKey key;
    Bytes payload;
    try {
        key = platform::crypto::ed25519::publicKeyFromBytes(raw);
        // The signature covers the manifest's signing payload and not the envelope around it, so
        // authorityKeyID is not part of this payload by way of the envelope.
        payload = envelope.manifest.signingPayload();
    } catch (const platform::crypto::CryptoError&) {
        throw Error::invalid("activation authority public key is invalid");
    } catch (const OrvelE2EEError&) {
        throw Error::invalid("activation authority public key is invalid");
    }
    if (!platform::crypto::ed25519::verify(key, payload, *signature)) throw Error::signatureInvalid();
}

void TrustedActivationReceiptVerifier::validateManifest(const TrustedActivationManifest& m,
                                                        const TrustedActivationExpectedBinding& expected,
                                                        std::int64_t nowMs) {
    // Stage 1: authority fields. notBeforeMs >= issuedAtMs >= 1, so the
    // window's length cannot overflow.
    const bool authorityFields =
        m.schemaVersion == schemaVersion && m.kind == manifestKind && isUuid(m.activationID) && m.issuedAtMs >= 1 &&
        m.notBeforeMs >= m.issuedAtMs && m.expiresAtMs > m.notBeforeMs &&
        m.expiresAtMs - m.notBeforeMs <= longestWindowMs && m.updateChannel == updateChannel &&
        m.destructiveActivationAuthorized && m.appBundleID == appBundleID && isIdentifier(m.appBuild) &&
        m.artifactIdentity.appBuild == m.appBuild && isValidIdentity(m.artifactIdentity) &&
        activationTeamIDPattern().matches(m.teamID) && bindingMembersWellFormed(m);
    // One text stands for each failed field above. This stage must come first: the window test
    // below relies on expiresAtMs being later than notBeforeMs.
    if (!authorityFields) throw Error::invalid("activation manifest has invalid authority fields");

    // Stage 2: the window, closed at both ends.
    if (nowMs < m.notBeforeMs) throw Error::notYetValid();
    // For a window from 1'000'000 to 1'900'000, both of those times are accepted, 999'999 is not
    // yet valid and 1'900'001 has expired.
    if (m.expiresAtMs < nowMs) throw Error::expired();

    // Stage 3: every bound field equals the expected one.
    bool bound = m.appBundleID == expected.appBundleID && m.appBuild == expected.appBuild &&
                 m.artifactIdentity == expected.artifactIdentity && m.teamID == expected.teamID;
    // The visitor can't end the walk early, but `bound` stays false once a pair differs, so a
    // later equal pair does not restore it. The member name is ignored, and the refusal does not
    // tell which field differed.
    zipActivationBindingMembers(m, expected, [&](std::string_view, const auto& a, const auto& b) {
        bound = bound && a == b;
    });
    if (!bound) {
        throw Error::bindingMismatch(
            "activation manifest does not match the signed artifact, host, account, or namespace");
    }
}

TrustedActivationVerification TrustedActivationReceiptVerifier::verify(ByteView signedManifestData,
                                                                       ByteView keyringData,
                                                                       const std::map<std::string, Bytes>& receipts,
                                                                       const TrustedActivationExpectedBinding& expected,
                                                                       std::int64_t nowMs) {
    // 1-4: the envelope, exact, current and naming a well-formed key.
    TrustedSignedActivationManifest envelope;
    try {
        const auto parsed = receipt_coding::parse(signedManifestData);
        if (!parsed) throw Error::invalid("signed activation manifest is malformed");
        envelope = TrustedSignedActivationManifest::decode(platform::json::JsonView(*parsed));
    } catch (const platform::json::JsonError&) {
        throw Error::invalid("signed activation manifest is malformed");
    }
    // Compares bytes and not values, so the accepted file has a single spelling. It must follow
    // decoding, because the comparison encodes the decoded envelope.
    if (!sameBytes(envelope.canonicalData(), signedManifestData)) {
        throw Error::invalid("signed activation manifest must be exact canonical JSON");
    }
    if (envelope.schemaVersion != schemaVersion) throw Error::invalid("unsupported signed activation manifest schema");
    if (!activationKeyIdentifierPattern().matches(envelope.authorityKeyID)) {
        throw Error::invalid("activation authority key ID is malformed");
    }

    // 5-6: the keyring, which must be the one the host pinned.
    const auto keyring = TrustedAuthorityKeyring::decode(keyringData);
    if (!keyring) throw Error::invalid("activation authority keyring is malformed");
    // Hashes the keyring bytes as handed in. The same digest is compared with the pinned one and
    // later recorded in the evidence.
    const std::string keyringDigest = receipt_coding::sha256Hex(keyringData);
    // Each entry is checked, not only the key that signed: one malformed ID or inadmissible key
    // refuses the whole keyring, even for a manifest signed by a good key. The lookup of the named
    // key below depends on the `contains` test at the end.
    const auto admitted = [&] {
        if (!TrustedAuthorityKeyring::isCanonical(*keyring, keyringData)) return false;
        if (keyring->size() > TrustedAuthorityKeyring::maximumKeys) return false;
        for (const auto& [id, value] : *keyring) {
            if (!activationKeyIdentifierPattern().matches(id)) return false;
        }
        for (const auto& [id, value] : *keyring) {
            if (!TrustedAuthorityKeyring::isAdmissibleKey(value)) return false;
        }
        return keyringDigest == expected.authorityKeyringDigest && keyring->contains(envelope.authorityKeyID);
    };
    // One text for every failure in the lambda, so a keyring that is not the pinned one and a key
    // ID missing from it look the same to the caller.
    if (!admitted()) throw Error::invalid("activation authority key is not admitted");

    // 7-8: signature, then the manifest itself.
    verifyAuthoritySignature(envelope, keyring->at(envelope.authorityKeyID));
    // Refers into the local envelope, so the result at the end takes copies of its members.
    const TrustedActivationManifest& manifest = envelope.manifest;
    validateManifest(manifest, expected, nowMs);

    // 9-10: exactly the eight receipts, each of the right size and digest and
    // then of the right content, in ascending name order.
    const auto& required = TrustedActivationReceiptSet::requiredFiles();
    // Map keys are unique, so equal size plus every required name present means the names are the
    // same set. Nine names that include the required eight fail on size; eight names with one
    // misspelt fail on the missing name.
    const bool listedExactly = manifest.receiptDigests.size() == required.size() &&
                               std::all_of(required.begin(), required.end(), [&](const std::string& name) {
                                   return manifest.receiptDigests.contains(name);
                               });
    const bool handedExactly = receipts.size() == required.size() &&
                               std::all_of(required.begin(), required.end(),
                                           [&](const std::string& name) { return receipts.contains(name); });
    if (!listedExactly || !handedExactly) throw Error::invalid("activation receipt set is not exact");
    // Each receipt is checked completely before the next, so the first bad file by name decides
    // the error. If cartridge-binding.json has bad content and enrollment-receipt.json a wrong
    // digest, the first is reported.
    for (const std::string& name : required) {
        const Bytes& bytes = receipts.at(name);
        const std::string& listed = manifest.receiptDigests.at(name);
        // The size is tested before hashing, so an oversized receipt is refused without being
        // hashed. The `at` lookups above cannot fail, since both maps were just shown to hold the
        // required names.
        if (bytes.size() < smallestReceipt || bytes.size() > largestReceipt || !isDigest(listed) ||
            receipt_coding::sha256Hex(bytes) != listed) {
            throw Error::invalid("activation receipt digest mismatch: " + name);
        }
        verifyReceipt(name, bytes, manifest, expected, nowMs);
    }

    // 11-13: the evidence digest and the result.
    const std::string evidenceDigest =
        receipt_coding::sha256Hex(OrvelCanonicalJSON::canonicalData(evidenceObject(envelope, keyringDigest)));
    // Reached only after every check has passed. The values come from the signed manifest and its
    // envelope, apart from the two digests computed here.
    TrustedActivationVerification v;
    v.activationID = manifest.activationID;
    v.authorityKeyID = envelope.authorityKeyID;
    v.authorizationIssuedAtMs = manifest.issuedAtMs;
    v.authorizationNotBeforeMs = manifest.notBeforeMs;
    v.expiresAtMs = manifest.expiresAtMs;
    v.cartridgeVolumeUUID = manifest.cartridgeVolumeUUID;
    v.cartridgeBindingDigest = manifest.cartridgeBindingDigest;
    v.currentViewHash = manifest.currentViewHash;
    v.generationID = manifest.generationID;
    v.authorityID = manifest.authorityID;
    v.checkoutID = manifest.checkoutID;
    v.headSequence = manifest.headSequence;
    v.headReceiptHash = manifest.headReceiptHash;
    v.routeHash = manifest.routeHash;
    v.keyringDigest = keyringDigest;
    v.migrationSourceInventoryDigest = manifest.migrationSourceInventoryDigest;
    v.targetEnrollmentDigest = manifest.targetEnrollmentDigest;
    v.compatibilityDomainWasPresent = manifest.compatibilityDomainWasPresent;
    v.appBuild = manifest.appBuild;
    v.artifactIdentity = manifest.artifactIdentity;
    v.hostBindingDigest = manifest.hostBindingDigest;
    v.accountBindingDigest = manifest.accountBindingDigest;
    v.namespaceDigest = manifest.namespaceDigest;
    v.protocolFloor = manifest.protocolFloor;
    v.protectedStoreSchemaVersion = manifest.protectedStoreSchemaVersion;
    v.authoritySnapshotDigest = manifest.authoritySnapshotDigest;
    v.cartridgeHeaderDigest = manifest.cartridgeHeaderDigest;
    v.cartridgeBackingIdentityDigest = manifest.cartridgeBackingIdentityDigest;
    v.cartridgeByteCount = manifest.cartridgeByteCount;
    v.cartridgeBlockSize = manifest.cartridgeBlockSize;
    v.receiptDigests = manifest.receiptDigests;
    v.evidenceDigest = evidenceDigest;
    return v;
}

}  // namespace orvel::sync_model
