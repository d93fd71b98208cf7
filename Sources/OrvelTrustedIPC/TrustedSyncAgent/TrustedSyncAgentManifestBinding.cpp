#include <algorithm>
#include <utility>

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
[[noreturn]] void refuseManifestField(std::string_view field) { throw TrustedXPCError::invalidRequest(std::string(field)); }

bool sameBytes(std::string_view text, ByteView bytes) { return std::ranges::equal(platform::crypto::bytesOf(text), bytes); }

// A text member of an object built from a decoded manifest.
const std::string& text(const nlohmann::json& object, const char* key) {
    return object.at(key).get_ref<const std::string&>();
}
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
        refuseManifestField("signedManifestData.manifest");
    } catch (const nlohmann::json::exception&) {
        refuseManifestField("signedManifestData.manifest");
    }

    // The decoded manifest moves into its JSON object, read from there on.
    // The manifest's own object is the "manifest" member of the signed one,
    // and the entries object its "entries" member: each is built once and
    // written where it lies.
    const nlohmann::json signedObject = std::move(signedManifest).jsonObject();
    const nlohmann::json& manifestObject = signedObject.at("manifest");
    const nlohmann::json& entriesObject = manifestObject.at("entries");
    std::string signedCanonical, manifestCanonical;
    try {
        signedCanonical = TrustedIPCCanonicalJSON::encode(signedObject);
        manifestCanonical = TrustedIPCCanonicalJSON::encode(manifestObject);
    } catch (const TrustedIPCValidationError&) {
        refuseManifestField("signedManifestData.canonical");
    }

    const auto signature = platform::encoding::tryBase64Decode(text(signedObject, "sig"));
    if (!sameBytes(signedCanonical, request.signedManifestData) ||
        !sameBytes(manifestCanonical, signedEnvelope.canonicalPayload) || !signature ||
        *signature != signedEnvelope.signature ||
        !TrustedSyncAgentWireValidation::sameText(text(signedObject, "signer_key_id"), signedEnvelope.signerKeyID) ||
        !TrustedSyncAgentWireValidation::sameText(text(manifestObject, "scopeId"), request.repositoryID) ||
        !TrustedSyncAgentWireValidation::sameText(text(manifestObject, "commit_id"), request.semanticCommitHash)) {
        refuseManifestField("signedManifestData.binding");
    }

    for (const auto& [logicalID, ciphertextID] : entriesObject.get_ref<const nlohmann::json::object_t&>()) {
        if (!TrustedWirePatterns::hash(logicalID)) refuseManifestField("signedManifestData.entries.logicalID");
        if (!TrustedWirePatterns::hash(ciphertextID.get_ref<const std::string&>())) {
            refuseManifestField("signedManifestData.entries.ciphertextID");
        }
    }
    std::string entriesCanonical;
    try {
        entriesCanonical = TrustedIPCCanonicalJSON::encode(entriesObject);
    } catch (const TrustedIPCValidationError&) {
        refuseManifestField("signedManifestData.entries");
    }
    if (trustedSyncSHA256(platform::crypto::bytesOf(entriesCanonical)) != request.ciphertextInventoryHash) {
        refuseManifestField("ciphertextInventoryHash");
    }
}

}  // namespace orvel::trusted_ipc
