// The repair the restart action runs: each decision rebuilds the domain
// inside the envelope without a decision line, a signed-out or untrusted
// credentials file touches no domain, and a failed repair keeps worker
// access closed until the next one succeeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/CredentialsFileReadError.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationStateError.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Quillbank/DriveDomainLifecycle.hpp"
#include "Quillbank/IdentityMigrationPreflightError.hpp"
#include "QuillbankTests/DriveDomainLifecycle/DriveDomainLifecycleTesting.hpp"

namespace drive_lifecycle_tests {

// The rows fill DecisionRow by position: name, present, phase, needsRepair, force, verdict, calls,
// marker, decisionLine. Each expected call list starts with the credentials read, because the
// repair asks about sign-in once the reservation is held. The last field stays empty in these
// rows.
std::vector<DecisionRow> repairRows() {
    using P = DomainReplacementPhase;
    using V = RetainedHelperVerdict;
    // Prefix shared by the rows where a domain is present and no replacement is under way. The
    // identity just read, epoch-1, is handed to the repair question, and it comes back as the
    // expected identity when the answer is yes.
    const std::vector<std::string> healthy = {"credentials read", "later-boot check retained=1", readIdentity,
                                              "needs repair? epoch-1"};
    // A yes to the repair question gives expected=epoch-1, skip=1 and a prepare closure; a no
    // gives expected=none, skip=0, no closure, and the caller's wait in place of the preflight.
    // The phase domainAddedAwaitingRuntime adopts the agents, while prepared runs the caller's
    // agent step again. When the domain is absent, that step also runs once before the registrar's
    // call.
    return {
        {"present, repair needed", true, std::nullopt, true, std::nullopt, V::compatible,
         join({healthy,
               {"forceReregister expected=epoch-1 skip=1 prepare=yes", "prepare retained helper afterReboot=0",
                "quiesce worker", "caller ensures agents", preflight}}),
         true, ""},
        // A healthy domain is rebuilt all the same; force and the retained
        // check play no part.
        {"present, healthy: rebuilt with the caller's wait", true, std::nullopt, false, "0", V::requiresSafeReplacement,
         join({healthy,
               {"forceReregister expected=none skip=0 prepare=no", "quiesce worker", "caller ensures agents",
                "caller awaits runtime"}}),
         false, ""},
        {"present, resumed after the new domain was added: adopts",
         true,
         P::domainAddedAwaitingRuntime,
         false,
         std::nullopt,
         V::compatible,
         {"credentials read", "later-boot check retained=0", readIdentity,
          "resumeReplacement domainAddedAwaitingRuntime", "quiesce worker", "adopt agents", preflight},
         true,
         ""},
        {"absent, no replacement",
         false,
         std::nullopt,
         false,
         std::nullopt,
         V::compatible,
         {"credentials read", "later-boot check retained=0", "caller ensures agents", "registerKnownAbsent",
          "quiesce worker", "caller ensures agents", preflight},
         true,
         ""},
        {"absent, resumed after prepare: reinstalls",
         false,
         P::prepared,
         false,
         std::nullopt,
         V::compatible,
         {"credentials read", "later-boot check retained=0", "caller ensures agents", "resumeReplacement prepared",
          "quiesce worker", "caller ensures agents", preflight},
         true,
         ""},
    };
}

TEST(DriveDomainRepair, EveryDecisionRowRebuildsInsideTheEnvelopeWithoutADecisionLine) {
    for (const auto& row : repairRows()) {
        SCOPED_TRACE(row.name);
        LifecycleWorld world;
        // The world's fields have to be set before the repair starts, since the lifecycle's
        // environment is built from them at that moment.
        script(world, row);

        world.restartRepair();

        // The whole trail is compared, so a missing, extra or reordered step fails the row. For
        // "absent, no replacement" that is 4 opening events, 7 calls, 4 tail events including the
        // marker, and 2 reopening events: 17 in all.
        EXPECT_EQ(world.trail->events(), join({envelopeOpening, row.calls, successTail(row.marker), reopened}));
        EXPECT_EQ(world.sink->texts(), std::vector<std::string>{});
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
        EXPECT_TRUE(world.workerAccessOpen());
    }
}

TEST(DriveDomainRepair, SignedOutTouchesNoDomainAndReopensWorkerAccess) {
    LifecycleWorld world;
    // With the domain present, a repair that went on past the sign-in check would leave further
    // events, such as the later-boot check, in the trail.
    world.host->present = true;
    world.signedIn = false;

    world.restartRepair();

    // The sign-in state is read under the reservation and nothing follows it but the release.
    // Being signed out counts as a skip and not as a failure, which is why the subscription
    // resumes with the gate open.
    EXPECT_EQ(world.trail->events(), join({envelopeOpening, {"credentials read"}, reopened}));
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
    EXPECT_TRUE(world.sink->texts().empty());
    EXPECT_TRUE(world.workerAccessOpen());
}

TEST(DriveDomainRepair, ACredentialsFileThatCannotBeTrustedOrAThrowingReadIsSignedOut) {
    using ReadError = orvel::sync_model::CredentialsFileReadError;
    using orvel::sync_model::CoordinatorEnvFile;
    // Both settings are present, so the cases below differ from a signed-in file only in how the
    // file is stored, padded or encoded. The control case shows that this text by itself reads as
    // signed in.
    const std::string signedInText = "ORVEL_COORDINATOR_URL=https://coordinator.example\nORVEL_COORDINATOR_TOKEN=t\n";
    struct Case {
        std::string name;
        // Lays out the credentials file at `file`; `beside` is a folder next to it.
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& beside)> arrange;
        std::optional<ReadError::Case> readError;  // none: the file reads signed in
    };
    // Apart from the folder, each refused case still holds the signed-in text, so the refusal
    // comes from the form of the file and not from a missing setting. In the UTF-8 case, 0xC3
    // opens a two-byte sequence that needs a second byte from 0x80 to 0xBF, and 0x28 is outside
    // that range.
    const std::vector<Case> cases = {
        {"a signed-in file (the control case)",
         [&](const auto& file, const auto&) { std::ofstream(file) << signedInText; }, std::nullopt},
        {"a link to a signed-in file",
         [&](const auto& file, const auto& beside) {
             // The link's target is itself a valid signed-in file, which leaves the link as the
             // one reason to refuse it.
             std::ofstream(beside / "real.env") << signedInText;
             std::filesystem::create_symlink(beside / "real.env", file);
         },
         ReadError::Case::symbolicLink},
        {"a signed-in file one byte over the limit",
         [&](const auto& file, const auto&) {
             // The padding alone is maxTextBytes long, so together with the text in front of it
             // the file is over the limit.
             std::ofstream(file) << signedInText << std::string(CoordinatorEnvFile::maxTextBytes, '#');
         },
         ReadError::Case::tooLarge},
        {"invalid UTF-8",
         [&](const auto& file, const auto&) { std::ofstream(file) << signedInText << "# \xC3\x28\n"; },
         ReadError::Case::invalidUtf8},
        {"a folder", [&](const auto& file, const auto&) { std::filesystem::create_directories(file); },
         ReadError::Case::notRegularFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvel::test_support::TempTree tree;
        const orvel::platform::system::SystemRoots roots(tree / "home", tree / "system");
        const auto file = CoordinatorEnvFile::defaultFile(roots);
        // Only the parent folder is made here. The credentials path itself must stay free, because
        // the link case cannot create a link over an existing entry and the folder case puts a
        // directory there.
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::create_directories(tree / "beside");
        c.arrange(file, tree / "beside");

        if (c.readError) {
            try {
                CoordinatorEnvFile::readTextChecked(file);
                // Reached when the checked read returns normally; without this line such a case
                // would skip the handler and pass.
                ADD_FAILURE() << "read without an error";
            } catch (const ReadError& error) {
                EXPECT_EQ(error.errorCase(), *c.readError);
            }
            // The unchecked read folds each of these reasons into "no text", while the checked one
            // above keeps the reason apart.
            EXPECT_EQ(CoordinatorEnvFile::readText(file), std::nullopt);
        }

        LifecycleWorld world;
        world.host->present = true;
        auto env = world.environmentForLifecycle();
        // Takes the place of the scripted sign-in answer, which would still say signed in. It has
        // to come after the environment is built and before the lifecycle is made from it.
        env.useCredentialsFile(roots);
        DriveDomainLifecycle(env).repairDriveDomain(
            driveConfig(), [] {}, [] {});

        EXPECT_EQ(world.journal.last(), c.readError ? DomainRegistrationJournal::Outcome::skippedSignedOut()
                                                    : DomainRegistrationJournal::Outcome::succeeded());
        // The domain is present and healthy, so a repair that goes ahead asks for a rebuild with
        // no expected identity. Neither event may appear when the file was refused.
        EXPECT_EQ(world.trail->has("registerOnLaunch") || world.trail->has("forceReregister expected=none skip=0 prepare=no"),
                  !c.readError);
        EXPECT_TRUE(world.workerAccessOpen());
    }
    // A reader that throws, an exception or anything else, reads as signed out.
    const std::vector<std::pair<std::string, std::function<bool()>>> throwing = {
        {"runtime error", []() -> bool { throw std::runtime_error("disk gone"); }},
        {"not an exception", []() -> bool { throw 24; }},
    };
    for (const auto& [name, read] : throwing) {
        SCOPED_TRACE(name);
        LifecycleWorld world;
        world.host->present = true;
        auto env = world.environmentForLifecycle();
        // One reader throws a std::exception and the other an int, which a handler for
        // std::exception would not catch. Both have to end as a skip, with no line written and
        // access reopened.
        env.isSignedIn = read;
        DriveDomainLifecycle(env).repairDriveDomain(
            driveConfig(), [] {}, [] {});
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::skippedSignedOut());
        EXPECT_TRUE(world.sink->texts().empty());
        EXPECT_TRUE(world.workerAccessOpen());
    }
}

