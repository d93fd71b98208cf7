#pragma once

#include <filesystem>

#include "Platform/Bundle/KeyValueDocument.hpp"

namespace orvel::platform::bundle {

// The main bundle's information: "Info.json" installed beside the executable,
// one JSON object of keys ("CFBundleDisplayName", "ORVELAppGroup", ...).
class BundleInfo : public KeyValueDocument {
public:
    static constexpr const char* fileName = "Info.json";

    BundleInfo() = default;
    explicit BundleInfo(json::Json values) : KeyValueDocument(std::move(values)) {}

    // Reads "Info.json" in `directory`. Throws BundleError.
    static BundleInfo fromDirectory(const std::filesystem::path& directory);
    // Like fromDirectory, but an absent file gives empty information.
    static BundleInfo fromDirectoryOrEmpty(const std::filesystem::path& directory);
};

// The process's own entitlements: "Entitlements.json" beside the executable,
// one JSON object from entitlement key to value.
class Entitlements : public KeyValueDocument {
public:
    static constexpr const char* fileName = "Entitlements.json";
    static constexpr const char* applicationGroupsKey = "com.apple.security.application-groups";

    Entitlements() = default;
    explicit Entitlements(json::Json values) : KeyValueDocument(std::move(values)) {}

    static Entitlements fromDirectory(const std::filesystem::path& directory);
    static Entitlements fromDirectoryOrEmpty(const std::filesystem::path& directory);
};

}  // namespace orvel::platform::bundle
