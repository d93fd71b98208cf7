/*
 * Runs the systemctl-backed registrar against a fake systemctl that records its argument lines and
 * plays back a scripted output, exit status and error text. Most tests build the registrar with
 * registrarFor, script the next answer, make a call and compare fake.calls() with the exact
 * command lines. A status is a number here: 1 for enabled, 0 for disabled, 2 for masked and 3 for
 * whatever else comes back, no answer included. Changes report trouble as a
 * ServiceRegistrationError, which registerUnit throws and unregisterUnit hands to its completion.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ServiceRegistration/SystemctlServiceRegistrar.hpp"
#include "TestSupport/FakeSystemctl.hpp"

namespace orvel::platform::service_registration {
namespace {

using orvel::test_support::FakeSystemctl;

// One unit per domain, because the domain shapes the command line: calls for the user unit start
// with "--user", calls for the system unit do not.
const ServiceUnit daemonUnit{ServiceDomain::system, "com.vorne.orvel.trusted-core.service"};
const ServiceUnit agentUnit{ServiceDomain::user, "com.vorne.orvel.TrustedSyncAgent.service"};

// The approval hook keeps the raw pointer, so a vector passed as shown must outlive the registrar.
// Without one the hook does nothing, which suits the tests that never ask for approval.
SystemctlServiceRegistrar registrarFor(const FakeSystemctl& fake, std::vector<ServiceUnit>* shown = nullptr) {
    return SystemctlServiceRegistrar(
        process::PosixCommandRunner::shared(),
        [shown](const ServiceUnit& unit) {
            if (shown != nullptr) shown->push_back(unit);
        },
        fake.program());
}

TEST(SystemctlServiceRegistrar, IsEnabledAnswers) {
    // Surrounding blanks and "\r" are dropped and the first line decides, so "enabled\nmasked\n"
    // gives 1. The word must then match exactly: "Enabled" and "enabledx" both fall to 3. The
    // runtime forms are not treated alike: "enabled-runtime" counts as 1, but "masked-runtime" is
    // 3 and not 2.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"enabled\n", 1}, {"enabled-runtime\n", 1}, {"  enabled  \r\n", 1},   {"disabled\n", 0},
        {"masked\n", 2},  {"masked-runtime\n", 3},  {"static\n", 3},          {"not-found\n", 3},
        {"", 3},          {"Enabled\n", 3},         {"enabled\nmasked\n", 1}, {"enabledx", 3},
    };
    for (const auto& [out, status] : cases)
        EXPECT_EQ(SystemctlServiceRegistrar::statusFromIsEnabled(out), status) << out;
}

TEST(SystemctlServiceRegistrar, StatusAsksIsEnabledInTheUnitsDomain) {
    FakeSystemctl fake;
    auto registrar = registrarFor(fake);
    // is-enabled exits 1 for disabled and masked units: the word decides.
    fake.answer("disabled\n", 1);
    EXPECT_EQ(registrar.status(agentUnit), 0);
    fake.answer("masked\n", 1);
    EXPECT_EQ(registrar.status(daemonUnit), 2);
    // With no word in the output the answer is 3, whatever the error text says, so a unit without
    // a unit file reads as not found.
    fake.answer("", 1,
                "Failed to get unit file state for com.vorne.orvel.trusted-core.service: No such file or directory\n");
    EXPECT_EQ(registrar.status(daemonUnit), 3);
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"--user is-enabled com.vorne.orvel.TrustedSyncAgent.service",
                                                      "is-enabled com.vorne.orvel.trusted-core.service",
                                                      "is-enabled com.vorne.orvel.trusted-core.service"}));
}

TEST(SystemctlServiceRegistrar, RegisterEnablesAndStarts) {
    FakeSystemctl fake;
    auto registrar = registrarFor(fake);
    // Nothing is scripted yet, and the fake then lets the run succeed: this call has to return
    // without throwing.
    registrar.registerUnit(daemonUnit);
    fake.answer("", 1, "Failed to enable unit: Unit file com.vorne.orvel.trusted-core.service is masked.\nmore\n");
    try {
        registrar.registerUnit(daemonUnit);
        // Reached only when nothing was thrown. Without it the test would pass silently, as the
        // checks sit in the catch block.
        ADD_FAILURE() << "a refusal was taken for success";
    } catch (const ServiceRegistrationError& error) {
        EXPECT_EQ(error.errorCase(), ServiceRegistrationError::Case::refused);
        // The message joins the command as run, the exit status and the first line of the error
        // text. The second line, "more", is dropped along with the line break.
        EXPECT_STREQ(error.what(),
                     "systemctl enable --now com.vorne.orvel.trusted-core.service: exit status 1: "
                     "Failed to enable unit: Unit file com.vorne.orvel.trusted-core.service is masked.");
    }
    // One command per attempt, refused or not: no retry and no separate start or status query.
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"enable --now com.vorne.orvel.trusted-core.service",
                                                      "enable --now com.vorne.orvel.trusted-core.service"}));
}

// The completion comes from the registrar's own thread, with the refusal.
TEST(SystemctlServiceRegistrar, UnregisterCompletesOnItsOwnThread) {
    FakeSystemctl fake;
    auto registrar = registrarFor(fake);
    // Exit status 0 must give a null exception pointer and 5 a set one. The error text "nope" is
    // there both times, so it is the status that decides and not the presence of a message.
    for (const int status : {0, 5}) {
        fake.answer("", status, "nope\n");
        // The completion refers to this promise, which ends with the loop pass, so the future has
        // to be waited for before the next one begins.
        std::promise<std::pair<std::thread::id, std::exception_ptr>> done;
        registrar.unregisterUnit(agentUnit, [&](std::exception_ptr error) {
            done.set_value({std::this_thread::get_id(), error});
        });
        const auto [thread, error] = done.get_future().get();
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(error == nullptr, status == 0);
    }
    EXPECT_EQ(fake.calls(),
              (std::vector<std::string>{"--user disable --now com.vorne.orvel.TrustedSyncAgent.service",
                                        "--user disable --now com.vorne.orvel.TrustedSyncAgent.service"}));
}

TEST(SystemctlServiceRegistrar, ApprovalRunsNothing) {
    FakeSystemctl fake;
    std::vector<ServiceUnit> shown;
    auto registrar = registrarFor(fake, &shown);
    registrar.openApprovalSettings(daemonUnit);
    // The vector is read straight after the call, so the hook must have run before
    // openApprovalSettings returned.
    EXPECT_EQ(shown, std::vector<ServiceUnit>{daemonUnit});
    EXPECT_TRUE(fake.calls().empty());
}

TEST(SystemctlServiceRegistrar, WhatCannotBeAskedIsNotFoundOrUnavailable) {
    FakeSystemctl fake;
    auto registrar = registrarFor(fake);
    // These names are rejected before a process starts, as the empty call list shows. A leading
    // dash could be read by systemctl as an option; the others hold a space, have another suffix,
    // have nothing before the suffix, or are empty.
    for (const auto& name : {std::string("-now.service"), std::string("a b.service"), std::string("x.socket"),
                             std::string(".service"), std::string("")}) {
        const ServiceUnit bad{ServiceDomain::user, name};
        EXPECT_EQ(registrar.status(bad), 3) << name;
        EXPECT_THROW(registrar.registerUnit(bad), ServiceRegistrationError) << name;
    }
    EXPECT_TRUE(fake.calls().empty());

    // No program exists at this path, so the command cannot start. That is unavailable, as opposed
    // to refused, where systemctl ran and said no.
    SystemctlServiceRegistrar missing(process::PosixCommandRunner::shared(), nullptr, fake.program() + "-absent");
    EXPECT_EQ(missing.status(daemonUnit), 3);
    try {
        missing.registerUnit(daemonUnit);
        ADD_FAILURE() << "registered without systemctl";
    } catch (const ServiceRegistrationError& error) {
        EXPECT_EQ(error.errorCase(), ServiceRegistrationError::Case::unavailable);
    }
}

// A refusal names the command as run, "--user" included for a user unit.
TEST(SystemctlServiceRegistrar, RefusalOfAUserUnitNamesTheUserManager) {
    FakeSystemctl fake;
    auto registrar = registrarFor(fake);
    // This one answer serves both the registration and the unregistration below: the fake repeats
    // it until it is replaced.
    fake.answer("", 1, "Unit not found.\n");
    try {
        registrar.registerUnit(agentUnit);
        ADD_FAILURE() << "a refusal was taken for success";
    } catch (const ServiceRegistrationError& error) {
        EXPECT_STREQ(error.what(),
                     "systemctl --user enable --now com.vorne.orvel.TrustedSyncAgent.service: exit status 1: "
                     "Unit not found.");
    }
    std::promise<std::exception_ptr> done;
    registrar.unregisterUnit(agentUnit, [&](std::exception_ptr error) { done.set_value(error); });
    try {
        // get() blocks until the completion has run. Rethrowing then turns the stored pointer back
        // into an exception whose message can be compared.
        std::rethrow_exception(done.get_future().get());
    } catch (const ServiceRegistrationError& error) {
        EXPECT_STREQ(error.what(),
                     "systemctl --user disable --now com.vorne.orvel.TrustedSyncAgent.service: exit status 1: "
                     "Unit not found.");
    }
}

// A runner that ends every run the same scripted way.
class EndingRunner final : public process::CommandRunner {
public:
    explicit EndingRunner(process::CommandTermination termination) : termination_(termination) {}
    process::CommandOutcome run(const std::string&, const std::vector<std::string>&,
                                const process::CommandRunLimits&) override {
        process::CommandOutcome outcome;
        outcome.termination = termination_;
        // The output claims "enabled" although the run did not end normally. A registrar that read
        // the output before the termination would answer 1 where 3 is expected.
        const std::string out = "enabled\n";
        outcome.standardOutput.assign(out.begin(), out.end());
        return outcome;
    }

private:
    process::CommandTermination termination_;
};

// A systemctl ended by a signal, its deadline or its output limit has given
// no answer: the status reads not found, a change is unavailable (not
// refused).
TEST(SystemctlServiceRegistrar, RunsEndedWithoutAnAnswer) {
    using Kind = process::CommandTermination::Kind;
    struct Case {
        // The description is the text expected after the command in the error message. Only the
        // signal case shows its number there.
        process::CommandTermination termination;
        const char* description;
    };
    const std::vector<Case> cases = {
        {{Kind::signalled, 9}, "signal 9"},
        {{Kind::timedOut, 0}, "timed out"},
        {{Kind::outputLimitExceeded, 0}, "output limit exceeded"},
    };
    for (const auto& c : cases) {
        // The scripted runner stands in for starting a process, so no systemctl is run for these
        // cases.
        SystemctlServiceRegistrar registrar(std::make_shared<EndingRunner>(c.termination), nullptr);
        EXPECT_EQ(registrar.status(daemonUnit), 3) << c.description;
        try {
            registrar.registerUnit(daemonUnit);
            ADD_FAILURE() << c.description << ": registered";
        } catch (const ServiceRegistrationError& error) {
            EXPECT_EQ(error.errorCase(), ServiceRegistrationError::Case::unavailable) << c.description;
            EXPECT_EQ(std::string(error.what()), "systemctl enable --now " + daemonUnit.name + ": " + c.description);
        }
    }
    // A real run killed by a signal.
    FakeSystemctl fake;
    // Here the process runner itself has to notice the signal, where the cases above were told of
    // it.
    fake.killItself();
    auto registrar = registrarFor(fake);
    EXPECT_EQ(registrar.status(agentUnit), 3);
    try {
        registrar.registerUnit(agentUnit);
        ADD_FAILURE() << "registered";
    } catch (const ServiceRegistrationError& error) {
        EXPECT_EQ(error.errorCase(), ServiceRegistrationError::Case::unavailable);
    }
}

// Whatever the shell's hook throws stays inside the registrar, as one line.
TEST(SystemctlServiceRegistrar, ApprovalHookFailureIsLoggedNotThrown) {
    FakeSystemctl fake;
    std::vector<std::string> lines;
    // The log sink is the last parameter, so the program and the default limits have to be spelled
    // out to reach it.
    SystemctlServiceRegistrar registrar(
        process::PosixCommandRunner::shared(),
        [](const ServiceUnit&) { throw std::runtime_error("no tray"); }, fake.program(),
        SystemctlServiceRegistrar::defaultLimits(), [&](const std::string& line) { lines.push_back(line); });
    registrar.openApprovalSettings(daemonUnit);
    EXPECT_EQ(lines, std::vector<std::string>{"showing the approval of " + daemonUnit.name + " failed: no tray"});
    EXPECT_TRUE(fake.calls().empty());
}

// Destroying the registrar waits for an unregistration still running: its
// completion has come by the time the destructor returns.
TEST(SystemctlServiceRegistrar, DestructionWaitsForRunningUnregistration) {
    FakeSystemctl fake;
    // Keeps the command running past the end of the inner scope. A destructor that did not wait
    // would leave completed false.
    fake.sleepFirst("0.3");
    // Declared outside the inner scope because the registrar's thread writes it while the
    // registrar is being destroyed; atomic because this thread reads it.
    std::atomic<bool> completed = false;
    {
        auto registrar = registrarFor(fake);
        registrar.unregisterUnit(agentUnit, [&](std::exception_ptr error) {
            EXPECT_EQ(error, nullptr);
            completed = true;
        });
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(fake.calls(),
              std::vector<std::string>{"--user disable --now com.vorne.orvel.TrustedSyncAgent.service"});
}

}  // namespace
}  // namespace orvel::platform::service_registration
