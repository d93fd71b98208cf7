#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCStorageManifest.hpp"

#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_ipc {

namespace json = platform::json;

nlohmann::json TrustedIPCStorageManifest::jsonObject() const {
    nlohmann::json object = nlohmann::json::object();
    object["commit_id"] = commit_id;
    object["scopeId"] = scopeId;
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [key, value] : entries) map[key] = value;
    object["entries"] = std::move(map);
    return object;
}

platform::crypto::Bytes TrustedIPCStorageManifest::encodedJSON() const {
    json::CanonicalJsonOptions options;
    options.keyOrder = json::KeyOrder::platformSorted;
    return platform::crypto::toBytes(json::writeCanonical(jsonObject(), options));
}

TrustedIPCStorageManifest TrustedIPCStorageManifest::fromJSON(const json::JsonView& object) {
    if (!object.isObject()) object.fail(json::JsonError::Case::wrongType, "expected an object");
    TrustedIPCStorageManifest manifest;
    manifest.commit_id = object.string("commit_id");
    manifest.scopeId = object.string("scopeId");
    const json::JsonView entries = object.at("entries");
    if (!entries.isObject()) entries.fail(json::JsonError::Case::wrongType, "expected an object");
    for (const auto& [key, value] : entries.members()) {
        manifest.entries.emplace_hint(manifest.entries.end(), key, value.asString());
    }
    return manifest;
}

TrustedIPCStorageManifest TrustedIPCStorageManifest::decodeJSON(platform::crypto::ByteView bytes) {
    const nlohmann::json value = json::parseStrict(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return fromJSON(json::JsonView(value));
}

}  // namespace orvel::trusted_ipc
