#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model::receipt_fixtures {

namespace crypto = platform::crypto;
namespace ed25519 = platform::crypto::ed25519;

std::string digestOf(std::string_view label) { return crypto::Sha256::hex(label); }

ed25519::PrivateKey signingKey(std::string_view label) {
    const auto seed = crypto::Sha256::hash(std::string("receipt-fixture-key:") + std::string(label));
    return ed25519::privateKeyFromBytes(seed.view());
}

std::string spkiBase64(const ed25519::PrivateKey& key) {
    const ed25519::PublicKey raw = ed25519::publicKeyFor(key);
    Bytes der(std::begin(OrvelSPKI::ed25519Prefix), std::end(OrvelSPKI::ed25519Prefix));
    der.insert(der.end(), raw.begin(), raw.end());
    return platform::encoding::base64Encode(der);
}

std::string signatureBase64(const ed25519::PrivateKey& key, crypto::ByteView message) {
    const ed25519::Signature signature = ed25519::sign(key, message);
    return platform::encoding::base64Encode(signature);
}

Bytes canonical(const Json& value) { return OrvelCanonicalJSON::canonicalData(value); }

Bytes keyringData(const std::map<std::string, std::string>& keys) {
    Json object = Json::object();
    for (const auto& [id, value] : keys) object[id] = value;
    return canonical(object);
}

TrustedBuildIdentity identity(std::string appBuild, std::string_view label) {
    const std::string prefix(label);
    return {std::move(appBuild),       digestOf(prefix + ":app"),  "com.vorne.orvel.helper", digestOf(prefix + ":helper"),
            "com.vorne.orvel.fskit", digestOf(prefix + ":fskit"), digestOf(prefix + ":verifier")};
}

}  // namespace orvel::sync_model::receipt_fixtures
