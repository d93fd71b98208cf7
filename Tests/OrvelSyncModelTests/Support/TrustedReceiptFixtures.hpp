#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationExpectedBinding.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationManifest.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationProtectedBinding.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedSignedActivationManifest.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedProtectedBuildTransitionBinding.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedSignedBuildTransition.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Json/JsonReader.hpp"

// Valid signed receipt sets built from fixed seeds, for tests and for the
// fuzz seed generator. Keys are Ed25519 keys whose seeds are SHA-256 of a
// label, so every run produces the same bytes.
namespace orvel::sync_model::receipt_fixtures {

using Bytes = platform::crypto::Bytes;
using Json = platform::json::Json;

// A 64-character lowercase digest derived from a label.
std::string digestOf(std::string_view label);

// An Ed25519 signing key from a label, and the standard Base64 of its public
// key in SubjectPublicKeyInfo form.
platform::crypto::ed25519::PrivateKey signingKey(std::string_view label);
std::string spkiBase64(const platform::crypto::ed25519::PrivateKey& key);
std::string signatureBase64(const platform::crypto::ed25519::PrivateKey& key, platform::crypto::ByteView message);

// The canonical bytes of a JSON value.
Bytes canonical(const Json& value);

// The keyring bytes of `keys` (key identifier to Base64 SPKI).
Bytes keyringData(const std::map<std::string, std::string>& keys);

// A well-formed build identity for `appBuild`, its digests derived from
// `label`.
TrustedBuildIdentity identity(std::string appBuild, std::string_view label);

// A valid activation receipt set: the host's protected binding, the manifest
// bound to it, the eight receipts, a keyring of two keys and the time of
// verification. Tests change one thing and render the bytes again.
struct ActivationFixture {
    TrustedActivationProtectedBinding binding;
    TrustedActivationManifest manifest;
    std::map<std::string, Json> receiptObjects;
    std::map<std::string, std::string> keyring;  // key identifier to Base64 SPKI
    std::string keyID;                           // the envelope's authorityKeyID
    std::string signingLabel;                    // label of the key that signs
    std::int64_t envelopeSchemaVersion = 1;
    std::int64_t nowMs = 0;
    std::string pinnedKeyringDigest;  // empty: the digest of `keyring`

    Bytes bindingData() const;
    Bytes keyringData() const;
    std::string keyringDigest() const;
    std::map<std::string, Bytes> receipts() const;
    // Sets the manifest's receipt digests to those of the current receipts.
    void sealReceiptDigests();
    TrustedSignedActivationManifest envelope() const;
    Bytes signedManifestData() const;
    // The expected binding a host derives from `binding`.
    TrustedActivationExpectedBinding expected() const;
};

ActivationFixture makeActivationFixture(bool compatibilityDomainWasPresent = true);

// A valid build-transition receipt set for `operation`: the protected
// binding, the manifest bound to it, the five receipts, a keyring of two keys
// whose digest both name, and the time of verification.
struct TransitionFixture {
    TrustedProtectedBuildTransitionBinding binding;
    TrustedBuildTransitionManifest manifest;
    std::map<std::string, Json> receiptObjects;
    std::map<std::string, std::string> keyring;
    std::string keyID;
    std::string signingLabel;
    std::int64_t envelopeSchemaVersion = 1;
    std::int64_t nowMs = 0;
    std::string installedAppBuild;
    std::string candidateAppBuild;

    Bytes bindingData() const;
    Bytes keyringData() const;
    // Pins the current keyring: its digest into the binding and the manifest.
    void pinKeyring();
    std::map<std::string, Bytes> receipts() const;
    void sealReceiptDigests();
    TrustedSignedBuildTransition envelope() const;
    Bytes signedManifestData() const;
};

TransitionFixture makeTransitionFixture(TrustedBuildTransitionOperation operation);

}  // namespace orvel::sync_model::receipt_fixtures
