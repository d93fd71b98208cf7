#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/ServiceManagement/ServiceManagement.hpp"
#include "Platform/ServiceManagement/SystemctlRunner.hpp"

namespace orvel::platform::service_management {

// Service management over systemd user units. The launch agent of a property
// list "<label>.plist" runs as the user unit "<label>.service"; its status is
// what `systemctl --user is-enabled <label>.service` answers:
//
//   enabled, enabled-runtime, static, indirect, alias, generated, transient -> enabled
//   disabled, linked, linked-runtime                                         -> notRegistered
//   masked, masked-runtime (the user blocked it)                             -> requiresApproval
//   not-found, or no answer and "not found"/"No such file" on standard error
//     in a message that names the unit                                       -> notFound
//   anything else (no answer, an unknown word, a bus that cannot be reached,
//     systemctl not run)                                                     -> unrecognized
//
// A label that is empty, starts with "-" or holds characters outside
// [A-Za-z0-9:_.@-] names no unit: notFound, without running systemctl.
class SystemctlServiceManagement final : public ServiceManagement {
public:
    explicit SystemctlServiceManagement(SystemctlRunner& runner) : runner_(runner) {}

    std::int64_t legacyLoginItemStatus(const std::filesystem::path& plist) override;
    // systemd has no settings pane of the user's units: always false,
    // nothing is run.
    bool openLoginItemsSettings() override;

    // The status for one is-enabled answer about `unit` (the table above).
    static std::int64_t statusFromIsEnabled(const SystemctlResult& result, std::string_view unit);
    // "<label>.service" for ".../<label>.plist", or empty when the label names no unit.
    static std::string unitName(const std::filesystem::path& plist);

private:
    SystemctlRunner& runner_;
};

}  // namespace orvel::platform::service_management
