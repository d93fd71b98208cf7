#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Process/CommandRunner.hpp"
#include "Platform/ServiceRegistration/ServiceRegistrar.hpp"

namespace orvel::platform::service_registration {

// Services as systemd units, through systemctl run by the process runner
// (never through a shell); a user unit adds "--user":
//
//   status     systemctl [--user] is-enabled <unit>: the first line of its
//              output "enabled" or "enabled-runtime" -> 1, "disabled" -> 0,
//              "masked" -> 2, anything else, no answer or no unit -> 3
//   register   systemctl [--user] enable --now <unit>
//   unregister systemctl [--user] disable --now <unit>, run on a thread of
//              this registrar's own, which then calls the completion
//
// A run refused means an exit status other than 0 (or an end by signal,
// time-out or output limit). openApprovalSettings runs nothing: it hands the
// unit to `showApproval`, the shell's way of showing how to enable it, and
// never fails: what that throws goes to `log` as one line.
// Destroying the registrar waits for unregistrations still running.
class SystemctlServiceRegistrar final : public ServiceRegistrar {
public:
    static constexpr const char* defaultProgram = "/usr/bin/systemctl";
    using ShowApproval = std::function<void(const ServiceUnit& unit)>;
    using Log = std::function<void(const std::string& line)>;

    SystemctlServiceRegistrar(std::shared_ptr<process::CommandRunner> runner, ShowApproval showApproval,
                              std::string program = defaultProgram, process::CommandRunLimits limits = defaultLimits(),
                              Log log = nullptr);
    ~SystemctlServiceRegistrar() override;
    SystemctlServiceRegistrar(const SystemctlServiceRegistrar&) = delete;
    SystemctlServiceRegistrar& operator=(const SystemctlServiceRegistrar&) = delete;

    std::int64_t status(const ServiceUnit& unit) override;
    void registerUnit(const ServiceUnit& unit) override;
    void unregisterUnit(const ServiceUnit& unit, UnregisterCompletion completion) override;
    void openApprovalSettings(const ServiceUnit& unit) noexcept override;

    // The status raw value of one is-enabled answer (the table above).
    static std::int64_t statusFromIsEnabled(std::string_view standardOutput);
    // 64 KiB per stream, 30 seconds.
    static process::CommandRunLimits defaultLimits();

private:
    // Runs one verb with "--now" on the unit; throws ServiceRegistrationError.
    void change(const ServiceUnit& unit, const char* verb);
    // One log line for a failed approval hook; a line that cannot be made or
    // taken is lost.
    void reportApprovalFailure(const ServiceUnit& unit, const char* reason) noexcept;

    std::shared_ptr<process::CommandRunner> runner_;
    ShowApproval showApproval_;
    std::string program_;
    process::CommandRunLimits limits_;
    Log log_;
    // Unregistrations started, each with whether its thread has finished;
    // finished ones are joined when the next one starts.
    struct Unregistration {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex threadsLock_;
    std::vector<Unregistration> threads_;
};

}  // namespace orvel::platform::service_registration
