/*
 * Stands in for real command runs with one stored outcome and a call log, both guarded by one
 * mutex because run may be called from several threads.
 */
#include "TestSupport/TrustedActivationScriptedCommands.hpp"

namespace orvel::test_support::activation_admin {

void ScriptedActivationCommands::answer(const std::string& standardOutput) {
    sync_model::TrustedActivationCommandResult result;
    result.termination = sync_model::TrustedActivationCommandResult::Termination::exited(0);
    result.standardOutput.assign(standardOutput.begin(), standardOutput.end());
    answer(std::move(result));
}

void ScriptedActivationCommands::answer(sync_model::TrustedActivationCommandResult result) {
    const std::lock_guard lock(mutex_);
    result_ = std::move(result);
    // run looks at the error first, so a stale one would hide this new result.
    error_ = nullptr;
}

void ScriptedActivationCommands::fail(std::exception_ptr error) {
    const std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

sync_model::TrustedActivationCommandResult ScriptedActivationCommands::run(
    const std::string& executable, const std::vector<std::string>& arguments) const {
    const std::lock_guard lock(mutex_);
    // The call is logged before the error is thrown, so failed runs show up in calls too.
    calls_.push_back(Call{executable, arguments});
    if (error_) std::rethrow_exception(error_);
    return result_;
}

std::vector<ScriptedActivationCommands::Call> ScriptedActivationCommands::calls() const {
    // The copy is made under the lock, so the caller's list stays unchanged by later runs.
    const std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace orvel::test_support::activation_admin
