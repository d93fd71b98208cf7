#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationExpectedBinding.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationManifest.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationProtectedBinding.hpp"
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

}  // namespace orvel::sync_model::receipt_fixtures
