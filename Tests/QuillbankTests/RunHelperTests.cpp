/*
 * Runs RunHelper's drive registration and bridge loading against fakes. A test builds a machine
 * whose home is a temporary folder, hands it to the helper with a fake file provider host or a
 * fake user service manager, and then compares the returned result with what the fake recorded and
 * which files exist. The roots, the machine and the fake have to describe the same home, since the
 * helper writes there and the tests and the fake manager look there. Repeated registrations and
 * loads reuse one machine and one fake, so that the second call meets the state left by the first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Log/Logger.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/RunHelper.hpp"
#include "Quillbank/UserUnits.hpp"
#include "TestSupport/RecordingClock.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace orvel::quillbank::run_helper_tests {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::file_provider;
using platform::json::Json;
using platform::service_management::SystemctlResult;

// Both names start with the team, up to the first dot. That part is what the ORVEL_TEAMID override
// replaces: 5RVD8K2LQT.com.vorne.orvel becomes TEAM12345X.com.vorne.orvel.
constexpr const char* mainGroup = "5RVD8K2LQT.com.vorne.orvel";
constexpr const char* controlGroup = "5RVD8K2LQT.com.vorne.orvel.control3";

class NoLogSink final : public platform::log::LogSink {
public:
    void write(const platform::log::LogRecord&) override {}
};

// A machine whose bundle names the given groups (none when empty), in a
// temporary home.
RunHelper::Machine machineIn(const test_support::TemporaryRoots& roots, bool withGroups,
                             platform::system::Environment environment = {}) {
    // Without groups, info and entitlements both keep their default values, which is the state the
    // tests for a missing group rely on.
    RunHelper::Machine machine;
    machine.bundle.bundleURL = roots.folder() / "Quillbank.app";
    if (withGroups) {
        machine.bundle.info = platform::bundle::BundleInfo(
            Json{{"CFBundleIdentifier", "com.vorne.orvel.app"}, {"ORVELAppGroup", mainGroup},
                 {"ORVELControlAppGroup", controlGroup}});
        // The entitlements list the same two groups as the bundle info above, so the two sources
        // agree.
        machine.bundle.entitlements = platform::bundle::Entitlements(
            Json{{platform::bundle::Entitlements::applicationGroupsKey, Json::array({mainGroup, controlGroup})}});
    }
    machine.roots = platform::system::SystemRoots(roots.home(), roots.systemRoot());
    machine.environment = std::move(environment);
    machine.uid = 1000;
    return machine;
}

// Has to match where the helper resolves a group from the machine's home, because the tests read
// the generation and the socket path through it.
fs::path controlContainer(const test_support::TemporaryRoots& roots, const std::string& group = controlGroup) {
    return roots.home() / "Library/Group Containers" / group;
}

// The host is shared with the caller, so the test can still inspect its domains and calls after
// the registration returns. Log records are dropped.
RunHelper::DriveRegistration registerOn(const RunHelper::Machine& machine,
                                        const std::shared_ptr<fp::FakeFileProviderSystem>& host) {
    return RunHelper::registerDrive(machine, host, std::make_shared<NoLogSink>(), std::make_shared<NoLogSink>());
}

TEST(RunHelperRegisterDrive, AddsTheDriveWithANewGenerationThatTheControlStateAdmits) {
    const test_support::TemporaryRoots roots("run-helper");
    const auto host = std::make_shared<fp::FakeFileProviderSystem>();
    const auto registration = registerOn(machineIn(roots, true), host);

    EXPECT_EQ(registration.decision.decisionCase(), sync_model::DomainRegistrationDecision::Case::register_);
    const auto domains = host->registeredDomains();
    // Stops the test when the count is wrong, since the lines below index the first domain.
    ASSERT_EQ(domains.size(), 1U);
    EXPECT_EQ(domains[0].identifier, "com.vorne.orvel.drive");
    EXPECT_EQ(domains[0].displayName, sync_model::Brand::productName());
    EXPECT_EQ(registration.driveFolder, roots.home() / "Library/CloudStorage" / sync_model::Brand::productName());
    // The extension admits the drive only when the generation its domain
    // carries is the control state's active one.
    ASSERT_TRUE(domains[0].userInfo.has_value());
    // A missing key makes at() throw, which fails the test instead of comparing an empty
    // generation.
    const auto epoch = domains[0].userInfo->at(
        std::string(sync_model::FileProviderIdentityMigration::domainEpochUserInfoKey));
    EXPECT_EQ(sync_model::FileProviderIdentityMigration::activeRuntimeIdentity(controlContainer(roots)), epoch);
}

TEST(RunHelperRegisterDrive, ADriveRegisteredAlreadyIsKept) {
    const test_support::TemporaryRoots roots("run-helper");
    const auto host = std::make_shared<fp::FakeFileProviderSystem>();
    // One machine serves both registrations, so the second finds the home and control state that
    // the first left behind.
    const auto machine = machineIn(roots, true);
    registerOn(machine, host);
    const auto first = host->registeredDomains();
    // Forgets the calls of the first registration, so the count of zero below speaks for the
    // second one alone. The registered domains stay.
    host->clearCalls();

    const auto again = registerOn(machine, host);

    EXPECT_EQ(again.decision.decisionCase(), sync_model::DomainRegistrationDecision::Case::alreadyRegistered);
    EXPECT_EQ(host->callCount(fp::FakeFileProviderCall::Kind::addDomain), 0U);
    EXPECT_EQ(host->registeredDomains(), first);
}

TEST(RunHelperRegisterDrive, TheTeamOverrideNamesTheGroupsAsInTheApplication) {
    const test_support::TemporaryRoots roots("run-helper");
    const auto host = std::make_shared<fp::FakeFileProviderSystem>();
    // A bundle with its control group and the team given in the environment.
    auto machine = machineIn(roots, true, platform::system::Environment{{"ORVEL_TEAMID", "TEAM12345X"}});

    const auto registration = registerOn(machine, host);

    EXPECT_EQ(registration.decision.config().appGroupContainer, "TEAM12345X.com.vorne.orvel");
    EXPECT_EQ(host->registeredDomains().size(), 1U);
}

TEST(RunHelperRegisterDrive, ABundleWithoutAppGroupHasNoDriveAndAsksTheHostNothing) {
    const test_support::TemporaryRoots roots("run-helper");
    const auto host = std::make_shared<fp::FakeFileProviderSystem>();

    // The error has to come before the host is used: the empty call list below would expose a
    // registration that fails halfway.
    EXPECT_THROW(registerOn(machineIn(roots, false), host), RunHelper::RunHelperError);
    EXPECT_TRUE(host->calls().empty());
}

// The user's service manager as far as a load needs it: the units of its
// folder, started and stopped; `show` prints their load and active states.
// A unit listed in `refused` does not start.
class RunHelperUserManager final : public platform::service_management::SystemctlRunner {
public:
    explicit RunHelperUserManager(fs::path folder, std::set<std::string> refused = {})
        : folder_(std::move(folder)), refused_(std::move(refused)) {}

    // Takes the second argument as the verb and the later ones that don't start with "--" as unit
    // names; the first is not looked at. Fewer than two arguments make at(1) throw. Verbs other
    // than show, start and stop are recorded and succeed without changing a state.
    SystemctlResult run(const std::vector<std::string>& arguments) override {
        std::lock_guard guard(mutex_);
        std::vector<std::string> names;
        for (std::size_t i = 2; i < arguments.size(); ++i) {
            if (!arguments[i].starts_with("--")) names.push_back(arguments[i]);
        }
        const std::string& verb = arguments.at(1);
        // Answered before anything is recorded, so status queries don't show up in calls().
        if (verb == "show") {
            std::string out;
            for (const auto& name : names) {
                // The load state follows the disk at the moment of the query, while the active
                // state follows earlier starts and stops. A unit whose file was deleted without a
                // stop is therefore reported as not-found and active.
                const bool installed = fs::exists(folder_ / name);
                // A block ends in a newline and the next one begins with another, which leaves a
                // blank line between two units, as in "ActiveState=active\n\nId=...".
                out += (out.empty() ? "" : "\n") + std::string("Id=") + name + "\nLoadState=" +
                       (installed ? "loaded" : "not-found") + "\nActiveState=" +
                       (active_.contains(name) ? "active" : "inactive") + "\n";
            }
            return {true, 0, out, ""};
        }
        std::string call = verb;
        for (const auto& name : names) call += " " + name;
        // Recorded before the outcome is known, so a refused start is listed too.
        calls_.push_back(call);
        for (const auto& name : names) {
            // Units are handled in the order given, and the first that can't start ends the call
            // with 5. Those before it stay active and those after it are not touched.
            if (verb == "start" && (refused_.contains(name) || !fs::exists(folder_ / name))) return {true, 5, "", ""};
            if (verb == "start") active_.insert(name);
            if (verb == "stop") active_.erase(name);
        }
        return {true, 0, "", ""};
    }

    std::vector<std::string> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }

private:
    fs::path folder_;
    std::set<std::string> refused_;
    // Mutable because the const calls() has to lock it as well.
    mutable std::mutex mutex_;
    std::set<std::string> active_;
    std::vector<std::string> calls_;
};

// Members are initialised in the order of declaration: roots must stay first, since machine and
// units are built from it.
struct RunHelperBridgeWorld {
    test_support::TemporaryRoots roots{"run-helper"};
    RunHelper::Machine machine = machineIn(roots, true);
    // The fake manager looks for unit files in this folder, so it must be the one the helper
    // writes to for this home.
    fs::path units = roots.home() / ".config/systemd/user";
    std::string socketUnit = UserUnits::socketName(DaemonService::bridgeLabel());
    std::string serviceUnit = UserUnits::serviceName(DaemonService::bridgeLabel());
    RecordingDiagnosticSink diagnostics;
};

TEST(RunHelperLoadBridge, WritesTheAgentAndItsUnitsAndStartsThemAsTheInstallerDoes) {
    RunHelperBridgeWorld world;
    RunHelperUserManager manager(world.units);
    const auto load = RunHelper::loadBridge(
        world.machine, {manager, std::make_shared<test_support::RecordingClock>()}, world.diagnostics);

    EXPECT_FALSE(load.kept);
    EXPECT_EQ(load.controlSocket, (controlContainer(world.roots) / "s").string());
    EXPECT_EQ(load.units, (std::vector<std::string>{world.socketUnit, world.serviceUnit}));
    const auto plist = DaemonService::bridgePlistPath(world.roots.home());
    // The order counts as well: the property list first, then the socket unit, then the service
    // unit.
    EXPECT_EQ(load.written,
              (std::vector<fs::path>{plist, world.units / world.socketUnit, world.units / world.serviceUnit}));
    for (const auto& path : load.written) EXPECT_TRUE(fs::is_regular_file(path)) << path;
    // The mask drops bits outside the permission set, and the rest must equal 0644 exactly, not
    // merely include it.
    EXPECT_EQ(fs::status(plist).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    // Loaded, made a login item, and its service started.
    const std::string both = world.socketUnit + " " + world.serviceUnit;
    // The reload comes first because systemd doesn't notice new unit files by itself. The last
    // start names the service alone, although the first start already included it.
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"daemon-reload", "start " + both, "enable " + both,
                                                         "start " + world.serviceUnit}));
}

TEST(RunHelperLoadBridge, FilesThatWereThereAreNotReportedAsWritten) {
    RunHelperBridgeWorld world;
    RunHelperUserManager manager(world.units);
    const RunHelper::ServiceManager service{manager, std::make_shared<test_support::RecordingClock>()};
    RunHelper::loadBridge(world.machine, service, world.diagnostics);
    // Without a successful unload the bridge would still be running, and the second load would not
    // exercise a fresh start over files already in place.
    ASSERT_TRUE(RunHelper::unloadBridge(world.machine, service, world.diagnostics));

    const auto again = RunHelper::loadBridge(world.machine, service, world.diagnostics);

    EXPECT_TRUE(again.written.empty());
    EXPECT_FALSE(again.kept);
}

TEST(RunHelperLoadBridge, AStartTheManagerRefusesFailsTheLoadAndLeavesNoFileItWrote) {
    RunHelperBridgeWorld world;
    // The socket unit is named first in the start call, so its refusal returns 5 before the
    // service becomes active.
    RunHelperUserManager manager(world.units, {world.socketUnit});

    EXPECT_THROW(RunHelper::loadBridge(world.machine, {manager, std::make_shared<test_support::RecordingClock>()},
                                       world.diagnostics),
                 RunHelper::RunHelperError);
    // The caller gets no list of files to remove from a failed load, so none
    // may be left: not the property list, not the units.
    EXPECT_FALSE(fs::exists(DaemonService::bridgePlistPath(world.roots.home())));
    for (const auto& unit : {world.socketUnit, world.serviceUnit}) EXPECT_FALSE(fs::exists(world.units / unit)) << unit;
}

TEST(RunHelperLoadBridge, ABundleWithoutControlGroupHasNoBridgeAndAsksTheManagerNothing) {
    RunHelperBridgeWorld world;
    RunHelperUserManager manager(world.units);
    // Uses a second machine without groups but with the same roots, so the file check below looks
    // in the home this load would have written to.
    EXPECT_THROW(RunHelper::loadBridge(machineIn(world.roots, false),
                                       {manager, std::make_shared<test_support::RecordingClock>()},
                                       world.diagnostics),
                 RunHelper::RunHelperError);
    EXPECT_TRUE(manager.calls().empty());
    EXPECT_FALSE(fs::exists(DaemonService::bridgePlistPath(world.roots.home())));
}

}  // namespace
}  // namespace orvel::quillbank::run_helper_tests
