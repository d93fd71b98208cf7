#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityDescriptorRelease.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core_service {

// Syncs a directory given by descriptor; throws on failure. May run on any thread.
using TrustedCompatibilityDirectorySync = std::function<void(std::int32_t)>;

// The open directories that lead to a staging directory, each with the
// identity it had when opened and the policy it had to meet. Fixed at
// construction. When the last holder lets go it closes, from the last link to
// the first, each link's child and then its parent, every distinct descriptor
// once: inner directories before outer ones.
class TrustedCompatibilityStagingAuthority final {
public:
    struct DirectoryPolicy {
        std::uint32_t owner = 0;
        std::uint32_t group = 0;
        std::uint16_t permissions = 0;
        std::uint32_t flags = 0;
        friend bool operator==(const DirectoryPolicy&, const DirectoryPolicy&) = default;
    };

    struct Link {
        std::int32_t parentFD = -1;
        std::int32_t childFD = -1;
        std::string name;
        platform::files::FileStat parentIdentity;
        platform::files::FileStat childIdentity;
        DirectoryPolicy parentPolicy;
        DirectoryPolicy childPolicy;
    };

    TrustedCompatibilityStagingAuthority(std::filesystem::path diagnosticRootURL, std::uint32_t expectedOwner,
                                         std::uint32_t expectedGroup, std::vector<Link> links,
                                         TrustedCompatibilityDirectorySync directorySync,
                                         TrustedCompatibilityDescriptorClose close = {});
    ~TrustedCompatibilityStagingAuthority();
    TrustedCompatibilityStagingAuthority(const TrustedCompatibilityStagingAuthority&) = delete;
    TrustedCompatibilityStagingAuthority& operator=(const TrustedCompatibilityStagingAuthority&) = delete;

    const std::filesystem::path& diagnosticRootURL() const noexcept { return diagnosticRootURL_; }
    std::uint32_t expectedOwner() const noexcept { return expectedOwner_; }
    std::uint32_t expectedGroup() const noexcept { return expectedGroup_; }
    const std::vector<Link>& links() const noexcept { return links_; }
    const TrustedCompatibilityDirectorySync& directorySync() const noexcept { return directorySync_; }

private:
    std::filesystem::path diagnosticRootURL_;
    std::uint32_t expectedOwner_;
    std::uint32_t expectedGroup_;
    std::vector<Link> links_;
    TrustedCompatibilityDirectorySync directorySync_;
    TrustedCompatibilityDescriptorClose close_;
};

}  // namespace orvel::trusted_core_service
