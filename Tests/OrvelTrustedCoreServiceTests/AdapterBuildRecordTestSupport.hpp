#pragma once

// Record fixtures of the adapter-build suites: a release domain, legacy and
// strict release enrollments, bindings of both schemas, authorizations
// signed with a real Ed25519 key, receipts, and helpers that read back the
// key set of a record's canonical JSON. Free of GoogleTest, so the fuzz
// seed writers use it too.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildExecutionBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildTransitionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::adapter_build_test {

using trusted_core_service::TrustedActivationCanonical;
using trusted_core_service::TrustedAdapterBuildAuthorization;
using trusted_core_service::TrustedAdapterBuildExecutionBinding;
using trusted_core_service::TrustedAdapterBuildIdentity;
using trusted_core_service::TrustedAdapterBuildReleaseBinding;
using trusted_core_service::TrustedAdapterBuildReleaseBindingV3;
using trusted_core_service::TrustedAdapterBuildReleaseDomain;
using trusted_core_service::TrustedAdapterBuildReleaseEnrollment;
using trusted_core_service::TrustedAdapterBuildTransitionReceipt;
using Kind = TrustedAdapterBuildAuthorization::Kind;

// A lowercase hexadecimal digest made of one repeated character.
inline std::string hexDigest(char c) { return std::string(64, c); }

// SHA-256 of a text as the records' digests write it.
inline std::string sha256Hex(std::string_view text) { return trusted_ipc::TrustedIPCSHA256::hex(text); }

inline TrustedAdapterBuildReleaseDomain releaseDomain() {
    return {"authority-1", "account-1", "checkout-1", hexDigest('d')};
}

// A legacy enrollment of a build at release sequence 7.
inline TrustedAdapterBuildReleaseEnrollment legacyEnrollment() {
    TrustedAdapterBuildReleaseEnrollment e;
    e.domain = releaseDomain();
    e.artifactSHA256 = hexDigest('1');
    e.protocolFloor = 2;
    e.protectedStoreSchemaVersion = 2;
    e.accountGuardVersion = 3;
    e.rollbackFloorSequence = 1;
    e.signerKeyID = "release-signer";
    e.signerAuthorityEpoch = 5;
    e.protectedCoordinateDigest = hexDigest('c');
    return e;
}

// The strict (schema 4) form of the same enrollment.
inline TrustedAdapterBuildReleaseEnrollment strictEnrollment() {
    TrustedAdapterBuildReleaseEnrollment e = legacyEnrollment();
    e.releaseAuthorizationSchemaVersion = 4;
    e.artifactIdentitySHA256 = hexDigest('2');
    e.authorityKeyringVersion = 1;
    e.authorityKeyringDigest = hexDigest('0');
    e.rootComponent = "authority-root";
    e.enrollmentAdapterCodeIdentity = "com.vorne.orvel.adapter";
    return e;
}

inline TrustedAdapterBuildReleaseBinding releaseBinding() {
    TrustedAdapterBuildReleaseBinding b;
    b.domain = releaseDomain();
    b.currentArtifactSHA256 = hexDigest('1');
    b.targetArtifactSHA256 = hexDigest('3');
    b.currentProtocolFloor = 2;
    b.targetProtocolFloor = 2;
    b.currentProtectedStoreSchemaVersion = 2;
    b.targetProtectedStoreSchemaVersion = 2;
    b.accountGuardVersion = 3;
    b.rollbackFloorSequence = 1;
    b.signerKeyID = "release-signer";
    b.signerAuthorityEpoch = 5;
    b.forwardAuthorizationDigest = hexDigest('f');
    b.reverseAuthorizationDigest = hexDigest('e');
    b.transitionReceiptDigest = hexDigest('7');
    b.priorProtectedCoordinateDigest = hexDigest('c');
    b.targetProtectedCoordinateDigest = hexDigest('8');
    return b;
}

inline TrustedAdapterBuildReleaseBindingV3 releaseBindingV3() {
    TrustedAdapterBuildReleaseBindingV3 b;
    b.domain = releaseDomain();
    b.rootComponent = "authority-root";
    b.enrollmentAdapterCodeIdentity = "com.vorne.orvel.adapter";
    b.currentArtifactSHA256 = hexDigest('1');
    b.targetArtifactSHA256 = hexDigest('3');
    b.currentArtifactIdentitySHA256 = hexDigest('2');
    b.targetArtifactIdentitySHA256 = hexDigest('4');
    b.currentProtocolFloor = 2;
    b.targetProtocolFloor = 2;
    b.currentProtectedStoreSchemaVersion = 2;
    b.targetProtectedStoreSchemaVersion = 2;
    b.accountGuardVersion = 3;
    b.rollbackFloorSequence = 1;
    b.signerKeyID = "release-signer";
    b.signerAuthorityEpoch = 5;
    b.authorityKeyringVersion = 1;
    b.authorityKeyringDigest = hexDigest('0');
    b.forwardAuthorizationDigest = hexDigest('f');
    b.reverseAuthorizationDigest = hexDigest('e');
    b.transitionReceiptDigest = hexDigest('9');
    b.priorProtectedCoordinateDigest = hexDigest('c');
    b.targetProtectedCoordinateDigest = hexDigest('8');
    return b;
}

