// The drive domain's registration at launch: each registrar decision runs
// its call inside the envelope and reopens worker access, the lines it
// writes, a legacy upgrade staged for reboot, every failure journalled with
// access left closed, the force flag, and the generation marker.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationStateError.hpp"
#include "Platform/System/Environment.hpp"
#include "Quillbank/DriveDomainLifecycle.hpp"
#include "Quillbank/DriveGenerationMarker.hpp"
#include "Quillbank/DriveWorkerChecks.hpp"
#include "QuillbankTests/DriveDomainLifecycle/DriveDomainLifecycleTesting.hpp"

namespace drive_lifecycle_tests {

// Builds the decision table. Each row gives, in order: name, domain present, replacement phase to
// resume, repair needed, force value, helper verdict, expected calls, whether the marker is
// written, and the decision line. In these rows the marker goes with the preflight: a row whose
// calls include the preflight expects it, while rows that wait for compatibility, or keep the
// domain, do not.
std::vector<DecisionRow> launchRows() {
    // The three questions asked, in this order, of a present domain with no replacement to resume.
    // Resumed rows stop after reading the identity, and absent rows do not read it.
    const std::vector<std::string> healthy = {"later-boot check retained=1", readIdentity, "needs repair? epoch-1"};
    // A kept domain runs nothing after the registrar's call: the worker
    // serving it was just checked.
    const auto kept = join({healthy, {"check retained helper", "registerOnLaunch"}});
    // The registrar registers a domain that went away during the check.
    const auto goneDuringCheck = join({healthy, {"check retained helper", "registerOnLaunch", "quiesce worker",
                                                 "ensure agents", "wait compatible 165s"}});
    // A forced launch goes straight to the replacement without checking the retained helper, since
    // no verdict could change the decision. It passes no expected epoch, whereas a repair passes
    // the epoch it has just read.
    const auto forced = join({healthy,
                              {"forceReregister expected=none skip=0 prepare=no", "quiesce worker", "ensure agents",
                               "wait compatible 165s"}});
    // Makes the same registrar call as a forced launch, but only after the helper check has
    // returned its verdict.
    const auto unsafe = join({healthy,
                              {"check retained helper", "forceReregister expected=none skip=0 prepare=no",
                               "quiesce worker", "ensure agents", "wait compatible 165s"}});
    using P = DomainReplacementPhase;
    using V = RetainedHelperVerdict;
    // Resumed rows differ in how they treat the agents. After domainAddedAwaitingRuntime and
    // domainAbsent they are adopted; after prepared and signedOutDomainAbsent they are ensured
    // again. An absent domain also has its agents ensured once before the registrar is called, so
    // a plain first registration shows that step twice: before registerKnownAbsent and again after
    // the worker is quiesced.
    return {
        {"present, repair needed", true, std::nullopt, true, std::nullopt, V::compatible,
         join({healthy,
               {"forceReregister expected=epoch-1 skip=1 prepare=yes", "prepare retained helper afterReboot=0",
                "quiesce worker", "ensure agents", preflight}}),
         true, reregisteredLine},
        {"present, healthy, compatible worker", true, std::nullopt, false, std::nullopt, V::compatible, kept, false,
         alreadyLine},
        {"present, healthy, domain gone during the check", true, std::nullopt, false, std::nullopt, V::domainAbsent,
         goneDuringCheck, false, registeredLine},
        {"present, healthy, worker needs a safe replacement", true, std::nullopt, false, std::nullopt,
         V::requiresSafeReplacement, unsafe, false, reregisteredLine},
        {"present, healthy, forced by 1", true, std::nullopt, false, "1", V::compatible, forced, false,
         reregisteredLine},
        {"present, healthy, forced by false", true, std::nullopt, false, "false", V::compatible, forced, false,
         reregisteredLine},
        {"present, healthy, 0 does not force", true, std::nullopt, false, "0", V::compatible, kept, false, alreadyLine},
        {"present, healthy, empty does not force", true, std::nullopt, false, "", V::compatible, kept, false,
         alreadyLine},
        {"present, resumed after the new domain was added: adopts",
         true,
         P::domainAddedAwaitingRuntime,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=0", readIdentity, "resumeReplacement domainAddedAwaitingRuntime", "quiesce worker",
          "adopt agents", preflight},
         true,
         reregisteredLine},
        {"present, resumed after prepare: reinstalls",
         true,
         P::prepared,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=1", readIdentity, "resumeReplacement prepared", "quiesce worker", "ensure agents",
          preflight},
         true,
         reregisteredLine},
        {"absent, no replacement: agents before the domain",
         false,
         std::nullopt,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=0", "ensure agents", "registerKnownAbsent", "quiesce worker", "ensure agents",
          preflight},
         true,
         registeredLine},
        {"absent, resumed after removal: adopts",
         false,
         P::domainAbsent,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=0", "ensure agents", "resumeReplacement domainAbsent", "quiesce worker",
          "adopt agents", preflight},
         true,
         reregisteredLine},
        {"absent, resumed after sign-out: reinstalls",
         false,
         P::signedOutDomainAbsent,
         false,
         std::nullopt,
         V::compatible,
         {"later-boot check retained=0", "ensure agents", "resumeReplacement signedOutDomainAbsent", "quiesce worker",
          "ensure agents", preflight},
         true,
         reregisteredLine},
    };
}

