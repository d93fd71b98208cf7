#pragma once

#include <cstdint>
#include <filesystem>

namespace orvel::platform::service_management {

// Status raw values of a login item as the service management numbers them.
struct LoginItemStatusRawValue {
    LoginItemStatusRawValue() = delete;

    static constexpr std::int64_t notRegistered = 0;
    static constexpr std::int64_t enabled = 1;
    static constexpr std::int64_t requiresApproval = 2;
    static constexpr std::int64_t notFound = 3;
    // An answer outside the four above (an implementation's own value).
    static constexpr std::int64_t unrecognized = -1;
};

// The system's management of per-user background services. On Linux the
// services are systemd user units (SystemctlServiceManagement); tests use
// ScriptedServiceManagement.
class ServiceManagement {
public:
    virtual ~ServiceManagement() = default;

    // The status raw value of the launch agent whose property list lies at
    // `plist`, as a legacy login item (LoginItemStatusRawValue). Never throws:
    // a status that cannot be found out is reported as a value too.
    virtual std::int64_t legacyLoginItemStatus(const std::filesystem::path& plist) = 0;

    // Opens the system's settings of the login items for the user. False
    // when the system has no such settings to show. Never throws.
    virtual bool openLoginItemsSettings() = 0;
};

}  // namespace orvel::platform::service_management