// The test signer's fixed Ed25519 key.
inline platform::crypto::ed25519::PrivateKey signerKey() {
    platform::crypto::ed25519::PrivateKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    return key;
}

// Sets the authorization's signature to the test signer's signature over
// its signing payload.
inline void signAuthorization(TrustedAdapterBuildAuthorization& authorization) {
    const std::string payload = authorization.signingPayload();
    const auto signature = platform::crypto::ed25519::sign(signerKey(), platform::crypto::bytesOf(payload));
    authorization.signature.assign(signature.begin(), signature.end());
}

inline bool signatureVerifies(const TrustedAdapterBuildAuthorization& authorization) {
    const auto publicKey = platform::crypto::ed25519::publicKeyFor(signerKey());
    const std::string payload = authorization.signingPayload();
    return platform::crypto::ed25519::verify(publicKey, platform::crypto::bytesOf(payload), authorization.signature);
}

// An update of "com.vorne.orvel.adapter" from release 7 to 8, signed by the
// test signer over its payload.
inline TrustedAdapterBuildAuthorization signedAuthorization(
    std::optional<TrustedAdapterBuildReleaseBinding> binding = std::nullopt,
    std::optional<TrustedAdapterBuildReleaseBindingV3> bindingV3 = std::nullopt) {
    TrustedAdapterBuildAuthorization a;
    a.operationID = "4f1c2a9e-0b7d-4e55-9a3c-1d2e3f405162";
    a.kind = Kind::update;
    a.from = {"com.vorne.orvel.adapter", 7};
    a.target = {"com.vorne.orvel.adapter", 8};
    a.issuedAtMilliseconds = 1700000000000;
    a.expiresAtMilliseconds = 1700000600000;
    a.authorizationNonce = "nonce-1";
    a.releaseBinding = std::move(binding);
    a.releaseBindingV3 = std::move(bindingV3);
    if (!(a.releaseBinding && a.releaseBindingV3)) signAuthorization(a);
    return a;
}

inline TrustedAdapterBuildTransitionReceipt minimalReceipt(TrustedAdapterBuildTransitionReceipt::Phase phase,
                                                           std::string operationID, std::int64_t revision) {
    TrustedAdapterBuildTransitionReceipt r;
    r.operationID = std::move(operationID);
    r.phase = phase;
    r.active = {"com.vorne.orvel.adapter", 7};
    r.revision = revision;
    r.authorityReceiptHash = hexDigest('a');
    return r;
}

inline TrustedAdapterBuildExecutionBinding executionBinding(const std::string& authorizationDigest) {
    return TrustedAdapterBuildExecutionBinding::make(authorizationDigest, hexDigest('9'), hexDigest('5'),
                                                     hexDigest('6'), hexDigest('c'), hexDigest('8'), hexDigest('b'));
}

// The JSON value of canonical bytes, read by the strict reader.
inline trusted_core_service::Json parsed(std::string_view bytes) { return platform::json::parseStrict(bytes); }

// The member names of the JSON object at the top of `bytes`, or of its
// object member `member`.
inline std::set<std::string> keySet(std::string_view bytes, std::string_view member = {}) {
    const auto value = parsed(bytes);
    const auto& object = member.empty() ? value : value.at(std::string(member));
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// The member names in the order the bytes list them (the strict reader may
// keep another order).
inline std::vector<std::string> writtenKeyOrder(std::string_view bytes) {
    std::vector<std::string> keys;
    int depth = 0;
    bool inString = false;
    std::string current;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            if (c == '\\') {
                current += bytes[++i];
            } else if (c == '"') {
                inString = false;
                if (depth == 1 && i + 1 < bytes.size() && bytes[i + 1] == ':') keys.push_back(current);
            } else {
                current += c;
            }
        } else if (c == '"') {
            inString = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return keys;
}

// Decodes canonical bytes as a record through the strict reader.
template <typename Record>
Record decodeRecord(std::string_view bytes) {
    return trusted_core_service::TrustedUnifiedCanonical::decode<Record>(bytes);
}

// Whether the bytes decode and re-encode to exactly themselves.
template <typename Record>
bool isCanonical(const std::string& bytes) {
    return TrustedActivationCanonical::data(decodeRecord<Record>(bytes)) == bytes;
}

}  // namespace orvel::adapter_build_test