TEST(DriveDomainRepair, AFailedRepairKeepsAccessClosedUntilTheNextRepairSucceeds) {
    LifecycleWorld world;
    const std::string timedOut = "timedOut(\"connection refused\")";
    world.lifecycle().repairDriveDomain(
        driveConfig(), [] {}, [] {});
    // Shows that access was open beforehand, so that the closed gate after the second repair can
    // be put down to that repair.
    ASSERT_TRUE(world.workerAccessOpen());

    // The preflight after sign-in times out.
    auto env = world.environmentForLifecycle();
    // Only this copy of the environment fails. world.lifecycle() builds a fresh one with the
    // scripted preflight, which is how the third repair gets through. The world has no domain
    // present, so the repair takes the path that runs the preflight.
    env.identityMigrationPreflight = [&](bool, double) {
        throw IdentityMigrationPreflightError::timedOut("connection refused");
    };
    ASSERT_EQ(std::string(IdentityMigrationPreflightError::timedOut("connection refused").what()), timedOut);
    DriveDomainLifecycle(env).repairDriveDomain(
        driveConfig(), [] {}, [] {});

    // The sink holds one line after two repairs, since the successful first one wrote nothing. The
    // three escaped bytes are an em dash in UTF-8.
    EXPECT_EQ(world.sink->texts(), std::vector<std::string>{"Quillbank drive repair FAILED \xE2\x80\x94 " + timedOut});
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::failed(timedOut));
    EXPECT_FALSE(world.workerAccessOpen());

    world.lifecycle().repairDriveDomain(
        driveConfig(), [] {}, [] {});
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
    EXPECT_TRUE(world.workerAccessOpen());
}

