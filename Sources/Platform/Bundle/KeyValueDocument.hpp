#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::platform::bundle {

// One JSON object of keys and values read once and kept immutable: the shape
// shared by the bundle information and the entitlements.
class KeyValueDocument {
public:
    KeyValueDocument() : values_(json::Json::object()) {}
    // Throws BundleError(malformed) unless `values` is an object.
    explicit KeyValueDocument(json::Json values);

    // Reads a file holding one strict JSON object. Throws BundleError.
    static KeyValueDocument fromFile(const std::filesystem::path& file);

    // The value of `key`, or nullptr when absent.
    const json::Json* value(std::string_view key) const;
    // The value of `key` when it is a JSON string.
    std::optional<std::string> string(std::string_view key) const;
    const json::Json& values() const { return values_; }

private:
    json::Json values_;
};

}  // namespace orvel::platform::bundle
