/*
 * Closes lists of descriptors through a supplied closer or the system call, without repeating a
 * number.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityDescriptorRelease.hpp"

#include <algorithm>

#include <unistd.h>

namespace orvel::trusted_core_service {

TrustedCompatibilityDescriptorClose TrustedCompatibilityDescriptorRelease::systemClose() {
    return [](std::int32_t fd) { (void)::close(fd); };
}

void TrustedCompatibilityDescriptorRelease::closeEachOnce(const std::vector<std::int32_t>& descriptors,
                                                          const TrustedCompatibilityDescriptorClose& close) {
    std::vector<std::int32_t> closed;
    closed.reserve(descriptors.size());
    for (const std::int32_t fd : descriptors) {
        // A closed number can be reused by the next open, so closing it twice could hit an
        // unrelated file. {5, -1, 5, 7} closes 5, then 7.
        if (fd < 0 || std::find(closed.begin(), closed.end(), fd) != closed.end()) continue;
        closed.push_back(fd);
        if (close) {
            close(fd);
        } else {
            (void)::close(fd);
        }
    }
}

}  // namespace orvel::trusted_core_service