TEST(DriveDomainRepair, EveryFailureIsJournalledAndLeavesWorkerAccessClosed) {
    // Taken from the error itself, so the expected journal text follows its wording.
    const std::string rebootText = orvel::sync_model::MigrationStateError::legacyUpgradeRequiresReboot().what();
    struct Row {
        std::string name;
        std::function<void(LifecycleWorld&)> arrange;
        std::string errorText;
        // Whether the registrar is asked to change the domain before the failure.
        bool reachesRegistrar;
    };
    // The last column follows from where the step sits: quiescence and the caller's wait run
    // inside closures the registrar calls, while staging and the reboot check come before any such
    // call. The caller's wait is reached by rebuilding a healthy domain, so that row leaves
    // needsRepair unset.
    const std::vector<Row> rows = {
        {"worker quiescence refused",
         [](LifecycleWorld& w) {
             w.host->present = true;
             w.needsRepair = true;
             w.failingStep = "quiesce worker";
         },
         "quiesce worker failed", true},
        {"reboot staging fails",
         [](LifecycleWorld& w) {
             w.host->present = true;
             w.host->laterBootRetirement = true;
             w.failingStep = "stage agents for reboot";
         },
         "stage agents for reboot failed", false},
        {"reboot required, domain present",
         [](LifecycleWorld& w) {
             w.host->present = true;
             w.host->readiness = LegacyUpgradeReadiness::rebootRequired;
         },
         rebootText, false},
        {"reboot required, domain absent",
         [](LifecycleWorld& w) { w.host->readiness = LegacyUpgradeReadiness::rebootRequired; }, rebootText, false},
        {"the caller's wait times out",
         [](LifecycleWorld& w) {
             w.host->present = true;
             w.failingStep = "caller awaits runtime";
         },
         "caller awaits runtime failed", true},
    };
    // Matches by prefix because some of these events carry arguments. Questions such as the
    // identity read or the later-boot check are left out, as they change nothing.
    const auto registrarCall = [](const std::string& e) {
        return e.starts_with("registerOnLaunch") || e.starts_with("registerKnownAbsent") ||
               e.starts_with("forceReregister") || e.starts_with("resumeReplacement") ||
               e.starts_with("removeOnUninstall");
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LifecycleWorld world;
        row.arrange(world);

        world.restartRepair();

        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::failed(row.errorText));
        EXPECT_EQ(world.sink->texts(),
                  std::vector<std::string>{"Quillbank drive repair FAILED \xE2\x80\x94 " + row.errorText});
        EXPECT_FALSE(world.workerAccessOpen());
        const auto events = world.trail->events();
        // A failed repair must not resume the subscription, start a refresh, write the marker or
        // signal.
        EXPECT_EQ(followUpsOfSuccess(events), 0);
        EXPECT_EQ(std::any_of(events.begin(), events.end(), registrarCall), row.reachesRegistrar)
            << ::testing::PrintToString(events);
        EXPECT_TRUE(world.trail->has("reservation released"));
    }
}

}  // namespace drive_lifecycle_tests
