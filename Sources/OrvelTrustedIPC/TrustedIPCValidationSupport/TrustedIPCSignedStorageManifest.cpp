/*
 * Converts a signed manifest to JSON bytes and back, leaving the manifest part to
 * TrustedIPCStorageManifest. Encoding goes from jsonObject() to the canonical writer; decoding
 * goes from strict parsing through a JsonView to fromJSON(). The signature is carried as text and
 * is not verified here.
 */
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSignedStorageManifest.hpp"

#include <utility>

#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_ipc {

namespace json = platform::json;

nlohmann::json TrustedIPCSignedStorageManifest::jsonObject() const& {
    nlohmann::json object = nlohmann::json::object();
    object["manifest"] = manifest.jsonObject();
    object["sig"] = sig;
    object["signer_key_id"] = signer_key_id;
    return object;
}

nlohmann::json TrustedIPCSignedStorageManifest::jsonObject() && {
    nlohmann::json object = nlohmann::json::object();
    // The cast selects the manifest's own moving overload; without it the named member is an
    // lvalue and its entries would be copied.
    object["manifest"] = std::move(manifest).jsonObject();
    object["sig"] = std::move(sig);
    object["signer_key_id"] = std::move(signer_key_id);
    return object;
}

platform::crypto::Bytes TrustedIPCSignedStorageManifest::encodedJSON() const {
    json::CanonicalJsonOptions options;
    options.keyOrder = json::KeyOrder::platformSorted;
    return platform::crypto::toBytes(json::writeCanonical(jsonObject(), options));
}

TrustedIPCSignedStorageManifest TrustedIPCSignedStorageManifest::fromJSON(const json::JsonView& object) {
    if (!object.isObject()) object.fail(json::JsonError::Case::wrongType, "expected an object");
    TrustedIPCSignedStorageManifest signedManifest;
    signedManifest.manifest = TrustedIPCStorageManifest::fromJSON(object.at("manifest"));
    signedManifest.sig = object.string("sig");
    signedManifest.signer_key_id = object.string("signer_key_id");
    return signedManifest;
}

TrustedIPCSignedStorageManifest TrustedIPCSignedStorageManifest::decodeJSON(platform::crypto::ByteView bytes) {
    // The parsed value stays in a named local, so it is alive for as long as fromJSON() reads
    // through the view.
    const nlohmann::json value = json::parseStrict(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return fromJSON(json::JsonView(value));
}

}  // namespace orvel::trusted_ipc
