#include "Platform/System/HostPlatformVersion.hpp"

#include <system_error>

namespace orvel::platform::system {

std::string OperatingSystemVersion::text() const {
    return std::to_string(majorVersion) + "." + std::to_string(minorVersion) + "." + std::to_string(patchVersion);
}

OperatingSystemVersion SystemdHostPlatformVersion::current() const {
    std::error_code error;
    // Follows links, as the marker is a folder systemd makes at boot; an
    // unreadable path counts as absent.
    if (std::filesystem::is_directory(root_ / "run/systemd/system", error)) {
        return serviceManagerRelease;
    }
    return {};
}

}  // namespace orvel::platform::system
