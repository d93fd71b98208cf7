#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityDescriptorRelease.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationLimits.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceAncestryAuthority.hpp"

namespace orvel::trusted_core_service {

// The state of a scan of one legacy source root. Owns `retainedParentFD` when
// it holds one and closes it when it goes; the ancestry authority is shared
// and closes its own descriptors when its last holder lets go.
class TrustedCompatibilityBackingRootScanner {
public:
    struct Settings {
        std::filesystem::path rootURL;
        std::uint32_t expectedOwner = 0;
        TrustedCompatibilityMigrationLimits limits;
        bool productionBoundary = false;
        std::optional<std::string> originParentIdentityDigestOverride;
        std::optional<std::string> originRootIdentityDigestOverride;
        std::optional<std::int32_t> retainedParentFD;
        std::optional<std::string> retainedRootName;
        std::shared_ptr<const TrustedCompatibilitySourceAncestryAuthority> sourceAncestryAuthority;
    };

    explicit TrustedCompatibilityBackingRootScanner(Settings settings, TrustedCompatibilityDescriptorClose close = {});
    ~TrustedCompatibilityBackingRootScanner();
    TrustedCompatibilityBackingRootScanner(const TrustedCompatibilityBackingRootScanner&) = delete;
    TrustedCompatibilityBackingRootScanner& operator=(const TrustedCompatibilityBackingRootScanner&) = delete;

    const Settings& settings() const noexcept { return settings_; }

private:
    Settings settings_;
    TrustedCompatibilityDescriptorClose close_;
};

namespace compatibility_detail {

// The budget of retained UTF-8 bytes while identities are decoded during a
// scan. Owns no descriptor.
struct CompatibilityIdentityDecodeAuthority {
    TrustedCompatibilityMigrationLimits limits;
    std::int64_t maximumRetainedUTF8Bytes = 0;
    std::int64_t retainedUTF8Bytes = 0;
};

}  // namespace compatibility_detail

}  // namespace orvel::trusted_core_service