// Runs every row against a fresh world, so no trail, journal or sink content carries over from one
// decision to the next. The row supplies the middle of the expected trail, and the opening,
// success tail and reopening are shared by all rows.
TEST(DriveDomainRegistration, EveryDecisionRowRunsItsCallInsideTheEnvelopeAndReopensAccess) {
    for (const auto& row : launchRows()) {
        SCOPED_TRACE(row.name);
        LifecycleWorld world;
        script(world, row);

        world.lifecycle().registerDriveDomain(driveConfig());

        // Comparing the complete trail also fixes where the row's calls sit: after the opening and
        // before the tail, with access reopened last. The marker flag selects the form of the
        // tail.
        EXPECT_EQ(world.trail->events(), join({envelopeOpening, row.calls, successTail(row.marker), reopened}));
        EXPECT_EQ(world.sink->texts(), std::vector<std::string>{row.decisionLine});
        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
        EXPECT_TRUE(world.workerAccessOpen());
        // The refresh started during the tail must no longer be held as current once the call has
        // returned.
        EXPECT_EQ(world.liveRefresh.current(), nullptr);
    }
}

// Compares the raw writes rather than the texts, so the prefix and newline count. One element
// means the line went out in a single write; sending the newline separately would give two.
TEST(DriveDomainRegistration, WritesItsLinesAsSingleOrvelLines) {
    LifecycleWorld world;
    world.lifecycle().registerDriveDomain(driveConfig());
    EXPECT_EQ(world.sink->writes(),
              std::vector<std::string>{"orvel: registered Quillbank drive domain 'com.vorne.orvel.drive' (group " +
                                       group + ")\n"});
}

// A repair that leaves data behind writes two lines, and the place of the data comes first.
TEST(DriveDomainRegistration, ReportsPreservedDataBeforeTheDecisionLine) {
    LifecycleWorld world;
    world.host->present = true;
    world.needsRepair = true;
    world.host->preservedLocation = preserved;

    world.lifecycle().registerDriveDomain(driveConfig());

    EXPECT_EQ(world.sink->texts(),
              (std::vector<std::string>{"preserved dirty File Provider data at " + preserved, reregisteredLine}));
}

