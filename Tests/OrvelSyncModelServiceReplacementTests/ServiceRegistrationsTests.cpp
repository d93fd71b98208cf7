/*
 * Tests the service registration wrappers against a scripted registrar that returns preset status
 * numbers and logs calls, with a manual clock and scheduler. Each test builds its own fixture,
 * scripts statuses or a refusal, drives a wrapper, then compares the answer or the logged verbs.
 * The log grows for the life of a fixture, so expected lists include earlier requests as well as
 * the latest.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostCoordinator.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/SMAppServiceRegistrations.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"
#include "Platform/ServiceRegistration/ScriptedServiceRegistrar.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

namespace orvel::sync_model {
namespace {

using platform::service_registration::ScriptedServiceRegistrar;
using platform::service_registration::ServiceDomain;
using platform::service_registration::ServiceRegistrationError;
using platform::service_registration::ServiceUnit;
using RegistrationState = TrustedServiceRegistrationState;

const ServiceUnit daemonUnit{ServiceDomain::system, "com.vorne.orvel.trusted-core.service"};
const ServiceUnit agentUnit{ServiceDomain::user, "com.vorne.orvel.TrustedSyncAgent.service"};

// Holds the doubles by shared pointer, so wrappers built one after another from one instance see
// the same scripted statuses and add to the same log.
struct Registrations {
    std::shared_ptr<ScriptedServiceRegistrar> registrar = std::make_shared<ScriptedServiceRegistrar>();
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    std::shared_ptr<platform::system::ManualScheduler> timer = std::make_shared<platform::system::ManualScheduler>();

    // Builds a new registration on each call; whatever carries over between two requests lives in
    // the shared doubles.
    SMAppServiceTrustedCompositionRegistration combined() {
        return SMAppServiceTrustedCompositionRegistration(registrar, clock, timer);
    }

    // The combined request's error, or none.
    std::optional<TrustedServiceReplacementError::Case> requestCombined() {
        // Only the replacement error is caught. A ServiceRegistrationError passes through, so a
        // refused daemon cannot be mistaken for the unavailable authority.
        try {
            combined().requestRegistration();
            return std::nullopt;
        } catch (const TrustedServiceReplacementError& error) {
            EXPECT_STREQ(error.what(), "privileged replacement authority unavailable");
            return error.errorCase();
        }
    }

    std::vector<std::string> callsAbout(const ServiceUnit& unit) const {
        std::vector<std::string> verbs;
        for (const auto& call : registrar->calls()) {
            if (call.unit == unit) verbs.push_back(call.verb);
        }
        return verbs;
    }
};

TEST(ServiceRegistrations, StatusRawValuesReadAsRegistrationStates) {
    // Numbers outside 0 to 3, here 7 and -1, must read as notFound rather than fail.
    const std::vector<std::pair<std::int64_t, RegistrationState>> cases = {
        {0, RegistrationState::notRegistered},    {1, RegistrationState::enabled},
        {2, RegistrationState::requiresApproval}, {3, RegistrationState::notFound},
        {7, RegistrationState::notFound},         {-1, RegistrationState::notFound},
    };
    for (const auto& [raw, state] : cases) {
        // A new fixture per row limits the log to this row: one status read from each of the two
        // wrappers makes 2.
        Registrations r;
        r.registrar->setStatus(daemonUnit.name, raw);
        r.registrar->setStatus(agentUnit.name, raw);
        EXPECT_EQ(SMAppServiceTrustedRegistration(r.registrar).status(), state) << raw;
        EXPECT_EQ(SMAppServiceTrustedSyncAgentRegistration(r.registrar, r.clock, r.timer).status(), state) << raw;
        EXPECT_EQ(r.registrar->calls().size(), 2u);
    }
}

TEST(ServiceRegistrations, CombinedStatus) {
    struct Case {
        std::int64_t daemon;
        std::int64_t agent;
        RegistrationState expected;
    };
    // In these rows a daemon that is not enabled decides the result, and an enabled one leaves it
    // to the agent: 2 with 0 gives requiresApproval, 1 with 3 gives notFound.
    for (const auto& c : std::vector<Case>{{1, 3, RegistrationState::notFound},
                                           {2, 0, RegistrationState::requiresApproval},
                                           {0, 1, RegistrationState::notRegistered},
                                           {1, 1, RegistrationState::enabled}}) {
        Registrations r;
        r.registrar->setStatus(daemonUnit.name, c.daemon);
        r.registrar->setStatus(agentUnit.name, c.agent);
        EXPECT_EQ(r.combined().status(), c.expected) << c.daemon << c.agent;
    }
}

// The daemon is registered unless it reads enabled; the sync agent's request
// then ends at the unavailable authority before any call for the login item.
TEST(ServiceRegistrations, CombinedRequestRegistersTheDaemonThenStopsAtTheAuthority) {
    Registrations r;
    r.registrar->setStatus(daemonUnit.name, 0);
    EXPECT_EQ(r.requestCombined(), TrustedServiceReplacementError::Case::authorityUnavailable);
    EXPECT_EQ(r.callsAbout(daemonUnit), (std::vector<std::string>{"status", "register"}));
    EXPECT_TRUE(r.callsAbout(agentUnit).empty());

    // The first register left the scripted daemon enabled, so this request adds a status read but
    // no second register.
    EXPECT_EQ(r.requestCombined(), TrustedServiceReplacementError::Case::authorityUnavailable);
    EXPECT_EQ(r.callsAbout(daemonUnit), (std::vector<std::string>{"status", "register", "status"}));
    EXPECT_TRUE(r.callsAbout(agentUnit).empty());
    EXPECT_EQ(r.timer->pendingCount(), 0u);

    // As the host shows it.
    const TrustedServiceHostCoordinator host(
        std::make_shared<SMAppServiceTrustedCompositionRegistration>(r.combined()));
    // The coordinator does not let the error escape; it returns a failed state that carries the
    // error's text.
    EXPECT_EQ(host.requestRegistration(),
              TrustedServiceHostState::failed("privileged replacement authority unavailable"));
}

TEST(ServiceRegistrations, RefusedDaemonStopsTheCombinedRequest) {
    Registrations r;
    r.registrar->setStatus(daemonUnit.name, 2);
    r.registrar->refuseRegister(daemonUnit.name, "systemctl enable --now com.vorne.orvel.trusted-core.service: masked");
    // Status 2 is not enabled, so register is still tried. The exception type shows where the
    // request ended: going on to the agent would have thrown the replacement error instead.
    EXPECT_THROW(r.combined().requestRegistration(), ServiceRegistrationError);
    EXPECT_EQ(r.callsAbout(daemonUnit), (std::vector<std::string>{"status", "register"}));
}

TEST(ServiceRegistrations, ApprovalOnlyAsksTheShell) {
    Registrations r;
    SMAppServiceTrustedRegistration(r.registrar).openApprovalSettings();
    // The whole log is compared, so an extra status read or register would fail here.
    EXPECT_EQ(r.registrar->calls(), (std::vector<ScriptedServiceRegistrar::Call>{{"approval", daemonUnit}}));
}

TEST(ServiceRegistrations, LoginItemControlDrivesTheUserUnit) {
    Registrations r;
    // The control is given the name without its .service ending, yet the calls must be logged
    // under agentUnit, whose name has it.
    SMAppServiceLoginItemControl control(r.registrar, "com.vorne.orvel.TrustedSyncAgent");
    control.register_();
    // Starts non-null, so the later null check passes only if the callback ran and reported no
    // error.
    std::exception_ptr received = std::make_exception_ptr(std::runtime_error("not called"));
    control.unregister([&](std::exception_ptr error) { received = error; });
    auto completion = r.registrar->takeUnregisterCompletion();
    ASSERT_TRUE(completion);
    (*completion)(nullptr);
    EXPECT_EQ(received, nullptr);
    EXPECT_EQ(r.callsAbout(agentUnit), (std::vector<std::string>{"register", "unregister"}));
}

}  // namespace
}  // namespace orvel::sync_model
