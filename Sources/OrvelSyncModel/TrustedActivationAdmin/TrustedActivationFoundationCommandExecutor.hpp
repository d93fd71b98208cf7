#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCommandExecuting.hpp"
#include "Platform/Process/CommandRunner.hpp"

namespace orvel::sync_model {

// The command executor of the activation administrator over the platform's
// bounded command runner. Its three bounds are clamped into their ranges.
//
// run() fails with the runner's launch error unchanged when the program cannot
// be started, with commandFailed "command output drains did not terminate"
// when a stream stays open 5 seconds after the program ended or was killed
// (the program's whole group is killed first and nothing of it outlives the
// run), and with commandFailed "command output read failed: " + the system's
// text when reading a stream failed.
class TrustedActivationFoundationCommandExecutor final : public TrustedActivationCommandExecuting {
public:
    static constexpr std::int64_t defaultOutputLimit = 1048576;
    static constexpr double defaultDeadlineSeconds = 30.0;

    static constexpr std::int64_t minimumOutputLimit = 1024;
    static constexpr std::int64_t maximumOutputLimit = 1048576;
    static constexpr double minimumDeadlineSeconds = 0.01;
    static constexpr double maximumDeadlineSeconds = 30.0;
    static constexpr double minimumTerminationGraceSeconds = 0.01;
    static constexpr double maximumTerminationGraceSeconds = 2.0;
    static constexpr double drainGraceSeconds = 5.0;

    TrustedActivationFoundationCommandExecutor(
        std::int64_t outputLimit = defaultOutputLimit, double deadlineSeconds = defaultDeadlineSeconds,
        double terminationGraceSeconds = maximumTerminationGraceSeconds,
        std::shared_ptr<platform::process::CommandRunner> runner = platform::process::PosixCommandRunner::shared());

    std::int64_t outputLimit() const noexcept { return outputLimit_; }
    double deadlineSeconds() const noexcept { return deadlineSeconds_; }
    double terminationGraceSeconds() const noexcept { return terminationGraceSeconds_; }

    TrustedActivationCommandResult run(const std::string& executable,
                                       const std::vector<std::string>& arguments) const override;

private:
    std::int64_t outputLimit_;
    double deadlineSeconds_;
    double terminationGraceSeconds_;
    std::shared_ptr<platform::process::CommandRunner> runner_;
};

}  // namespace orvel::sync_model
