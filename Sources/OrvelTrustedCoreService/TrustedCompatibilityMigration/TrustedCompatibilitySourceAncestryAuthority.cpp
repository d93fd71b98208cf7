/*
 * Takes over a chain of already opened directory descriptors at construction and gives them up on
 * destruction through the close callable it was handed.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceAncestryAuthority.hpp"

namespace orvel::trusted_core_service {

TrustedCompatibilitySourceAncestryAuthority::TrustedCompatibilitySourceAncestryAuthority(
    std::int32_t anchorFD, platform::files::FileStat anchorIdentity, std::uint32_t userID,
    std::uint32_t userPrimaryGroup, std::vector<Link> links, TrustedCompatibilityDescriptorClose close)
    : anchorFD_(anchorFD),
      anchorIdentity_(anchorIdentity),
      userID_(userID),
      userPrimaryGroup_(userPrimaryGroup),
      links_(std::move(links)),
      close_(std::move(close)) {}

TrustedCompatibilitySourceAncestryAuthority::~TrustedCompatibilitySourceAncestryAuthority() {
    std::vector<std::int32_t> order;
    order.reserve(links_.size() * 2 + 1);
    // One link's child is usually the next link's parent, so repeats are expected here: links 3 to
    // 4 and 4 to 5 under anchor 3 give 5, 4, 4, 3, 3, and closeEachOnce closes 5, 4, 3.
    for (auto link = links_.rbegin(); link != links_.rend(); ++link) {
        order.push_back(link->childFD);
        order.push_back(link->parentFD);
    }
    order.push_back(anchorFD_);
    TrustedCompatibilityDescriptorRelease::closeEachOnce(order, close_);
}

}  // namespace orvel::trusted_core_service
