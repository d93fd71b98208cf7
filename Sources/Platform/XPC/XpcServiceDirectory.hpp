#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/System/SystemRoots.hpp"

namespace orvel::platform::xpc {

// Where a named service listens: one socket file per service name in the run
// directory under the system root, "<root>/run/<service name>".
struct XpcServiceDirectory {
    static constexpr std::string_view runDirectory = "/run";

    // Throws std::invalid_argument for a name that is not one plain path
    // component (empty, ".", "..", holding "/" or NUL, or over 100 bytes, the
    // room a socket address leaves once a short root is added).
    static std::filesystem::path socketPath(const system::SystemRoots& roots, std::string_view serviceName);
};

}  // namespace orvel::platform::xpc
