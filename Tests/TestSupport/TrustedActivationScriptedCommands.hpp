#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCommandExecuting.hpp"

// A command executor for the activation administrator's tests: answers every
// run with one scripted result (or throws one scripted error) and records
// each call, so a test can tell which programs ran with which arguments.
namespace orvel::test_support::activation_admin {

class ScriptedActivationCommands final : public sync_model::TrustedActivationCommandExecuting {
public:
    struct Call {
        std::string executable;
        std::vector<std::string> arguments;
        friend bool operator==(const Call&, const Call&) = default;
    };

    // A normal exit with status 0 and this standard output.
    void answer(const std::string& standardOutput);
    void answer(sync_model::TrustedActivationCommandResult result);
    void fail(std::exception_ptr error);

    sync_model::TrustedActivationCommandResult run(const std::string& executable,
                                                   const std::vector<std::string>& arguments) const override;

    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    sync_model::TrustedActivationCommandResult result_;
    std::exception_ptr error_;
    mutable std::vector<Call> calls_;
};

}  // namespace orvel::test_support::activation_admin
