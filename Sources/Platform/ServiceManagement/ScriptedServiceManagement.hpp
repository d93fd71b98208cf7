#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/ServiceManagement/ServiceManagement.hpp"

namespace orvel::platform::service_management {

// Service management for tests: answers the status scripted for a property
// list (notFound when none is) and records every property list asked about
// and every opening of the login-items settings (which succeed unless the
// test says otherwise).
class ScriptedServiceManagement final : public ServiceManagement {
public:
    void setLegacyLoginItemStatus(const std::filesystem::path& plist, std::int64_t status);
    std::int64_t legacyLoginItemStatus(const std::filesystem::path& plist) override;
    std::vector<std::filesystem::path> queries() const;

    bool openLoginItemsSettings() override;
    void setLoginItemsSettingsOpen(bool opens);
    int loginItemsSettingsOpenings() const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::int64_t> statuses_;
    std::vector<std::filesystem::path> queries_;
    bool loginItemsSettingsOpen_ = true;
    int loginItemsSettingsOpenings_ = 0;
};

}  // namespace orvel::platform::service_management
