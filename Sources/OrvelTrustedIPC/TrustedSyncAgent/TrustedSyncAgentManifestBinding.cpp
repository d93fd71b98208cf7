#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSignedStorageManifest.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_ipc {

namespace {
[[noreturn]] void fail(std::string_view field) { throw TrustedXPCError::invalidRequest(std::string(field)); }
}  // namespace

// The signed manifest must arrive in exactly its canonical form; the envelope
// must sign exactly the canonical manifest, with the signature and signer the
// manifest names; the manifest must name the request's repository and commit;
// and the request's inventory hash must be the hash of the canonical entries.
// Decoding and writing failures are reported by field, never as the JSON
// error underneath.
void TrustedSyncAgentManifestBinding::validate(const TrustedSyncRemoteGenerationEvidenceRequest& request,
                                               const TrustedSyncEd25519Envelope& signedEnvelope) {
    TrustedIPCSignedStorageManifest signedManifest;
    try {
        signedManifest = TrustedIPCSignedStorageManifest::decodeJSON(request.signedManifestData);
    } catch (const platform::json::JsonError&) {
        fail("signedManifestData.manifest");
    } catch (const nlohmann::json::exception&) {
        fail("signedManifestData.manifest");
    }

    Bytes signedCanonical, manifestCanonical;
    try {
        signedCanonical = TrustedIPCCanonicalJSON::canonicalData(signedManifest.jsonObject());
        manifestCanonical = TrustedIPCCanonicalJSON::canonicalData(signedManifest.manifest.jsonObject());
    } catch (const TrustedIPCValidationError&) {
        fail("signedManifestData.canonical");
    }

    const TrustedIPCStorageManifest& manifest = signedManifest.manifest;
    const auto signature = platform::encoding::tryBase64Decode(signedManifest.sig);
    if (signedCanonical != request.signedManifestData || manifestCanonical != signedEnvelope.canonicalPayload ||
        !signature || *signature != signedEnvelope.signature ||
        !TrustedSyncAgentWireValidation::sameText(signedManifest.signer_key_id, signedEnvelope.signerKeyID) ||
        !TrustedSyncAgentWireValidation::sameText(manifest.scopeId, request.repositoryID) ||
        !TrustedSyncAgentWireValidation::sameText(manifest.commit_id, request.semanticCommitHash)) {
        fail("signedManifestData.binding");
    }

    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [logicalID, ciphertextID] : manifest.entries) {
        if (!TrustedWirePatterns::hash(logicalID)) fail("signedManifestData.entries.logicalID");
        if (!TrustedWirePatterns::hash(ciphertextID)) fail("signedManifestData.entries.ciphertextID");
        entries[logicalID] = ciphertextID;
    }
    Bytes entriesCanonical;
    try {
        entriesCanonical = TrustedIPCCanonicalJSON::canonicalData(entries);
    } catch (const TrustedIPCValidationError&) {
        fail("signedManifestData.entries");
    }
    if (trustedSyncSHA256(entriesCanonical) != request.ciphertextInventoryHash) fail("ciphertextInventoryHash");
}

}  // namespace orvel::trusted_ipc