// Combines a repair with a host that is ready only after a reboot. The agents are staged for the
// reboot before the identity is read, and the helper is then prepared in its after-reboot form.
TEST(DriveDomainRegistration, LegacyUpgradeStagesForRebootAndPreparesTheRetainedWorkerAfterIt) {
    LifecycleWorld world;
    world.host->present = true;
    world.needsRepair = true;
    world.host->laterBootRetirement = true;
    world.host->readiness = LegacyUpgradeReadiness::readyAfterReboot;

    world.lifecycle().registerDriveDomain(driveConfig());

    // Neither end event is part of the result, so these four are all that happens between taking
    // the reservation and calling the registrar.
    EXPECT_EQ(world.trail->between("reservation", "forceReregister expected=epoch-1 skip=1 prepare=yes"),
              (std::vector<std::string>{"later-boot check retained=1", "stage agents for reboot", readIdentity,
                                        "needs repair? epoch-1"}));
    // The ordinary repair row in the table expects afterReboot=0 for the same step.
    EXPECT_TRUE(world.trail->has("prepare retained helper afterReboot=1"));
    EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
}

// One way to make a launch fail. arrange changes a fresh world just before the call, and errorText
// must appear both in the journal and at the end of the failure line.
struct FailureRow {
    std::string name;
    std::function<void(LifecycleWorld&)> arrange;
    std::string errorText;
};

// Covers failures at different depths: before the reservation is held, at the reboot check, while
// staging, and inside the registrar's call. registerDriveDomain returns normally in each row, so a
// failure shows only through the journal, the sink and the closed access.
TEST(DriveDomainRegistration, EveryFailureIsJournalledAndLeavesWorkerAccessClosed) {
    const std::string rebootText = orvel::sync_model::MigrationStateError::legacyUpgradeRequiresReboot().what();
    const std::vector<FailureRow> rows = {
        {"reboot required", [](LifecycleWorld& w) { w.host->readiness = LegacyUpgradeReadiness::rebootRequired; },
         rebootText},
        {"preflight times out", [](LifecycleWorld& w) { w.failingStep = preflight; }, preflight + " failed"},
        {"compatibility wait times out",
         [](LifecycleWorld& w) {
             // A kept domain waits for nothing: this one is replaced.
             w.host->present = true;
             // This verdict leads to the replacement path that waits for compatibility. An absent
             // domain would run the preflight instead and never reach the failing step.
             w.verdict = RetainedHelperVerdict::requiresSafeReplacement;
             w.failingStep = "wait compatible 165s";
         },
         "wait compatible 165s failed"},
        {"worker quiescence refused",
         [](LifecycleWorld& w) {
             w.host->present = true;
             w.needsRepair = true;
             w.failingStep = "quiesce worker";
         },
         "quiesce worker failed"},
        {"reboot staging fails",
         [](LifecycleWorld& w) {
             w.host->present = true;
             // Staging takes place only when a later-boot retirement applies, so without this flag
             // the failing step would not be reached and the launch would not fail there.
             w.host->laterBootRetirement = true;
             w.failingStep = "stage agents for reboot";
         },
         "stage agents for reboot failed"},
        {"reservation cannot be taken", [](LifecycleWorld& w) { w.host->failReservation = true; },
         "transition lock unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LifecycleWorld world;
        row.arrange(world);

        world.lifecycle().registerDriveDomain(driveConfig());

        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::failed(row.errorText));
        EXPECT_EQ(world.sink->texts(),
                  std::vector<std::string>{"Quillbank drive registration FAILED \xE2\x80\x94 " + row.errorText});
        EXPECT_FALSE(world.workerAccessOpen());
        const auto events = world.trail->events();
        // None of the steps that follow a success may have run, even when the failure came late,
        // as with the preflight.
        EXPECT_EQ(followUpsOfSuccess(events), 0);
        // The two must agree in every row: a reservation that was taken is released despite the
        // failure, and one that was never taken is not released.
        EXPECT_EQ(world.trail->has("reservation"), world.trail->has("reservation released"));
    }
}

