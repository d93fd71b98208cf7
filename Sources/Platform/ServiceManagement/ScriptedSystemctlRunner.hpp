#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ServiceManagement/SystemctlRunner.hpp"

namespace orvel::platform::service_management {

// A systemctl that is never run: answers each call with the next scripted
// result (a not-completed run once the script is used up) and records the
// arguments of every call.
class ScriptedSystemctlRunner final : public SystemctlRunner {
public:
    void enqueue(SystemctlResult result);
    SystemctlResult run(const std::vector<std::string>& arguments) override;
    std::vector<std::vector<std::string>> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<SystemctlResult> script_;
    std::size_t next_ = 0;
    std::vector<std::vector<std::string>> calls_;
};

}  // namespace orvel::platform::service_management
