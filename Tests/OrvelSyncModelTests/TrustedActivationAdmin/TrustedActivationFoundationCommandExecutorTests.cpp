#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFoundationCommandExecutor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {
namespace {

class TrustedActivationFoundationCommandExecutorTest : public ::testing::Test {
protected:
    using Executor = TrustedActivationFoundationCommandExecutor;
    using Termination = TrustedActivationCommandResult::Termination;

    // Fails every run with the error it is given.
    struct FailingRunner : platform::process::CommandRunner {
        platform::process::CommandRunError error;
        explicit FailingRunner(platform::process::CommandRunError failure) : error(std::move(failure)) {}
        platform::process::CommandOutcome run(const std::string&, const std::vector<std::string>&,
                                              const platform::process::CommandRunLimits&) override {
            throw error;
        }
    };
};

TEST_F(TrustedActivationFoundationCommandExecutorTest, BoundsAreClampedIntoTheirRanges) {
    struct ClampCase {
        std::int64_t outputLimit;
        double deadline;
        double grace;
        std::int64_t expectedLimit;
        double expectedDeadline;
        double expectedGrace;
    };
    const std::vector<ClampCase> cases = {
        {10, 0, 5, 1024, 0.01, 2},
        {2000000, 60, 0.5, 1048576, 30, 0.5},
        {4096, 1.5, 0.01, 4096, 1.5, 0.01},
        {-1, -3, std::nan(""), 1024, 0.01, 0.01},
    };
    for (const auto& clamp : cases) {
        const Executor executor(clamp.outputLimit, clamp.deadline, clamp.grace);
        EXPECT_EQ(executor.outputLimit(), clamp.expectedLimit);
        EXPECT_DOUBLE_EQ(executor.deadlineSeconds(), clamp.expectedDeadline);
        EXPECT_DOUBLE_EQ(executor.terminationGraceSeconds(), clamp.expectedGrace);
    }
    const Executor defaults;
    EXPECT_EQ(defaults.outputLimit(), 1048576);
    EXPECT_DOUBLE_EQ(defaults.deadlineSeconds(), 30.0);
}

TEST_F(TrustedActivationFoundationCommandExecutorTest, RealProgramsEndAsTheyEnd) {
    const Executor executor(1024, 20, 0.2);
    struct EndingCase {
        std::string script;
        Termination expected;
        std::size_t outputBytes;
    };
    const std::vector<EndingCase> cases = {
        {"head -c 1024 /dev/zero", Termination::exited(0), 1024},
        {"head -c 1025 /dev/zero; exec sleep 30", Termination::outputLimitExceeded(), 0},
        {"exit 3", Termination::exited(3), 0},
        {"kill -TERM $$", Termination::signalled(15), 0},
    };
    for (const auto& ending : cases) {
        SCOPED_TRACE(ending.script);
        const auto result = executor.run("/bin/sh", {"-c", ending.script});
        EXPECT_EQ(result.termination, ending.expected);
        EXPECT_EQ(result.standardOutput.size(), ending.outputBytes);
    }
    const Executor quick(1024, 0.2, 0.1);
    EXPECT_EQ(quick.run("/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}).termination, Termination::timedOut());
}

TEST_F(TrustedActivationFoundationCommandExecutorTest, LaunchErrorReachesTheCallerUnchanged) {
    const Executor executor;
    try {
        executor.run("/nonexistent/activation-tool", {});
        ADD_FAILURE() << "launched";
    } catch (const platform::process::CommandLaunchError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
}

TEST_F(TrustedActivationFoundationCommandExecutorTest, RunFailuresBecomeCommandFailed) {
    using RunError = platform::process::CommandRunError;
    const std::vector<std::pair<RunError, std::string>> cases = {
        {RunError(RunError::Kind::drainsDidNotTerminate, {}), "command output drains did not terminate"},
        {RunError(RunError::Kind::readFailed, "Input/output error"), "command output read failed: Input/output error"},
    };
    for (const auto& [failure, text] : cases) {
        const Executor executor(1024, 1, 1, std::make_shared<FailingRunner>(failure));
        try {
            executor.run("/bin/true", {});
            ADD_FAILURE() << "no failure";
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error, TrustedActivationAdminError::commandFailed(text));
        }
    }
}

TEST_F(TrustedActivationFoundationCommandExecutorTest, GrandchildHoldingAStreamFailsTheRun) {
    const Executor executor(1024, 20, 0.1);
    try {
        executor.run("/bin/sh", {"-c", "sleep 30 & exit 0"});
        ADD_FAILURE() << "no failure";
    } catch (const TrustedActivationAdminError& error) {
        EXPECT_EQ(error, TrustedActivationAdminError::commandFailed("command output drains did not terminate"));
    }
}

}  // namespace
}  // namespace orvel::sync_model
