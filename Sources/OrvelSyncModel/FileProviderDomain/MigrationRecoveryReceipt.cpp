#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

namespace json = platform::json;

std::string MigrationRecoveryReceipt::encoded() const {
    json::Json object = json::Json::object();
    object["generation"] = FileProviderIdentityMigration::currentGeneration;
    object["preservedPath"] = preservedPath;
    object["recordedAtMs"] = recordedAtMs;
    try {
        return object.dump();
    } catch (const json::Json::type_error& error) {
        throw json::JsonError(json::JsonError::Case::invalidJson, "$.preservedPath", error.what());
    }
}

}  // namespace orvel::sync_model
