#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityDescriptorRelease.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core_service {

// The roles of the directories from the file-system root down to a legacy
// source root, in that order.
enum class TrustedCompatibilitySourceAncestryComponent {
    root,
    users,
    userHome,
    userLibrary,
    userApplicationSupport,
    quillbank,
    drive,
};

template <>
struct TrustedCompatibilityEnumTexts<TrustedCompatibilitySourceAncestryComponent> {
    static constexpr std::array<std::string_view, 7> texts{
        "root", "users", "userHome", "userLibrary", "userApplicationSupport", "quillbank", "drive"};
};

// The open directories of a source's ancestry, held while the source is
// scanned. Owns every descriptor it names: when it goes it closes each link's
// child and then its parent, from the last link to the first, and finally the
// anchor, each distinct descriptor once.
class TrustedCompatibilitySourceAncestryAuthority {
public:
    struct Link {
        std::int32_t parentFD = -1;
        std::int32_t childFD = -1;
        std::string name;  // the child's name in the parent
        TrustedCompatibilitySourceAncestryComponent component = TrustedCompatibilitySourceAncestryComponent::root;
        platform::files::FileStat parentIdentity;
        platform::files::FileStat childIdentity;
    };

    TrustedCompatibilitySourceAncestryAuthority(std::int32_t anchorFD, platform::files::FileStat anchorIdentity,
                                                std::uint32_t userID, std::uint32_t userPrimaryGroup,
                                                std::vector<Link> links,
                                                TrustedCompatibilityDescriptorClose close = {});
    ~TrustedCompatibilitySourceAncestryAuthority();
    TrustedCompatibilitySourceAncestryAuthority(const TrustedCompatibilitySourceAncestryAuthority&) = delete;
    TrustedCompatibilitySourceAncestryAuthority& operator=(const TrustedCompatibilitySourceAncestryAuthority&) = delete;

    std::int32_t anchorFD() const noexcept { return anchorFD_; }
    const platform::files::FileStat& anchorIdentity() const noexcept { return anchorIdentity_; }
    std::uint32_t userID() const noexcept { return userID_; }
    std::uint32_t userPrimaryGroup() const noexcept { return userPrimaryGroup_; }
    const std::vector<Link>& links() const noexcept { return links_; }

private:
    std::int32_t anchorFD_;
    platform::files::FileStat anchorIdentity_;
    std::uint32_t userID_;
    std::uint32_t userPrimaryGroup_;
    std::vector<Link> links_;
    TrustedCompatibilityDescriptorClose close_;
};

}  // namespace orvel::trusted_core_service
