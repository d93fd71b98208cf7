/*
 * Takes over a chain of directory descriptors together with the functions that sync and close
 * them, and on destruction hands all the descriptors to one closing routine, last link first.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityStagingAuthority.hpp"

namespace orvel::trusted_core_service {

TrustedCompatibilityStagingAuthority::TrustedCompatibilityStagingAuthority(
    std::filesystem::path diagnosticRootURL, std::uint32_t expectedOwner, std::uint32_t expectedGroup,
    std::vector<Link> links, TrustedCompatibilityDirectorySync directorySync, TrustedCompatibilityDescriptorClose close)
    : diagnosticRootURL_(std::move(diagnosticRootURL)),
      expectedOwner_(expectedOwner),
      expectedGroup_(expectedGroup),
      links_(std::move(links)),
      directorySync_(std::move(directorySync)),
      close_(std::move(close)) {}

TrustedCompatibilityStagingAuthority::~TrustedCompatibilityStagingAuthority() {
    std::vector<std::int32_t> order;
    order.reserve(links_.size() * 2);
    // Links (parent 3, child 4) and (parent 4, child 5) give the order 5, 4, 4, 3: a directory
    // shared by two links is listed twice, and the closing routine has to skip the repeat.
    for (auto link = links_.rbegin(); link != links_.rend(); ++link) {
        order.push_back(link->childFD);
        order.push_back(link->parentFD);
    }
    TrustedCompatibilityDescriptorRelease::closeEachOnce(order, close_);
}

}  // namespace orvel::trusted_core_service
