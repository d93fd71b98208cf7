/*
 * Converts a manifest to a JSON object or JSON bytes and reads it back. Both jsonObject()
 * overloads share one template that copies from an lvalue and empties an rvalue; encodedJSON()
 * uses the copying one, since it is const. decodeJSON() parses the bytes strictly and leaves the
 * checks of shape to fromJSON().
 */
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCStorageManifest.hpp"

#include <type_traits>
#include <utility>

#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_ipc {

namespace json = platform::json;

namespace {

// The JSON object of `manifest`, copied from an lvalue and moved from an rvalue.
template <typename Manifest>
nlohmann::json jsonObjectOf(Manifest&& manifest) {
    // Manifest deduces to a reference type for an lvalue argument and to a plain type for an
    // rvalue, which tells the two cases apart.
    constexpr bool moving = !std::is_lvalue_reference_v<Manifest>;
    nlohmann::json object = nlohmann::json::object();
    // Each forward moves out just the member it names, so the other fields are still intact on the
    // next lines.
    object["commit_id"] = std::forward<Manifest>(manifest).commit_id;
    object["scopeId"] = std::forward<Manifest>(manifest).scopeId;
    nlohmann::json map = nlohmann::json::object();
    auto& members = map.get_ref<nlohmann::json::object_t&>();
    // Both maps hold their keys in the same order.
    if constexpr (moving) {
        while (!manifest.entries.empty()) {
            // Keys of a map are const in place, so the node is taken out to make its key movable;
            // the loop ends when entries is empty.
            auto node = manifest.entries.extract(manifest.entries.begin());
            members.emplace_hint(members.end(), std::move(node.key()), std::move(node.mapped()));
        }
    } else {
        for (const auto& [key, value] : manifest.entries) members.emplace_hint(members.end(), key, value);
    }
    object["entries"] = std::move(map);
    return object;
}

}  // namespace

nlohmann::json TrustedIPCStorageManifest::jsonObject() const& { return jsonObjectOf(*this); }

nlohmann::json TrustedIPCStorageManifest::jsonObject() && { return jsonObjectOf(std::move(*this)); }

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
        // The end hint only speeds up keys that come in order; other orders still insert
        // correctly, and a repeated key would keep its first value.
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
