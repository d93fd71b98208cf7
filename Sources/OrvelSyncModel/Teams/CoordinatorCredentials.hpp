#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/System/SystemRoots.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

// The coordinator address and bearer token of the credentials file
// "coordinator.env", as the team client reads them. The token is a
// credential: nothing here logs, shows or writes it.
struct CoordinatorCredentials {
    platform::url::Url baseURL;
    std::string token;

    // "Library/Application Support/Quillbank/coordinator.env" in the home
    // folder.
    static std::filesystem::path defaultEnvFileURL(const platform::system::SystemRoots& roots);

    // The credentials of the file's text: the first "ORVEL_COORDINATOR_URL"
    // and the first "ORVEL_COORDINATOR_TOKEN" assignment (other keys
    // ignored; a missing key reads as empty). None when the token is empty,
    // the address is no URL, or the address may not receive a token
    // (TrustedCoordinatorEndpoint). The URL is kept as written.
    static std::optional<CoordinatorCredentials> parse(std::string_view text);
    // parse() of the file read as UTF-8; none when it cannot be read
    // (missing, unreadable, not UTF-8).
    static std::optional<CoordinatorCredentials> load(const std::filesystem::path& file);

    friend bool operator==(const CoordinatorCredentials&, const CoordinatorCredentials&) = default;
};

}  // namespace orvel::sync_model
