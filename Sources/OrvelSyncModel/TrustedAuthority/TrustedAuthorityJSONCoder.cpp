/*
 * Writes a JSON value as compact text, turning the library's type_error into JsonError.
 */
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityJSONCoder.hpp"

namespace orvel::sync_model {

std::string TrustedAuthorityJSONCoder::writeText(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::ordered_json::type_error& error) {
        // The path is the document root, whichever member holds the bad text.
        throw platform::json::JsonError(platform::json::JsonError::Case::invalidJson, "$",
                                        std::string("text that is not valid UTF-8: ") + error.what());
    }
}

}  // namespace orvel::sync_model
