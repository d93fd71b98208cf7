#include "Platform/ServiceRegistration/ScriptedServiceRegistrar.hpp"

#include "Platform/ServiceManagement/ServiceManagement.hpp"

namespace orvel::platform::service_registration {

using Raw = service_management::LoginItemStatusRawValue;

void ScriptedServiceRegistrar::setStatus(const std::string& unit, std::int64_t status) {
    const std::lock_guard guard(lock_);
    statuses_[unit] = status;
}

void ScriptedServiceRegistrar::refuseRegister(const std::string& unit, std::string description) {
    const std::lock_guard guard(lock_);
    registerRefusals_[unit] = std::move(description);
}

void ScriptedServiceRegistrar::refuseUnregister(const std::string& unit, std::string description) {
    const std::lock_guard guard(lock_);
    unregisterRefusals_[unit] = std::move(description);
}

void ScriptedServiceRegistrar::setCompleteAtOnce(bool value) {
    const std::lock_guard guard(lock_);
    completeAtOnce_ = value;
}

std::int64_t ScriptedServiceRegistrar::status(const ServiceUnit& unit) {
    const std::lock_guard guard(lock_);
    calls_.push_back({"status", unit});
    const auto found = statuses_.find(unit.name);
    return found == statuses_.end() ? Raw::notFound : found->second;
}

void ScriptedServiceRegistrar::registerUnit(const ServiceUnit& unit) {
    const std::lock_guard guard(lock_);
    calls_.push_back({"register", unit});
    if (const auto refusal = registerRefusals_.find(unit.name); refusal != registerRefusals_.end())
        throw ServiceRegistrationError(ServiceRegistrationError::Case::refused, refusal->second);
    statuses_[unit.name] = Raw::enabled;
}

void ScriptedServiceRegistrar::unregisterUnit(const ServiceUnit& unit, UnregisterCompletion completion) {
    std::exception_ptr error;
    {
        const std::lock_guard guard(lock_);
        calls_.push_back({"unregister", unit});
        if (!completeAtOnce_) {
            completions_.push_back(std::move(completion));
            return;
        }
        if (const auto refusal = unregisterRefusals_.find(unit.name); refusal != unregisterRefusals_.end()) {
            error = std::make_exception_ptr(
                ServiceRegistrationError(ServiceRegistrationError::Case::refused, refusal->second));
        } else {
            statuses_[unit.name] = Raw::notRegistered;
        }
    }
    if (completion) completion(error);
}

void ScriptedServiceRegistrar::openApprovalSettings(const ServiceUnit& unit) noexcept {
    const std::lock_guard guard(lock_);
    calls_.push_back({"approval", unit});
}

std::vector<ScriptedServiceRegistrar::Call> ScriptedServiceRegistrar::calls() const {
    const std::lock_guard guard(lock_);
    return calls_;
}

std::optional<ServiceRegistrar::UnregisterCompletion> ScriptedServiceRegistrar::takeUnregisterCompletion() {
    const std::lock_guard guard(lock_);
    if (completions_.empty()) return std::nullopt;
    auto completion = std::move(completions_.front());
    completions_.erase(completions_.begin());
    return completion;
}

}  // namespace orvel::platform::service_registration
