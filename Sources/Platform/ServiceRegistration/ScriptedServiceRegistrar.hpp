#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ServiceRegistration/ServiceRegistrar.hpp"

namespace orvel::platform::service_registration {

// A registrar for tests. Status answers are scripted per unit name (3, not
// found, when none is); a register succeeds, sets the unit's status to 1 and
// is recorded, unless a refusal is scripted for it. An unregistration is
// recorded and its completion kept until the test calls it (or called at
// once, with success or the scripted refusal, when `completeAtOnce` is set).
class ScriptedServiceRegistrar final : public ServiceRegistrar {
public:
    struct Call {
        std::string verb;  // "status", "register", "unregister", "approval"
        ServiceUnit unit;
        friend bool operator==(const Call&, const Call&) = default;
    };

    void setStatus(const std::string& unit, std::int64_t status);
    void refuseRegister(const std::string& unit, std::string description);
    void refuseUnregister(const std::string& unit, std::string description);
    void setCompleteAtOnce(bool value);

    std::int64_t status(const ServiceUnit& unit) override;
    void registerUnit(const ServiceUnit& unit) override;
    void unregisterUnit(const ServiceUnit& unit, UnregisterCompletion completion) override;
    void openApprovalSettings(const ServiceUnit& unit) noexcept override;

    std::vector<Call> calls() const;
    // Takes the oldest completion still held; none when none is.
    std::optional<UnregisterCompletion> takeUnregisterCompletion();

private:
    mutable std::mutex lock_;
    std::map<std::string, std::int64_t> statuses_;
    std::map<std::string, std::string> registerRefusals_;
    std::map<std::string, std::string> unregisterRefusals_;
    bool completeAtOnce_ = false;
    std::vector<Call> calls_;
    std::vector<UnregisterCompletion> completions_;
};

}  // namespace orvel::platform::service_registration
