/*
 * Turns the control state into a JSON text and back, and reads it from a file in the container
 * directory; read hands the file's bytes to decode, and either gives nullopt instead of a partly
 * filled state.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Files/ContainerDirectory.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

namespace json = platform::json;

std::string FileProviderControlState::encoded() const {
    json::Json object = json::Json::object();
    // Written from the constant, not from a field: decode compares it with the same constant, so a
    // text of another generation yields no state.
    object["generation"] = FileProviderIdentityMigration::currentGeneration;
    object["epoch"] = epoch;
    if (runtimeIdentity) {
        object["runtimeIdentity"] = *runtimeIdentity;
    }
    object["active"] = active;
    return object.dump();
}

std::optional<FileProviderControlState> FileProviderControlState::decode(std::string_view bytes) {
    try {
        const json::Json document = json::parseStrict(bytes);
        const json::JsonView root(document);
        if (!root.isObject() || root.string("generation") != FileProviderIdentityMigration::currentGeneration) {
            return std::nullopt;
        }
        FileProviderControlState state;
        state.epoch = root.string("epoch");
        state.runtimeIdentity = root.optionalString("runtimeIdentity");
        state.active = root.boolean("active");
        // encoded does not check the epoch, so a state whose epoch is no UUID can be written but
        // does not read back.
        if (!platform::crypto::Uuid::parse(state.epoch)) {
            return std::nullopt;
        }
        return state;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<FileProviderControlState> FileProviderControlState::read(
    const std::optional<std::filesystem::path>& containerURL) {
    if (!containerURL) {
        return std::nullopt;
    }
    const auto file = platform::files::readBoundedFile(*containerURL / fileName, readLimit);
    if (!file.ok()) {
        return std::nullopt;
    }
    return decode(file.bytes);
}

}  // namespace orvel::sync_model
