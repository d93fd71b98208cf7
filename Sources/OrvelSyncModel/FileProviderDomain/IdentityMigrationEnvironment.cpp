#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"

namespace orvel::sync_model {

std::filesystem::path IdentityMigrationEnvironment::supportDirectoryIn(const platform::system::SystemRoots& roots) {
    return roots.inHome(supportDirectoryPath);
}

IdentityMigrationEnvironment IdentityMigrationEnvironment::system(
    const platform::system::SystemRoots& roots, std::optional<std::filesystem::path> appGroupContainer) {
    return IdentityMigrationEnvironment{
        std::make_shared<platform::crypto::SystemRandomSource>(),
        std::make_shared<platform::system::SystemClock>(),
        std::make_shared<platform::system::KernelBootSessionSource>(),
        supportDirectoryIn(roots),
        std::move(appGroupContainer),
        DurableFileManager::standard(),
    };
}

}  // namespace orvel::sync_model