// The reservation is still taken, since the reboot answer comes from the later-boot check made
// under it. Nothing but the release follows that check, whether or not the domain is present.
TEST(DriveDomainRegistration, ARebootRequiredLaunchAsksNothingOfTheRegistrarNorTheAgents) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "domain present" : "domain absent");
        LifecycleWorld world;
        world.host->present = present;
        world.host->readiness = LegacyUpgradeReadiness::rebootRequired;

        world.lifecycle().registerDriveDomain(driveConfig());

        EXPECT_EQ(world.trail->events(),
                  join({envelopeOpening,
                        {std::string("later-boot check retained=") + (present ? "1" : "0"), "reservation released"}}));
        EXPECT_FALSE(world.workerAccessOpen());
    }
}

// Unset, empty and exactly "0" mean no force, and any other text forces. The value is neither
// parsed nor trimmed, so "false", "00" and " 0" all force.
TEST(DriveDomainRegistration, ForceFlagReadsTheEnvironment) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"false", true}, {"00", true}, {" 0", true},
    };
    for (const auto& [value, forced] : cases) {
        SCOPED_TRACE(value.value_or("<absent>"));
        orvel::platform::system::Environment environment;
        // with returns a changed environment that has to be assigned back. Skipping it for nullopt
        // keeps the variable absent, which is a separate case from an empty value.
        if (value) environment = environment.with("ORVEL_FORCE_REREGISTER", *value);
        EXPECT_EQ(DriveDomainLifecycle::forceReregister(environment), forced);
    }
}

// Uses the real marker writer on a temporary home. Losing the marker costs one extra line: the
// registration still succeeds and reopens access.
TEST(DriveDomainRegistration, TheGenerationMarkerIsWrittenAfterAnAdditionAndAFailedWriteOnlyLogs) {
    struct Case {
        std::string name;
        bool folderBlocked;  // a file stands where the marker's folder belongs
    };
    for (const auto& [name, folderBlocked] : std::vector<Case>{{"writable home", false}, {"folder blocked", true}}) {
        SCOPED_TRACE(name);
        orvel::test_support::TempTree home;
        // A regular file takes the path where a directory is needed, so the marker's folder cannot
        // be created. Its parents are made first, or the file itself could not be written.
        if (folderBlocked) {
            std::filesystem::create_directories(home / "Library/Application Support");
            // The stream is a temporary, so the file is closed and on disk before the next
            // statement.
            std::ofstream(home / "Library/Application Support/Quillbank") << "not a folder";
        }
        LifecycleWorld world;
        DriveWorkerChecksEnvironment checks;
        checks.home = home.root();
        // Sends the writer's own messages to the same sink as the lifecycle's lines, which lets
        // the test check their order.
        checks.standardError = world.sink;
        auto env = world.environmentForLifecycle();
        // Copied before useWorkerChecks replaces it and put back afterwards. Without the copy the
        // launch would run the real preflight wait.
        const auto scriptedPreflight = env.identityMigrationPreflight;
        env.useWorkerChecks(std::make_shared<DriveWorkerChecks>(checks));
        // The worker waits stay scripted; the marker is the real one.
        env.identityMigrationPreflight = scriptedPreflight;

        DriveDomainLifecycle(env).registerDriveDomain(driveConfig());

        EXPECT_EQ(world.journal.last(), DomainRegistrationJournal::Outcome::succeeded());
        EXPECT_TRUE(world.workerAccessOpen());
        const auto texts = world.sink->texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), registeredLine);
        // Read from the same home that was given to the checks, so this sees what was really
        // written to disk.
        const auto marker = DriveGenerationMarker::read(home.root());
        if (folderBlocked) {
            EXPECT_EQ(marker, std::nullopt);
            // The marker's complaint comes first and the decision line last. The size is asserted
            // so that no third message slips in.
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_TRUE(texts.front().starts_with("could not write drive-domain generation marker: ")) << texts.front();
        } else {
            EXPECT_EQ(marker, std::string(orvel::sync_model::FileProviderIdentityMigration::currentGeneration));
            EXPECT_EQ(texts.size(), 1u);
        }
    }
}

}  // namespace drive_lifecycle_tests
