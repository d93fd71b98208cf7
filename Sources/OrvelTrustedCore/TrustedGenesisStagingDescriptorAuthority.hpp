#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// Holds every directory from an anchor down to the genesis staging root open,
// each proven against its owner, group, mode and flags policy, and proves the
// whole chain again (identity of every descriptor and every name binding)
// before each use. Readers open staged files relative to `rootDescriptor()`.
class TrustedGenesisStagingDescriptorAuthority {
public:
    struct Policy {
        std::uint32_t owner = 0;
        std::uint32_t group = 0;
        std::uint16_t permissions = 0;
        std::uint32_t flags = 0;
    };

    // The production chain: the system root (standing for "/") down to
    // "Library/Application Support/Quillbank/Trusted/v2/migration-staging".
    static std::unique_ptr<TrustedGenesisStagingDescriptorAuthority> production(
        const std::filesystem::path& systemRoot);
    // A test root and its parent, both owned by `expectedOwner` and its
    // primary group with mode 0700; the root must be its own real path.
    static std::unique_ptr<TrustedGenesisStagingDescriptorAuthority> test(const std::filesystem::path& rootURL,
                                                                         std::uint32_t expectedOwner);

    ~TrustedGenesisStagingDescriptorAuthority();
    TrustedGenesisStagingDescriptorAuthority(const TrustedGenesisStagingDescriptorAuthority&) = delete;
    TrustedGenesisStagingDescriptorAuthority& operator=(const TrustedGenesisStagingDescriptorAuthority&) = delete;

    std::uint32_t expectedOwner() const { return expectedOwner_; }
    std::uint32_t expectedGroup() const { return expectedGroup_; }

    // Revalidates, then returns the staging root's descriptor, which stays
    // owned by the authority.
    int rootDescriptor() const;
    void revalidate() const;

private:
    struct Link {
        int parentFD;
        int childFD;
        std::string name;
        platform::files::FileStat parent;
        platform::files::FileStat child;
        Policy parentPolicy;
        Policy childPolicy;
    };

    TrustedGenesisStagingDescriptorAuthority(std::uint32_t owner, std::uint32_t group, std::vector<Link> links);
    static std::unique_ptr<TrustedGenesisStagingDescriptorAuthority> walk(const std::filesystem::path& anchorPath,
                                                                          const std::vector<std::string>& components,
                                                                          const std::vector<Policy>& policies,
                                                                          bool strictComponents);

    std::uint32_t expectedOwner_;
    std::uint32_t expectedGroup_;
    std::vector<Link> links_;
};

}  // namespace orvel::trusted_core
