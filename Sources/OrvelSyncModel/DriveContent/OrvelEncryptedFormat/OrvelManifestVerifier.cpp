/*
 * Checks signed records against a signer key the caller supplies and hands back their content only
 * once the Ed25519 signature holds. Both entry points share the helpers: the record's key id must
 * match the supplied key text, that text becomes the verification key, and the signature is
 * checked over canonical JSON rebuilt from the decoded fields. No state is kept between calls, and
 * a refusal is thrown, so a returned value has passed every check.
 */
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelManifestVerifier.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/Hex.hpp"

namespace orvel::sync_model {
namespace {

namespace ed25519 = platform::crypto::ed25519;

constexpr std::string_view legacyHistoryBoundary = "legacy-main-smf";

// The record must name the very key text the caller supplies; compared before
// the text is decoded at all.
void requireSigner(const std::string& recordKeyId, std::string_view signerPublicDer) {
    // The id hashes the key's text, not its decoded bytes, so the same key spelled differently in
    // base64 would not match.
    std::string computed = orvelKeyId(signerPublicDer);
    if (computed != recordKeyId) throw OrvelE2EEError::signerMismatch(recordKeyId, std::move(computed));
}

ed25519::VerificationKey signerKey(std::string_view signerPublicDer) {
    return ed25519::VerificationKey(ed25519::publicKeyFromBytes(OrvelSPKI::ed25519RawPublic(signerPublicDer)));
}

// The caller passes the message so that the malformed error tells which kind of record failed.
platform::crypto::Bytes signatureBytes(const std::string& sig, const char* notBase64) {
    auto bytes = platform::encoding::tryBase64Decode(sig);
    if (!bytes) throw OrvelE2EEError::malformed(notBase64);
    return std::move(*bytes);
}

}  // namespace

OrvelEncryptedHeadAuthorityBody OrvelManifestVerifier::verifyAuthority(
    const OrvelSignedEncryptedHeadAuthority& signedAuthority, std::string_view signerPublicDer) {
    const OrvelEncryptedHeadAuthorityBody& body = signedAuthority.authority;

    if (body.schema_version != 1 || body.kind != OrvelEncryptedHeadAuthorityBody::expectedKind) {
        throw OrvelE2EEError::manifestBinding("unsupported encrypted head authority");
    }
    // The commit is named twice, and both must agree: with commit_object {A, X}, entries must map
    // A to X; a missing A or another value is refused.
    const auto commitEntry = body.entries.find(body.commit_object.logical_id);
    if (commitEntry == body.entries.end() || commitEntry->second != body.commit_object.ct_id) {
        throw OrvelE2EEError::manifestBinding("commit object mapping mismatch");
    }
    // Upper-case digits or any length but 64 are refused, matching the form objectId() produces.
    if (body.previous_authority && !platform::encoding::isLowerHex(*body.previous_authority, 64)) {
        throw OrvelE2EEError::manifestBinding("previous authority is not a SHA-256 object id");
    }
    // A boundary and a previous authority exclude each other; a body with neither passes.
    if (body.history_boundary) {
        if (*body.history_boundary != legacyHistoryBoundary) {
            throw OrvelE2EEError::manifestBinding("unknown authority history boundary");
        }
        if (body.previous_authority) {
            throw OrvelE2EEError::manifestBinding("authority ancestry pointer conflicts with history boundary");
        }
    }
    requireSigner(signedAuthority.signer_key_id, signerPublicDer);
    const ed25519::VerificationKey key = signerKey(signerPublicDer);
    const auto signature = signatureBytes(signedAuthority.sig, "authority signature is not base64");
    // Signer and verifier must produce identical bytes here, so changing what jsonObject() emits
    // would invalidate existing signatures.
    const auto signedText = OrvelCanonicalJSON::canonicalData(body.jsonObject());
    if (!key.verify(signedText, signature)) throw OrvelE2EEError::signatureInvalid();
    return body;
}

TextMap OrvelManifestVerifier::verify(const OrvelSignedStorageManifest& signedManifest,
                                      std::string_view signerPublicDer,
                                      const std::optional<std::string>& expectedCommitId,
                                      const std::optional<std::string>& expectedScopeId,
                                      const std::vector<std::string>& treeLogicalIds) {
    const OrvelStorageManifest& manifest = signedManifest.manifest;

    requireSigner(signedManifest.signer_key_id, signerPublicDer);
    // An absent expectation skips its comparison; the value is then vouched for by the signature
    // alone.
    if (expectedCommitId && *expectedCommitId != manifest.commit_id) {
        throw OrvelE2EEError::manifestBinding("commit_id mismatch");
    }
    if (expectedScopeId && *expectedScopeId != manifest.scopeId) {
        throw OrvelE2EEError::manifestBinding("scopeId mismatch");
    }
    const ed25519::VerificationKey key = signerKey(signerPublicDer);
    const auto signature = signatureBytes(signedManifest.sig, "manifest signature is not base64");
    const auto signedText = OrvelCanonicalJSON::canonicalData(manifest.jsonObject());
    if (!key.verify(signedText, signature)) throw OrvelE2EEError::signatureInvalid();
    // Entries beyond the requested ids are allowed and returned too; an empty list requires
    // nothing.
    for (const std::string& logicalId : treeLogicalIds) {
        if (!manifest.entries.contains(logicalId)) {
            throw OrvelE2EEError::manifestBinding("missing ct_id for logicalId " + logicalId);
        }
    }
    return manifest.entries;
}

}  // namespace orvel::sync_model
