/*
 * Checks what a launch does with the drive's registration when the drive is registered as
 * configured, registered under a stale name, or absent. A table runs registerOnLaunch against a
 * new fixture per row and compares the returned decision or error, the hooks that ran, the host
 * calls and the durable state. Two further tests pin the path a stale drive takes through the
 * failpoints and the error a failing listing gives. Rows that end in a decision to change
 * something must finish with an admitted runtime and an empty journal; the other rows must leave
 * everything as it was.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DomainReplacementTesting.hpp"

namespace orvel::sync_model {
namespace {

// Single-scenario tests use the inherited fixture. The table test builds a Fixture of its own for
// each row, so control state, journal and hook events cannot carry over from one row to the next.
class LaunchRegistration : public ::testing::Test, protected testing::DomainReplacementFixture {
protected:
    using Decision = DomainRegistrationDecision;
    using Kind = platform::file_provider::FakeFileProviderCall::Kind;
    using Fixture = testing::DomainReplacementFixture;
};

TEST_F(LaunchRegistration, CarriesOutThePlannersDecision) {
    struct Case {
        const char* name;
        // The display name the drive is registered under; none: not registered.
        std::optional<std::string> registeredName;
        // True passes a reservation that has already been released; false passes null, and the
        // registrar then has to open a private one.
        bool releasedReservation;
        // The decision carried out, or the error's text.
        std::optional<Decision> decision;
        std::string error;
        // Expected hook names in calling order; empty for rows where no domain change may start.
        std::vector<std::string> hooks;
    };
    const DomainConfig config = driveConfig;
    const std::vector<std::string> bothHooks = {"quiesceRuntime", "afterDomainAvailable"};
    // A released reservation matters only when something has to change: the drive registered as
    // configured is still accepted with one, while the stale and the absent drive are refused.
    // Names are compared exactly, so "quillbank" against "Quillbank" already leads to a
    // replacement.
    const std::vector<Case> cases = {
        {"registered as configured", "Quillbank", false, Decision::alreadyRegistered(config), "", {}},
        {"registered as configured, released reservation", "Quillbank", true, Decision::alreadyRegistered(config),
         "", {}},
        {"stale display name", "Orvel", false, Decision::reregister(config, "Orvel"), "", bothHooks},
        {"display names differ in letter case only", "quillbank", false, Decision::reregister(config, "quillbank"),
         "", bothHooks},
        {"not registered", std::nullopt, false, Decision::register_(config), "", bothHooks},
        {"stale display name, released reservation", "Orvel", true, std::nullopt,
         DomainRegistrationError::invalidTransitionReservation().what(), {}},
        {"not registered, released reservation", std::nullopt, true, std::nullopt,
         DomainRegistrationError::invalidTransitionReservation().what(), {}},
    };
    for (const auto& c : cases) {
        Fixture fresh;
        // The domain gets the active epoch, so a registered row differs from a healthy drive in
        // its display name at most.
        const auto epoch = fresh.activeControlState();
        if (c.registeredName) fresh.host->setRegisteredDomains({fresh.driveDomain(epoch, *c.registeredName)});
        // Taken before the released reservation is made, so the comparison further down also
        // covers opening and releasing it.
        const auto before = fresh.durableState();
        const auto reservation = c.releasedReservation ? fresh.releasedReservation() : nullptr;
        try {
            const auto decision = fresh.replacing->registerOnLaunch(config, reservation, fresh.hookNoting("quiesceRuntime"),
                                                                    fresh.hookNoting("afterDomainAvailable"));
            ASSERT_TRUE(c.decision) << c.name;
            EXPECT_EQ(decision, *c.decision) << c.name;
        } catch (const DomainRegistrationError& error) {
            EXPECT_FALSE(c.decision) << c.name;
            EXPECT_EQ(std::string(error.what()), c.error) << c.name;
        }
        EXPECT_EQ(fresh.hookEvents, c.hooks) << c.name;
        // Rows that expect an error have no decision, so they count as unchanged and go through
        // the same checks as alreadyRegistered.
        const bool changed = c.decision && c.decision->decisionCase() != Decision::Case::alreadyRegistered;
        if (changed) {
            // One drive whose runtime is admitted, nothing left in the journal.
            ASSERT_EQ(fresh.driveCount(), 1u) << c.name;
            const auto userInfo = fresh.host->registeredDomains().front().userInfo;
            ASSERT_TRUE(userInfo) << c.name;
            EXPECT_EQ(FileProviderIdentityMigration::activeRuntimeIdentity(fresh.control),
                      userInfo->at("quillbankGenerationEpoch"))
                << c.name;
            // A change must bring in a new runtime identity; finding the old epoch active would
            // mean the former runtime was simply kept.
            EXPECT_NE(FileProviderIdentityMigration::activeRuntimeIdentity(fresh.control), epoch) << c.name;
            EXPECT_EQ(fresh.journalPhase(), std::nullopt) << c.name;
            EXPECT_EQ(fresh.host->registeredDomains().front().displayName, "Quillbank") << c.name;
        } else {
            EXPECT_EQ(fresh.durableState(), before) << c.name;
            EXPECT_EQ(fresh.host->callCount(Kind::addDomain) + fresh.host->callCount(Kind::removeDomain), 0u)
                << c.name;
        }
        // A removal names the domain as it was registered, for example 'Orvel' and not the
        // configured name, and asks the host to keep unsynchronised user data.
        for (const auto& call : fresh.host->calls()) {
            if (call.kind == Kind::removeDomain) {
                EXPECT_EQ(call.text(), "removeDomain com.vorne.orvel.drive '" + *c.registeredName +
                                           "' preserveDirtyUserData")
                    << c.name;
            }
        }
        EXPECT_TRUE(fresh.locksFree()) << c.name;
    }
}

TEST_F(LaunchRegistration, AStaleDomainGoesThroughTheForcedReplacement) {
    const auto epoch = activeControlState();
    host->setRegisteredDomains({driveDomain(epoch, "Orvel")});
    host->setPreservedLocation(std::filesystem::path("/home/u/Drive (Preserved)"));
    EXPECT_EQ(replacing->registerOnLaunch(driveConfig, nullptr), Decision::reregister(driveConfig, "Orvel"));
    const auto points = failpoints->points();
    ASSERT_FALSE(points.empty());
    // The first and last failpoints both belong to the forced re-registration, so the launch path
    // passes none of its own before or after handing over.
    EXPECT_EQ(points.front(), "forceReregister.7");
    EXPECT_EQ(points.back(), "forceReregister.34");
    EXPECT_TRUE(std::filesystem::exists(support / MigrationRecoveryReceipt::fileName))
        << "the preserved data is recorded although the result drops its place";
}

TEST_F(LaunchRegistration, AFailingListingIsThrownUnchanged) {
    // Three failures use up the attempts of one listing, so the host's error reaches the caller.
    // The hooks must not have run by then, because no decision exists yet.
    host->failNextListings(platform::file_provider::FileProviderError::operationFailed("busy"), 3);
    try {
        replacing->registerOnLaunch(driveConfig, nullptr, hookNoting("quiesceRuntime"));
        ADD_FAILURE();
    } catch (const DomainRegistrationError& error) {
        EXPECT_EQ(error, DomainRegistrationError::queryFailed("the drive host reported a failure: busy"));
    }
    EXPECT_TRUE(hookEvents.empty());
    EXPECT_TRUE(locksFree()) << "the private reservation is released";
}

}  // namespace
}  // namespace orvel::sync_model
