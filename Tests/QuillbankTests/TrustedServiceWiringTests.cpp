#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"
#include "Platform/Process/CommandRunner.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/TrustedServiceWiring.hpp"
#include "TestSupport/FakeSystemctl.hpp"

namespace orvel::quillbank {
namespace {

using platform::service_registration::ServiceDomain;
using platform::service_registration::ServiceUnit;
using sync_model::TrustedServiceReplacementError;

const ServiceUnit daemonUnit{ServiceDomain::system, "com.vorne.orvel.trusted-core.service"};

struct Wiring {
    test_support::FakeSystemctl systemctl;
    std::shared_ptr<std::vector<ServiceUnit>> shown = std::make_shared<std::vector<ServiceUnit>>();
    std::shared_ptr<RecordingDiagnosticSink> diagnostics = std::make_shared<RecordingDiagnosticSink>();
    bool shellFails = false;

    TrustedServiceHooks hooks() {
        TrustedServiceMachine machine;
        machine.runner = platform::process::PosixCommandRunner::shared();
        machine.systemctl = systemctl.program();
        machine.clock = std::make_shared<platform::system::ManualClock>();
        machine.timer = std::make_shared<platform::system::ManualScheduler>();
        machine.showApproval = [shown = shown, fails = shellFails](const ServiceUnit& unit) {
            if (fails) throw std::runtime_error("no tray");
            shown->push_back(unit);
        };
        machine.diagnostics = diagnostics;
        return makeTrustedServiceHooks(std::move(machine));
    }
};

// With no replacement authority on this system, a request registers the
// daemon and then fails for the sync agent before touching its login item.
TEST(TrustedServiceWiring, RequestRegistersTheDaemonThenNeedsTheAuthority) {
    Wiring wiring;
    wiring.systemctl.answer("disabled\n");
    const auto hooks = wiring.hooks();
    const auto registration = hooks.makeTrustedRegistration();
    try {
        registration->requestRegistration();
        ADD_FAILURE() << "registered without a replacement authority";
    } catch (const TrustedServiceReplacementError& error) {
        EXPECT_EQ(error.errorCase(), TrustedServiceReplacementError::Case::authorityUnavailable);
        EXPECT_STREQ(error.what(), "privileged replacement authority unavailable");
    }
    EXPECT_EQ(wiring.systemctl.calls(), (std::vector<std::string>{"is-enabled com.vorne.orvel.trusted-core.service",
                                                                  "enable --now com.vorne.orvel.trusted-core.service"}));
    EXPECT_TRUE(wiring.shown->empty());
}

// The approval hook runs nothing: it asks the shell, and what the shell
// throws becomes one diagnostic line.
TEST(TrustedServiceWiring, ApprovalOnlyAsksTheShell) {
    for (const bool fails : {false, true}) {
        Wiring wiring;
        wiring.shellFails = fails;
        wiring.hooks().openTrustedServiceApproval();
        EXPECT_TRUE(wiring.systemctl.calls().empty());
        EXPECT_EQ(*wiring.shown, fails ? std::vector<ServiceUnit>{} : std::vector<ServiceUnit>{daemonUnit});
        EXPECT_EQ(wiring.diagnostics->texts(),
                  fails ? std::vector<std::string>{"showing the approval of com.vorne.orvel.trusted-core.service "
                                                   "failed: no tray"}
                        : std::vector<std::string>{});
    }
}

TEST(TrustedServiceWiring, MachineParts) {
    const auto machine = systemTrustedServiceMachine(nullptr, nullptr);
    EXPECT_EQ(machine.systemctl, "/usr/bin/systemctl");
    EXPECT_NE(machine.runner, nullptr);
    EXPECT_NE(machine.clock, nullptr);
    EXPECT_NE(machine.timer, nullptr);
    EXPECT_THROW(makeTrustedServiceHooks(TrustedServiceMachine{}), std::invalid_argument);
}

}  // namespace
}  // namespace orvel::quillbank
