/*
 * Derives the sign-in display state from the credentials text, using the lookup that
 * CoordinatorEnvFile offers. Each failed check returns the default value, so no host ever
 * accompanies a signed-out status.
 */
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"

#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

std::string DesktopCredentialStatus::hostLabel() const { return coordinatorHost.value_or("coordinator"); }

DesktopCredentialStatus DesktopCredentialStatus::parse(std::string_view text) {
    const auto token = CoordinatorEnvFile::firstAssignment(text, CoordinatorEnvFile::tokenKey);
    // Only the first assignment counts: an empty one means signed out even when a later line holds
    // a token.
    if (!token || token->empty()) return {};
    const auto address = CoordinatorEnvFile::firstAssignment(text, CoordinatorEnvFile::urlKey);
    if (!address) return {};
    const auto url = platform::url::Url::parse(*address);
    // The parser lower-cases the scheme and gives no host for an empty one.
    if (!url || (*url->scheme() != "https" && *url->scheme() != "http")) return {};
    if (!url->host() || url->host()->empty()) return {};
    return DesktopCredentialStatus{true, *url->host()};
}

DesktopCredentialStatus DesktopCredentialStatus::load(const std::filesystem::path& file) {
    const auto text = CoordinatorEnvFile::readText(file);
    // Read errors arrive here as no text, so the status cannot tell a missing file from a refused
    // one.
    return text ? parse(*text) : DesktopCredentialStatus{};
}

std::filesystem::path DesktopCredentialStatus::defaultEnvFileURL(const platform::system::SystemRoots& roots) {
    return CoordinatorEnvFile::defaultFile(roots);
}

}  // namespace orvel::sync_model
