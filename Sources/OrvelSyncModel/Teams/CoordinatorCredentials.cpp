/*
 * Reads the coordinator address and token out of the credentials text, and yields them only as a
 * complete pair that passed the endpoint check. Loading from a file goes through the same parse.
 */
#include "OrvelSyncModel/Teams/CoordinatorCredentials.hpp"

#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"

namespace orvel::sync_model {

std::filesystem::path CoordinatorCredentials::defaultEnvFileURL(const platform::system::SystemRoots& roots) {
    return CoordinatorEnvFile::defaultFile(roots);
}

std::optional<CoordinatorCredentials> CoordinatorCredentials::parse(std::string_view text) {
    // A missing token and an empty one are treated alike from here on.
    const std::string token = CoordinatorEnvFile::firstAssignment(text, CoordinatorEnvFile::tokenKey).value_or("");
    if (token.empty()) return std::nullopt;
    const std::string address = CoordinatorEnvFile::firstAssignment(text, CoordinatorEnvFile::urlKey).value_or("");
    auto url = platform::url::Url::parse(address);
    // The null test must come first, since the endpoint check dereferences the URL.
    if (!url || !TrustedCoordinatorEndpoint::accepts(*url)) return std::nullopt;
    return CoordinatorCredentials{std::move(*url), token};
}

std::optional<CoordinatorCredentials> CoordinatorCredentials::load(const std::filesystem::path& file) {
    const auto text = CoordinatorEnvFile::readText(file);
    if (!text) return std::nullopt;
    return parse(*text);
}

}  // namespace orvel::sync_model
