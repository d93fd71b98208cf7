// Registration through the real registrar over a fake drive host: the first
// launch installs the agents before adding the domain, a healthy domain is
// kept without agent or worker steps, and a stale one is replaced keeping
// its unsent data.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Quillbank/DriveDomainLifecycle.hpp"
#include "QuillbankTests/DriveDomainLifecycle/DriveDomainLifecycleTesting.hpp"

namespace drive_lifecycle_tests {

// Goes through the registrar and the fake host rather than scripted answers, so the order of
// agents, domain and preflight comes from real calls. Nothing is registered beforehand, which
// makes this a first launch.
TEST(DriveDomainRegistration, FirstLaunchInstallsAgentsBeforeAddingTheDomainThenVerifiesTheWorker) {
    LifecycleWorld world;
    RegistrarMachine machine(world);

    world.lifecycle().registerDriveDomain(driveConfig());

    EXPECT_TRUE(machine.driveRegistered());
    const auto events = world.trail->events();
    const auto added = firstIndex(events, "host addDomain com.vorne.orvel.drive 'Quillbank'");
    // Once the addition is known to be in the trail, the next comparison also proves that the
    // agents step was recorded: a missing event would have index events.size(), which is not below
    // it.
    ASSERT_LT(added, events.size()) << ::testing::PrintToString(events);
    EXPECT_LT(firstIndex(events, "ensure agents"), added);
    EXPECT_GT(firstIndex(events, preflight), added);
    EXPECT_LT(firstIndex(events, "marker written"), firstIndex(events, "live refresh started"));
    EXPECT_EQ(world.sink->texts(), std::vector<std::string>{registeredLine});
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
    EXPECT_TRUE(world.workerAccessOpen());
}

// Launches twice in one world. The first launch is only the setup, and its success is asserted
// because the second would prove nothing about a kept domain without it.
TEST(DriveDomainRegistration, AHealthyDomainIsKeptByTheRegistrarWithoutAgentOrWorkerSteps) {
    LifecycleWorld world;
    RegistrarMachine machine(world);
    world.lifecycle().registerDriveDomain(driveConfig());
    ASSERT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded()) << world.journal.last()->message();
    ASSERT_TRUE(machine.driveRegistered());
    // The trail keeps growing across launches, so its length here marks where the second launch
    // begins.
    const auto before = world.trail->events().size();

    // The next launch finds the domain it registered, healthy.
    world.lifecycle().registerDriveDomain(driveConfig());

    auto events = world.trail->events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
    EXPECT_TRUE(machine.driveRegistered());
    // Checked by leading text where an event may carry details after its name, such as the timeout
    // of a compatibility wait or the domain of a host call.
    for (const auto& event : events) {
        EXPECT_FALSE(event.starts_with("host ")) << event;
        EXPECT_FALSE(event.starts_with("ensure agents")) << event;
        EXPECT_FALSE(event.starts_with("wait compatible")) << event;
        EXPECT_FALSE(event.starts_with("quiesce worker")) << event;
        EXPECT_NE(event, "marker written");
    }
    EXPECT_LT(firstIndex(events, "check retained helper"), firstIndex(events, "live refresh started"));
    // Shows that the refresh was really started. Without this, a missing refresh would have index
    // events.size() and the comparison above could still hold.
    EXPECT_LT(firstIndex(events, "live refresh started"), events.size());
    // The sink still holds the first launch's line, so only the last one belongs to this launch.
    EXPECT_EQ(world.sink->texts().back(), alreadyLine);
    EXPECT_TRUE(world.workerAccessOpen());
}

// Starts from a registered domain that carries an old epoch and unsent data with a known place to
// go. The launch must remove it in the preserving mode, register it again and report that place
// first.
TEST(DriveDomainRegistration, AStaleDomainIsReplacedKeepingItsUnsentData) {
    LifecycleWorld world;
    RegistrarMachine machine(world);
    const auto preservedPlace = machine.temp / "Preserved/Quillbank";
    machine.fileProvider->setRegisteredDomains(
        {{driveID, "Quillbank",
          orvel::platform::file_provider::FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "epoch-stale"}}}});
    machine.fileProvider->setPreservedLocation(preservedPlace);
    // The control plane already runs this generation, under another epoch.
    using orvel::sync_model::FileProviderIdentityMigration;
    // The value returned by deactivate is what activate takes, so the two calls must stay in this
    // order, and both must come before the launch.
    const auto active = FileProviderIdentityMigration::deactivate(machine.control, machine.identity);
    FileProviderIdentityMigration::activate(active, machine.control, machine.identity);
    // The need for repair is scripted and does not follow from the stale epoch. What the epoch
    // does show is that the value read from the registered domain reaches the repair question.
    world.needsRepair = true;

    world.lifecycle().registerDriveDomain(driveConfig());

    ASSERT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded()) << world.journal.last()->message();
    EXPECT_TRUE(machine.driveRegistered());
    EXPECT_TRUE(world.trail->has("needs repair? epoch-stale"));
    EXPECT_TRUE(world.trail->has("host removeDomain com.vorne.orvel.drive 'Quillbank' preserveDirtyUserData"));
    ASSERT_FALSE(world.sink->texts().empty());
    EXPECT_EQ(world.sink->texts().front(), "preserved dirty File Provider data at " + preservedPlace.string());
    // A replacement writes the marker, unlike a launch that keeps the domain.
    EXPECT_TRUE(world.trail->has("marker written"));
}

}  // namespace drive_lifecycle_tests
