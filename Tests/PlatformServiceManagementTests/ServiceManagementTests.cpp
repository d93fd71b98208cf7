#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ServiceManagement/ProcessSystemctlRunner.hpp"
#include "Platform/ServiceManagement/ScriptedServiceManagement.hpp"
#include "Platform/ServiceManagement/ScriptedSystemctlRunner.hpp"
#include "Platform/ServiceManagement/SystemctlServiceManagement.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::platform::service_management {
namespace {

class SystemctlStatus : public ::testing::Test {
protected:
    using Raw = LoginItemStatusRawValue;

    static SystemctlResult answered(std::string out, int exitStatus = 0, std::string err = {}) {
        return SystemctlResult{true, exitStatus, std::move(out), std::move(err)};
    }
};

TEST_F(SystemctlStatus, IsEnabledAnswersMapToLoginItemStatuses) {
    struct Case {
        SystemctlResult result;
        std::int64_t status;
    };
    const std::vector<Case> cases = {
        {answered("enabled\n"), Raw::enabled},
        {answered("enabled-runtime\n"), Raw::enabled},
        {answered("static\n"), Raw::enabled},
        {answered("indirect\n"), Raw::enabled},
        {answered("alias\n"), Raw::enabled},
        {answered("generated\n"), Raw::enabled},
        {answered("transient\n"), Raw::enabled},
        {answered("disabled\n", 1), Raw::notRegistered},
        {answered("linked\n", 1), Raw::notRegistered},
        {answered("linked-runtime\n", 1), Raw::notRegistered},
        {answered("masked\n", 1), Raw::requiresApproval},
        {answered("masked-runtime\n", 1), Raw::requiresApproval},
        {answered("not-found\n", 1), Raw::notFound},
        {answered("", 1,
                  "Failed to get unit file state for com.vorne.orvel.daemon.service: No such file or directory\n"),
         Raw::notFound},
        {answered("", 4, "Unit com.vorne.orvel.daemon.service not found.\n"), Raw::notFound},
        {answered("  enabled \r\nsecond line\n"), Raw::enabled},
        {answered("Enabled\n"), Raw::unrecognized},
        {answered("bad\n", 1), Raw::unrecognized},
        {answered("", 1, "Failed to connect to bus: No medium found\n"), Raw::unrecognized},
        {answered(""), Raw::unrecognized},
        {SystemctlResult{}, Raw::unrecognized},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemctlServiceManagement::statusFromIsEnabled(c.result, "com.vorne.orvel.daemon.service"),
                  c.status)
            << c.result.standardOutput << c.result.standardError;
}

TEST_F(SystemctlStatus, AsksForTheUserUnitNamedAfterThePropertyList) {
    ScriptedSystemctlRunner runner;
    runner.enqueue(answered("masked\n", 1));
    SystemctlServiceManagement management(runner);
    EXPECT_EQ(management.legacyLoginItemStatus("/home/ada/Library/LaunchAgents/com.vorne.orvel.daemon.plist"),
              Raw::requiresApproval);
    EXPECT_EQ(management.legacyLoginItemStatus("/home/ada/Library/LaunchAgents/other.plist"), Raw::unrecognized)
        << "a systemctl that did not complete";
    const std::vector<std::vector<std::string>> expected = {
        {"--user", "is-enabled", "com.vorne.orvel.daemon.service"},
        {"--user", "is-enabled", "other.service"},
    };
    EXPECT_EQ(runner.calls(), expected);
}

// A user manager that cannot be reached says "No such file or directory"
// about its bus socket, not about the unit: the agent may well be installed,
// so its status is unknown rather than missing.
TEST_F(SystemctlStatus, OnlyAComplaintAboutTheUnitMakesItNotFound) {
    struct Case {
        const char* name;
        std::string standardError;
        std::int64_t status;
    };
    const std::vector<Case> cases = {
        {"unit file state lookup",
         "Failed to get unit file state for com.vorne.orvel.daemon.service: No such file or directory\n",
         Raw::notFound},
        {"unit not found", "Unit com.vorne.orvel.daemon.service not found.\n", Raw::notFound},
        {"bus socket missing", "Failed to connect to bus: No such file or directory\n", Raw::unrecognized},
        {"user scope bus socket missing",
         "Failed to connect to user scope bus via local transport: No such file or directory\n", Raw::unrecognized},
        {"another unit not found", "Unit dbus.service not found.\n", Raw::unrecognized},
        {"unit named, other failure",
         "Failed to get unit file state for com.vorne.orvel.daemon.service: Access denied\n", Raw::unrecognized},
    };
    for (const auto& c : cases) {
        ScriptedSystemctlRunner runner;
        runner.enqueue(answered("", 1, c.standardError));
        SystemctlServiceManagement management(runner);
        EXPECT_EQ(management.legacyLoginItemStatus("/home/ada/Library/LaunchAgents/com.vorne.orvel.daemon.plist"),
                  c.status)
            << c.name;
    }
}

TEST_F(SystemctlStatus, ALabelThatNamesNoUnitIsNotFoundWithoutRunningSystemctl) {
    const std::vector<std::filesystem::path> plists = {
        "/home/ada/Library/LaunchAgents/--help.plist",
        "/home/ada/Library/LaunchAgents/with blank.plist",
        "/home/ada/Library/LaunchAgents/.plist",
        "/home/ada/Library/LaunchAgents/",
        "/home/ada/Library/LaunchAgents/semi;colon.plist",
    };
    ScriptedSystemctlRunner runner;
    SystemctlServiceManagement management(runner);
    for (const auto& plist : plists) EXPECT_EQ(management.legacyLoginItemStatus(plist), Raw::notFound) << plist;
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(SystemctlServiceManagement::unitName("x/agent@1.plist"), "agent@1.service");
    EXPECT_EQ(SystemctlServiceManagement::unitName("x/agent"), "agent.service");
}

TEST_F(SystemctlStatus, ScriptedServiceManagementAnswersWhatItWasGiven) {
    ScriptedServiceManagement management;
    management.setLegacyLoginItemStatus("/h/a.plist", 7);
    EXPECT_EQ(management.legacyLoginItemStatus("/h/a.plist"), 7);
    EXPECT_EQ(management.legacyLoginItemStatus("/h/b.plist"), Raw::notFound);
    EXPECT_EQ(management.queries(), (std::vector<std::filesystem::path>{"/h/a.plist", "/h/b.plist"}));
}

// systemd shows no settings of the user's units: opening them reports false
// and runs nothing. The scripted one counts the openings and answers as set.
TEST_F(SystemctlStatus, LoginItemsSettingsOpenNowhereUnderSystemdAndAreCountedWhenScripted) {
    ScriptedSystemctlRunner runner;
    SystemctlServiceManagement management(runner);
    EXPECT_FALSE(management.openLoginItemsSettings());
    EXPECT_TRUE(runner.calls().empty());

    ScriptedServiceManagement scripted;
    EXPECT_TRUE(scripted.openLoginItemsSettings());
    scripted.setLoginItemsSettingsOpen(false);
    EXPECT_FALSE(scripted.openLoginItemsSettings());
    EXPECT_EQ(scripted.loginItemsSettingsOpenings(), 2);
    EXPECT_TRUE(scripted.queries().empty());
}

// The process runner, pointed at a stand-in script instead of systemctl.
class ProcessRunner : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qb-sm-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::string script(const std::string& body) {
        const auto path = directory / "stand-in";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path.string();
    }

