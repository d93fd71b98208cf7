#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::trusted_core {

// Owners, groups and flags that the production table names, in their Linux
// values: the administrators' group and the system "no unlink" flag have no
// Linux counterpart, so they become group 0 and no flag.
struct TrustedPlatformOwnershipTable {
    static constexpr std::uint32_t rootUser = 0;
    static constexpr std::uint32_t wheelGroup = 0;
    static constexpr std::uint32_t adminGroup = 0;        // group 80 on the original platform
    static constexpr std::uint32_t systemNoUnlinkFlag = 0;  // SF_NOUNLINK on the original platform
};

struct TrustedProductionDirectoryPolicy {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint16_t permissions = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const TrustedProductionDirectoryPolicy&, const TrustedProductionDirectoryPolicy&) = default;
};

// The fixed owner, group, mode and flags of every directory from the system
// root down into the trusted tree. Paths are logical: "/" is the injected
// system root, and every path is kept exactly as written below it.
struct TrustedProductionHierarchy {
    TrustedProductionHierarchy() = delete;

    static constexpr std::string_view applicationSupportPath = "/Library/Application Support";
    static constexpr std::string_view quillbankPath = "/Library/Application Support/Quillbank";
    static const std::string& publicTrustPath();
    static const std::string& trustedPath();
    static TrustedProductionDirectoryPolicy rootDirectoryPolicy();

    static std::optional<TrustedProductionDirectoryPolicy> directoryPolicy(std::string_view absolutePath);
    static std::optional<std::vector<TrustedProductionDirectoryPolicy>> policies(
        const std::vector<std::string>& absoluteComponents);
    static std::optional<std::vector<TrustedProductionDirectoryPolicy>> anchoredPolicies(
        const std::vector<std::string>& absoluteComponents);
};

}  // namespace orvel::trusted_core
