#include "Platform/ServiceManagement/ScriptedServiceManagement.hpp"

namespace orvel::platform::service_management {

void ScriptedServiceManagement::setLegacyLoginItemStatus(const std::filesystem::path& plist, std::int64_t status) {
    const std::lock_guard guard(mutex_);
    statuses_[plist] = status;
}

std::int64_t ScriptedServiceManagement::legacyLoginItemStatus(const std::filesystem::path& plist) {
    const std::lock_guard guard(mutex_);
    queries_.push_back(plist);
    const auto found = statuses_.find(plist);
    return found == statuses_.end() ? LoginItemStatusRawValue::notFound : found->second;
}

std::vector<std::filesystem::path> ScriptedServiceManagement::queries() const {
    const std::lock_guard guard(mutex_);
    return queries_;
}

bool ScriptedServiceManagement::openLoginItemsSettings() {
    const std::lock_guard guard(mutex_);
    ++loginItemsSettingsOpenings_;
    return loginItemsSettingsOpen_;
}

void ScriptedServiceManagement::setLoginItemsSettingsOpen(bool opens) {
    const std::lock_guard guard(mutex_);
    loginItemsSettingsOpen_ = opens;
}

int ScriptedServiceManagement::loginItemsSettingsOpenings() const {
    const std::lock_guard guard(mutex_);
    return loginItemsSettingsOpenings_;
}

}  // namespace orvel::platform::service_management
