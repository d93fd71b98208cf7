#include "Platform/Settings/SettingsStore.hpp"

#include <cmath>

namespace orvel::platform::settings {

SettingsError::SettingsError(Case c, std::string detail)
    : std::runtime_error("settings: " + detail), case_(c), detail_(std::move(detail)) {}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
    auto stored = value(key);
    if (!stored) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*stored)) return *text;
    return std::nullopt;
}

std::optional<SettingValue> InMemorySettingsStore::value(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void InMemorySettingsStore::set(std::string_view key, SettingValue value) {
    if (const auto* number = std::get_if<double>(&value); number != nullptr && !std::isfinite(*number)) {
        throw SettingsError(SettingsError::Case::invalidValue, "a number that is not finite cannot be stored");
    }
    std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void InMemorySettingsStore::remove(std::string_view key) {
    std::lock_guard guard(lock_);
    auto found = values_.find(key);
    if (found != values_.end()) values_.erase(found);
}

}  // namespace orvel::platform::settings
