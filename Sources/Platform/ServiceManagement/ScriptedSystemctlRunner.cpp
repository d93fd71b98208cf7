#include "Platform/ServiceManagement/ScriptedSystemctlRunner.hpp"

namespace orvel::platform::service_management {

void ScriptedSystemctlRunner::enqueue(SystemctlResult result) {
    const std::lock_guard guard(mutex_);
    script_.push_back(std::move(result));
}

SystemctlResult ScriptedSystemctlRunner::run(const std::vector<std::string>& arguments) {
    const std::lock_guard guard(mutex_);
    calls_.push_back(arguments);
    if (next_ >= script_.size()) return {};
    return script_[next_++];
}

std::vector<std::vector<std::string>> ScriptedSystemctlRunner::calls() const {
    const std::lock_guard guard(mutex_);
    return calls_;
}

}  // namespace orvel::platform::service_management