    std::filesystem::path directory;
    system::SystemClock clock;
};

TEST_F(ProcessRunner, CollectsOutputErrorAndExitStatus) {
    ProcessSystemctlRunner runner(clock, std::chrono::seconds(20),
                                  script("echo \"$1|$2|$3\"; echo oops >&2; read line; echo \"[$line]\"; exit 3"));
    const auto result = runner.run({"--user", "is-enabled", "a b.service"});
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardOutput, "--user|is-enabled|a b.service\n[]\n") << "arguments pass unsplit, input is empty";
    EXPECT_EQ(result.standardError, "oops\n");
}

TEST_F(ProcessRunner, KeepsOutputWithinTheLimit) {
    ProcessSystemctlRunner runner(clock, std::chrono::seconds(20),
                                  script("i=0; while [ $i -lt 2000 ]; do echo 0123456789; i=$((i+1)); done"), 100);
    const auto result = runner.run({});
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput.size(), 100U);
}

TEST_F(ProcessRunner, StopsAChildAtTheDeadline) {
    ProcessSystemctlRunner runner(clock, std::chrono::milliseconds(300), script("exec sleep 30"));
    const auto result = runner.run({});
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.timedOut) << "a program killed at its deadline did start";
    EXPECT_EQ(SystemctlServiceManagement::statusFromIsEnabled(result, "x.service"),
              LoginItemStatusRawValue::unrecognized);
}

