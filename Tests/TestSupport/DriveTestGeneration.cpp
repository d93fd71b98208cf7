/*
 * Derives both sides of a test generation, the control state on disk and the domain's user
 * information, from the one `epoch` constant, so the two agree without being passed around.
 */
#include "TestSupport/DriveTestGeneration.hpp"

#include <utility>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

namespace orvel::file_provider::testing {

void DriveTestGeneration::writeControlState(const std::filesystem::path& controlContainer) {
    // The epoch goes in twice, as the first field and again as the second, so changing one alone
    // would leave a state whose two values disagree.
    sync_model::DurableAtomicFile::write(
        sync_model::FileProviderControlState{epoch, std::string(epoch), true}.encoded(),
        controlContainer / std::string(sync_model::FileProviderControlState::fileName), 0600);
}

platform::file_provider::FileProviderDomain::UserInfo DriveTestGeneration::userInfo() {
    return {{std::string(sync_model::FileProviderIdentityMigration::domainEpochUserInfoKey), epoch}};
}

platform::file_provider::FileProviderDomain DriveTestGeneration::domain(std::string identifier,
                                                                        std::string displayName) {
    return {std::move(identifier), std::move(displayName), userInfo()};
}

}  // namespace orvel::file_provider::testing
