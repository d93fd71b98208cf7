// Hiding the drive of a signed-out user: the domain is removed with worker
// access kept closed and the sign-out journalled first, a failed removal is
// reported, and the user's unsent data is kept with a record of where it went.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Quillbank/DriveDomainLifecycle.hpp"
#include "QuillbankTests/DriveDomainLifecycle/DriveDomainLifecycleTesting.hpp"

namespace drive_lifecycle_tests {

// Runs the same hide twice, with the domain present and already absent, and expects an identical
// trail, journal entry and line each time, so hiding does not branch on presence and can be
// repeated. Success here still ends with worker access closed, unlike a successful registration.
TEST(DriveDomainHiding, RemovesTheDomainKeepingAccessClosedAndJournalsBeforeRemoving) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "domain present" : "domain already absent");
        LifecycleWorld world;
        world.host->present = present;

        world.lifecycle().hideSignedOutDrive(driveConfig());

        // The whole trail is compared, so an extra, missing or reordered step fails. It ends at
        // the release, with no subscription resumed after it.
        EXPECT_EQ(world.trail->events(),
                  join({envelopeOpening, {"removeOnUninstall", "quiesce worker", "reservation released"}}));
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
        EXPECT_EQ(world.sink->texts(),
                  std::vector<std::string>{"Quillbank drive domain is hidden until sign-in completes"});
        EXPECT_FALSE(world.workerAccessOpen());
    }
}

// A refused removal changes the line written but not the journalled outcome, which stays signed
// out, and access stays closed as after a successful hide.
TEST(DriveDomainHiding, AFailedRemovalIsReportedAndStillJournalledSignedOut) {
    LifecycleWorld world;
    world.host->present = true;
    world.host->failRemoval = true;

    world.lifecycle().hideSignedOutDrive(driveConfig());

    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
    // The three escaped bytes are the UTF-8 form of a dash. The space after the last one matters:
    // a hex escape swallows every hex digit that follows it.
    EXPECT_EQ(
        world.sink->texts(),
        std::vector<std::string>{"could not hide signed-out Quillbank drive domain \xE2\x80\x94 removal refused"});
    EXPECT_FALSE(world.workerAccessOpen());
    EXPECT_FALSE(world.trail->has("subscription resumed (gate open) on main"));
}

// With a RegistrarMachine on the world, the removal reaches the fake provider and is recorded as a
// host event, so the test can check the removal mode that was asked for.
TEST(DriveDomainHiding, KeepsTheUsersUnsentDataAndRecordsWhereItWent) {
    LifecycleWorld world;
    RegistrarMachine machine(world);
    const auto preservedPlace = machine.temp / "Preserved/Quillbank";
    machine.fileProvider->setRegisteredDomains(
        {{driveID, "Quillbank",
          orvel::platform::file_provider::FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "epoch-1"}}}});
    machine.fileProvider->setPreservedLocation(preservedPlace);

    world.lifecycle().hideSignedOutDrive(driveConfig());

    EXPECT_FALSE(machine.driveRegistered());
    const auto events = world.trail->events();
    const auto removal = firstIndex(events, "host removeDomain");
    // firstIndex yields events.size() when nothing matches, so this stops the test before the next
    // line would index past the end.
    ASSERT_LT(removal, events.size());
    EXPECT_EQ(events[removal], "host removeDomain com.vorne.orvel.drive 'Quillbank' preserveDirtyUserData");
    EXPECT_LT(firstIndex(events, "quiesce worker"), removal);
    EXPECT_NE(machine.recoveryReceipt().find(preservedPlace.string()), std::string::npos) << machine.recoveryReceipt();
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
    EXPECT_EQ(world.sink->texts(),
              std::vector<std::string>{"Quillbank drive domain is hidden until sign-in completes"});
    EXPECT_FALSE(world.workerAccessOpen());
}

}  // namespace drive_lifecycle_tests
