#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/System/SystemRoots.hpp"

namespace orvel::sync_model {

// Whether this Mac is signed in, as the credentials file tells it, and to
// which coordinator host: for the user interface only. Not signed in always
// comes without a host.
struct DesktopCredentialStatus {
    bool isSignedIn = false;
    std::optional<std::string> coordinatorHost;

    // The host, or "coordinator" when there is none.
    std::string hostLabel() const;

    // Signed in when the first "ORVEL_COORDINATOR_TOKEN" assignment is not
    // empty and the first "ORVEL_COORDINATOR_URL" assignment is an absolute
    // "https" or "http" address (any host) with a host, kept as written.
    static DesktopCredentialStatus parse(std::string_view text);
    // The status of the file; a missing, unreadable or non-UTF-8 file is not
    // signed in. Never throws.
    static DesktopCredentialStatus load(const std::filesystem::path& file);
    // <home>/Library/Application Support/Quillbank/coordinator.env
    static std::filesystem::path defaultEnvFileURL(const platform::system::SystemRoots& roots);

    friend bool operator==(const DesktopCredentialStatus&, const DesktopCredentialStatus&) = default;
};

}  // namespace orvel::sync_model
