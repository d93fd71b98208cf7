#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationStagerFaultPoint.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityStagingAuthority.hpp"

namespace orvel::trusted_core_service {

// Called at each named point of the stager's steps; a throw ends the step
// there, leaving the durable state reached so far. May run on any thread.
using TrustedCompatibilityMigrationStagerFaultInjector =
    std::function<void(TrustedCompatibilityMigrationStagerFaultPoint)>;

// The state of the component that freezes, clones and stages a legacy source:
// the staging authority of its staging root, the expected owner, the bound on
// a canonical source inventory and its fault injector, fixed at construction.
class TrustedCompatibilityMigrationStager final {
public:
    // Opens the staging root `rootURL`, an absolute path resolved below
    // `systemRoot`, as a chain of directory descriptors from the system root
    // down, never following a symbolic link, and proves every directory of
    // the chain (type, owner, group, exact permissions, flags, no extended
    // ACL, and that its name in its parent still leads to it):
    // - with `productionBoundary`, against the production hierarchy's
    //   policy of each path (the staging root must lie where that hierarchy
    //   names a policy);
    // - otherwise each directory, the system root included, must be owned by
    //   `expectedOwner` and its primary group with mode 0700 and no flags.
    // A malformed root location, a symbolic link or non-directory in the
    // chain or a directory that fails its policy is `stagingCorrupt`; a
    // failed call is `ioFailure(errno)`. Nothing opened is kept on failure.
    // An absent `stagingDirectorySync` becomes a full sync of the directory
    // (`ioFailure(errno)` when it fails).
    TrustedCompatibilityMigrationStager(const std::filesystem::path& systemRoot, const std::filesystem::path& rootURL,
                                        std::uint32_t expectedOwner, bool productionBoundary,
                                        std::optional<TrustedCompatibilityDirectorySync> stagingDirectorySync,
                                        std::int64_t maximumCanonicalSourceInventoryBytesForTesting,
                                        std::optional<TrustedCompatibilityMigrationStagerFaultInjector> faultInjector);

    const std::shared_ptr<const TrustedCompatibilityStagingAuthority>& authority() const noexcept { return authority_; }
    std::uint32_t expectedOwner() const noexcept { return expectedOwner_; }
    std::int64_t maximumCanonicalSourceInventoryBytes() const noexcept { return maximumCanonicalSourceInventoryBytes_; }
    const std::optional<TrustedCompatibilityMigrationStagerFaultInjector>& faultInjector() const noexcept {
        return faultInjector_;
    }

private:
    std::shared_ptr<const TrustedCompatibilityStagingAuthority> authority_;
    std::uint32_t expectedOwner_;
    std::int64_t maximumCanonicalSourceInventoryBytes_;
    std::optional<TrustedCompatibilityMigrationStagerFaultInjector> faultInjector_;
};

}  // namespace orvel::trusted_core_service
