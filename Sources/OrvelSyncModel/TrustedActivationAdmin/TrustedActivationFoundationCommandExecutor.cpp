/*
 * Runs one program through the platform's command runner and translates what comes back into the
 * administrator's own result and error types. The constructor settles the limits once, so run()
 * only converts values that are already in range and hands them over with the program and its
 * arguments. A program that exits, is killed by a signal, times out or writes too much still
 * yields an ordinary result; trouble with its output streams becomes an exception.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFoundationCommandExecutor.hpp"

#include <chrono>
#include <utility>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

namespace {

// Out-of-range values go to the nearest bound; a NaN goes to the lower one.
double clampSeconds(double value, double lower, double upper) {
    // Written as a negation because each comparison with a NaN is false: a plain `value < lower`
    // would let a NaN pass both tests and be returned.
    if (!(value >= lower)) return lower;
    if (value > upper) return upper;
    return value;
}

std::chrono::nanoseconds nanosecondsOf(double seconds) {
    // The cast cuts off fractions of a nanosecond, so 2.0 becomes 2,000,000,000. A NaN or a huge
    // value has no defined integer result here, so callers must pass clamped seconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

// An output limit of 100 is stored as 1024 and one of 2,000,000 as 1048576. A null runner is
// replaced by the shared POSIX one, because run() calls through the pointer without testing it.
TrustedActivationFoundationCommandExecutor::TrustedActivationFoundationCommandExecutor(
    std::int64_t outputLimit, double deadlineSeconds, double terminationGraceSeconds,
    std::shared_ptr<platform::process::CommandRunner> runner)
    : outputLimit_(outputLimit < minimumOutputLimit   ? minimumOutputLimit
                   : outputLimit > maximumOutputLimit ? maximumOutputLimit
                                                      : outputLimit),
      deadlineSeconds_(clampSeconds(deadlineSeconds, minimumDeadlineSeconds, maximumDeadlineSeconds)),
      terminationGraceSeconds_(
          clampSeconds(terminationGraceSeconds, minimumTerminationGraceSeconds, maximumTerminationGraceSeconds)),
      runner_(runner ? std::move(runner) : platform::process::PosixCommandRunner::shared()) {}

TrustedActivationCommandResult TrustedActivationFoundationCommandExecutor::run(
    const std::string& executable, const std::vector<std::string>& arguments) const {
    namespace process = platform::process;
    process::CommandRunLimits limits;
    limits.outputLimit = static_cast<std::size_t>(outputLimit_);
    limits.deadline = nanosecondsOf(deadlineSeconds_);
    limits.terminationGrace = nanosecondsOf(terminationGraceSeconds_);
    limits.drainGrace = nanosecondsOf(drainGraceSeconds);

    process::CommandOutcome outcome;
    try {
        // A launch failure (process::CommandLaunchError) reaches the caller unchanged.
        outcome = runner_->run(executable, arguments, limits);
    } catch (const process::CommandRunError& error) {
        if (error.kind() == process::CommandRunError::Kind::drainsDidNotTerminate)
            throw TrustedActivationAdminError::commandFailed("command output drains did not terminate");
        throw TrustedActivationAdminError::commandFailed("command output read failed: " + error.description());
    }

    using Termination = TrustedActivationCommandResult::Termination;
    TrustedActivationCommandResult result;
    // The runner reports exit status and signal number in the same `value` field, so the kind must
    // be carried along to tell an exit with 9 from a death by signal 9.
    switch (outcome.termination.kind) {
        case process::CommandTermination::Kind::exited:
            result.termination = Termination::exited(outcome.termination.value);
            break;
        case process::CommandTermination::Kind::signalled:
            result.termination = Termination::signalled(outcome.termination.value);
            break;
        case process::CommandTermination::Kind::timedOut:
            result.termination = Termination::timedOut();
            break;
        case process::CommandTermination::Kind::outputLimitExceeded:
            result.termination = Termination::outputLimitExceeded();
            break;
    }
    result.standardOutput = std::move(outcome.standardOutput);
    result.standardError = std::move(outcome.standardError);
    return result;
}

}  // namespace orvel::sync_model