// A child that closes its output early is still bound by the deadline: the
// wait for its exit stops there, the child is killed and reaped.
TEST_F(ProcessRunner, AChildThatClosesItsOutputIsStillStoppedAtTheDeadline) {
    ProcessSystemctlRunner runner(clock, std::chrono::milliseconds(300),
                                  script("echo partial; exec >&- 2>&-; exec sleep 30"));
    const auto result = runner.run({});
    EXPECT_FALSE(result.completed);
    SystemctlResult stopped;
    stopped.timedOut = true;
    EXPECT_EQ(result, stopped) << "a run stopped at its deadline reports nothing it read";
}

// A descriptor the process left inheritable (a lock file, a socket) must not
// live on in systemctl: the child gets standard input, output and error only.
TEST_F(ProcessRunner, TheChildInheritsNoOtherDescriptor) {
    const int opened = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(opened, 0);
    const int inheritable = ::fcntl(opened, F_DUPFD, 200);  // F_DUPFD leaves close-on-exec off
    ::close(opened);
    ASSERT_GE(inheritable, 200);
    ProcessSystemctlRunner runner(clock, std::chrono::seconds(20),
                                  script("if [ -e /proc/$$/fd/" + std::to_string(inheritable) +
                                         " ]; then echo inherited; else echo closed; fi; "
                                         "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] && [ -e /proc/$$/fd/2 ] && "
                                         "echo standard"));
    const auto result = runner.run({});
    ::close(inheritable);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.standardOutput, "closed\nstandard\n");
}

TEST_F(ProcessRunner, AProgramThatCannotStartDoesNotComplete) {
    ProcessSystemctlRunner runner(clock, std::chrono::seconds(5), (directory / "missing").string());
    EXPECT_EQ(runner.run({"--user", "is-enabled", "x.service"}), SystemctlResult{})
        << "neither completed nor timed out";
}

TEST_F(ProcessRunner, AChildEndedByASignalCompletesWithItsSignal) {
    ProcessSystemctlRunner runner(clock, std::chrono::seconds(20), script("echo before; kill -TERM $$"));
    const auto result = runner.run({});
    EXPECT_TRUE(result.completed);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_EQ(result.terminatingSignal, SIGTERM);
    EXPECT_EQ(result.standardOutput, "before\n");
}

// The program runs by its path: a bare name is not looked up on PATH, so the
// environment the application was started with cannot choose the binary.
TEST_F(ProcessRunner, TheProgramIsNeverLookedUpOnPath) {
    EXPECT_EQ(std::string(ProcessSystemctlRunner::defaultProgram), "/usr/bin/systemctl");
    struct Row {
        std::string program;
        bool runs;
    };
    const Row rows[] = {
        {script("exit 0"), true},
        // "sh" is on every PATH, but not in the working folder.
        {"sh", false},
    };
    for (const auto& row : rows) {
        ProcessSystemctlRunner runner(clock, std::chrono::seconds(5), row.program);
        EXPECT_EQ(runner.run({"-c", "exit 0"}).completed, row.runs) << row.program;
    }
}

}  // namespace
}  // namespace orvel::platform::service_management
