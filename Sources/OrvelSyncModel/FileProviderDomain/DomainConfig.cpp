/*
 * Builds the drive's configuration and turns it into the host's domain value. The team factory
 * only joins the two parts of the app-group identifier and passes the result to the container
 * factory, so the other fields are set in one place. makeDomain changes neither the configuration
 * nor the host.
 */
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

namespace orvel::sync_model {

DomainConfig DomainConfig::quillbankWithTeamID(std::string_view teamID) {
    return quillbankWithAppGroupContainer(std::string(teamID) + std::string(AppGroup::suffix));
}

DomainConfig DomainConfig::quillbankWithAppGroupContainer(std::string_view appGroupContainer) {
    return DomainConfig{std::string(driveIdentifier), Brand::productName(), std::string(appGroupContainer), false};
}

platform::file_provider::FileProviderDomain DomainConfig::makeDomain(const std::optional<std::string>& generationEpoch,
                                                                     bool hostKeepsUserInfo) const {
    platform::file_provider::FileProviderDomain domain{identifier, displayName, std::nullopt};
    // When the host drops user information the epoch is left out, and the registrar's listing then
    // reads the identity from the control state.
    if (hostKeepsUserInfo && generationEpoch) {
        domain.userInfo = platform::file_provider::FileProviderDomain::UserInfo{
            {std::string(FileProviderIdentityMigration::domainEpochUserInfoKey), *generationEpoch}};
    }
    return domain;
}

}  // namespace orvel::sync_model
