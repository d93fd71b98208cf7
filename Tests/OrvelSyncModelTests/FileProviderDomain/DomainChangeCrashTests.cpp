#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/LegacyUpgradeReceipt.hpp"
#include "TestSupport/DomainChangeCrashHarness.hpp"

namespace orvel::sync_model {
namespace {

// One domain change crashed at every point, and every launch after it at each
// of its own points, down to `depth` crashes in a row.
struct DomainChangeCrashCase {
    std::string name;
    test_support::DomainChangeCrashScenario scenario;
    // The points of the run without a crash, in order.
    std::vector<std::string> points;
    std::size_t depth = 2;
};

std::vector<DomainChangeCrashCase> domainChangeCrashCases() {
    using Launch = test_support::DomainChangeLaunch;
    using Phase = DomainReplacementPhase;
    using Migration = FileProviderIdentityMigration;
    const DomainRegistrar::Callback nothing = [] {};
    const auto registerDrive = [](const Launch& launch) {
        launch.registrar.registerKnownAbsent(launch.config, nullptr);
    };
    // A registered drive, with an upgrade receipt the replacement must clear.
    const auto registeredDrive = [registerDrive](const Launch& launch) {
        registerDrive(launch);
        std::filesystem::create_directories(*launch.identity.supportDirectory);
        std::ofstream(*launch.identity.supportDirectory / LegacyUpgradeReceipt::fileName) << "{}";
    };
    // The machine as a replacement left it when its process died: the drive
    // registered (or removed), the control state deactivated (or not), the
    // drive re-added with the pending epoch (or not), the journal at `phase`.
    const auto interrupted = [registeredDrive](Phase phase, bool domainPresent, bool deactivated, bool addedWithPending) {
        return [=](const Launch& launch) {
            registeredDrive(launch);
            if (deactivated) {
                const auto pending = Migration::deactivate(launch.control, launch.identity);
                FileProviderCallbackAliasStore::reset(launch.identity.appGroupContainer);
                if (addedWithPending) launch.host.setRegisteredDomains({launch.config.makeDomain(pending, true)});
            }
            Migration::recordReplacementPhase(phase, launch.identity);
            if (!domainPresent) launch.host.setRegisteredDomains({});
        };
    };
    const auto resume = [nothing](Phase phase) {
        return [=](const Launch& launch) {
            launch.registrar.resumeReplacement(launch.config, phase, nullptr, nothing, nothing);
        };
    };
    const auto onLaunch = [nothing](const Launch& launch) {
        launch.registrar.registerOnLaunch(launch.config, nullptr, nothing, nothing);
    };
    const auto forceReregister = [nothing](const Launch& launch) {
        launch.registrar.forceReregister(launch.config, std::nullopt, false, nullptr, nothing, nothing, nothing);
    };
    const auto removeDrive = [nothing](const Launch& launch) {
        launch.registrar.removeOnUninstall(launch.config, nullptr, nothing);
    };
    const auto staleDisplayName = [registeredDrive](const Launch& launch) {
        registeredDrive(launch);
        auto domains = launch.host.registeredDomains();
        domains.front().displayName = "Orvel";
        launch.host.setRegisteredDomains(domains);
    };

    std::vector<DomainChangeCrashCase> cases;
    cases.push_back({"LaunchRegistersAnAbsentDrive",
                     {"launch registration of an absent drive", {}, onLaunch},
                     {"registerKnownAbsent.4", "registerKnownAbsent.6", "host.addDomain", "registerKnownAbsent.8",
                      "registerKnownAbsent.9", "registerKnownAbsent.10", "registerKnownAbsent.13",
                      "registerKnownAbsent.14-receipt", "registerKnownAbsent.14-journal"}});
    cases.push_back({"LaunchReplacesADriveUnderAStaleDisplayName",
                     {"launch registration of a stale drive", staleDisplayName, onLaunch}, {}});
    cases.push_back({"ForcedReregistrationKeepsTheUserData",
                     {"forced re-registration, preserved location reported", registeredDrive, forceReregister},
                     {"forceReregister.7", "forceReregister.8", "forceReregister.9", "host.removeDomain",
                      "forceReregister.12", "forceReregister.13", "forceReregister.14", "forceReregister.15",
                      "host.addDomain", "forceReregister.16", "forceReregister.17", "forceReregister.32",
                      "forceReregister.33", "forceReregister.34"}});
    cases.push_back({"ForcedReregistrationWithoutAPreservedLocation",
                     {"forced re-registration, no preserved location", registeredDrive, forceReregister, false, false},
                     {"forceReregister.7", "forceReregister.8", "forceReregister.9", "host.removeDomain",
                      "forceReregister.12", "forceReregister.14", "forceReregister.15", "host.addDomain",
                      "forceReregister.16", "forceReregister.17", "forceReregister.32", "forceReregister.33",
                      "forceReregister.34"}});
    cases.push_back({"ForcedReregistrationOfAnAbsentDrive",
                     {"forced re-registration of an absent drive", {}, forceReregister},
                     {"forceReregister.21", "forceReregister.22", "forceReregister.24", "host.addDomain",
                      "forceReregister.25", "forceReregister.26", "forceReregister.27", "forceReregister.32",
                      "forceReregister.33", "forceReregister.34"}});
    cases.push_back({"ResumeFromPreparedWithTheOldDomainInPlace",
                     {"resume prepared, registered", interrupted(Phase::prepared, true, true, false),
                      resume(Phase::prepared)}, {}});
    cases.push_back({"ResumeFromPreparedAfterTheRemoval",
                     {"resume prepared, absent", interrupted(Phase::prepared, false, true, false),
                      resume(Phase::prepared)}, {}});
    cases.push_back({"ResumeFromDomainAbsent",
                     {"resume domainAbsent, absent", interrupted(Phase::domainAbsent, false, true, false),
                      resume(Phase::domainAbsent)}, {}});
    cases.push_back({"ResumeFromDomainAbsentAfterTheAddition",
                     {"resume domainAbsent, added", interrupted(Phase::domainAbsent, true, true, true),
                      resume(Phase::domainAbsent)}, {}});
    cases.push_back({"ResumeAwaitingTheRuntime",
                     {"resume domainAddedAwaitingRuntime, inactive",
                      interrupted(Phase::domainAddedAwaitingRuntime, true, true, true),
                      resume(Phase::domainAddedAwaitingRuntime)}, {}});
    cases.push_back({"ResumeAfterTheActivation",
                     {"resume domainAddedAwaitingRuntime, active",
                      interrupted(Phase::domainAddedAwaitingRuntime, true, false, false),
                      resume(Phase::domainAddedAwaitingRuntime)}, {}});
    // The control state is active but the drive registered with another
    // runtime: the resume hands over to the forced re-registration, whose
    // crashes after deactivating leave the old domain behind an inactive
    // control state.
    const auto activatedOverAnotherRuntime = [interrupted](const Launch& launch) {
        interrupted(Phase::domainAddedAwaitingRuntime, true, false, false)(launch);
        launch.host.setRegisteredDomains({launch.config.makeDomain("7d0c5e7a-0000-4000-8000-000000000000", true)});
    };
    cases.push_back({"ResumeAfterTheActivationOverAnotherRuntime",
                     {"resume domainAddedAwaitingRuntime, active, unhealthy", activatedOverAnotherRuntime,
                      resume(Phase::domainAddedAwaitingRuntime)},
                     {"forceReregister.7", "forceReregister.8", "forceReregister.9", "host.removeDomain",
                      "forceReregister.12", "forceReregister.13", "forceReregister.14", "forceReregister.15",
                      "host.addDomain", "forceReregister.16", "forceReregister.17", "forceReregister.32",
                      "forceReregister.33", "forceReregister.34"}});
    // The same with the drive's runtime the active one but its callback
    // alias store unreadable.
    const auto activatedWithBrokenAliases = [interrupted](const Launch& launch) {
        interrupted(Phase::domainAddedAwaitingRuntime, true, false, false)(launch);
        std::ofstream(*launch.identity.appGroupContainer / FileProviderCallbackAliasStoreFile::fileName) << "{not json";
    };
    cases.push_back({"ResumeAfterTheActivationWithABrokenAliasStore",
                     {"resume domainAddedAwaitingRuntime, active, alias store broken", activatedWithBrokenAliases,
                      resume(Phase::domainAddedAwaitingRuntime)}, {}});
    cases.push_back({"ResumeSignedInAfterASignedOutRemoval",
                     {"resume signedOutDomainAbsent, absent", interrupted(Phase::signedOutDomainAbsent, false, true, false),
                      resume(Phase::signedOutDomainAbsent)}, {}});
    cases.push_back({"ResumeSignedOutPhaseWithTheDomainRegistered",
                     {"resume signedOutDomainAbsent, registered",
                      interrupted(Phase::signedOutDomainAbsent, true, true, true),
                      resume(Phase::signedOutDomainAbsent)}, {}});
    cases.push_back({"RemovalOfARegisteredDriveWhileSignedOut",
                     {"removal of a registered drive", registerDrive, removeDrive, true},
                     {"removeOnUninstall.3c", "removeOnUninstall.3d", "removeOnUninstall.3e", "host.removeDomain",
                      "removeOnUninstall.3g", "removeOnUninstall.3g-receipt", "removeOnUninstall.3h"},
                     3});
    cases.push_back({"RemovalOfAnAbsentDriveWhileSignedOut",
                     {"removal of an absent drive", {}, removeDrive, true},
                     {"removeOnUninstall.4b", "removeOnUninstall.4d"},
                     3});
    return cases;
}

void PrintTo(const DomainChangeCrashCase& entry, std::ostream* out) { *out << entry.name; }

class DomainChangeCrashTable : public ::testing::TestWithParam<DomainChangeCrashCase> {};

TEST_P(DomainChangeCrashTable, EveryCrashSequenceEndsInTheSoundState) {
    const auto& entry = GetParam();
    const test_support::DomainChangeCrashHarness harness(entry.scenario,
                                                        test_support::DomainChangeCrashHarness::applicationNextLaunch);
    const auto sequences = harness.explore(entry.depth);
    ASSERT_FALSE(sequences.empty());
    // The recording run comes first and reaches every point of the change.
    ASSERT_FALSE(sequences.front().points.empty());
    if (!entry.points.empty()) {
        EXPECT_EQ(sequences.front().points.front(), entry.points);
    }

    std::set<std::string> crashed;
    for (const auto& sequence : sequences) {
        for (const auto& fault : sequence.faults) ADD_FAILURE() << sequence.describe() << ": " << fault;
        crashed.insert(sequence.crashes.begin(), sequence.crashes.end());
        // The one window: the host removed the domain and moved its
        // unsynchronised data aside, but the place it chose reaches the
        // application only with the removal's completion. A crash before the
        // receipt write (the completion lost on the host's side, or the point
        // right after the removal returned) loses that place for good: the
        // next launch finds the domain gone, removes nothing and so learns no
        // place, and nothing else records it. The data itself stays where the
        // host put it; only the receipt naming it is missing. Every other
        // crash leaves a receipt for every place the host reported.
        const bool windowCrash = std::any_of(sequence.crashes.begin(), sequence.crashes.end(), [](const auto& point) {
            return point == test_support::hostRemoveCompletionLostPoint || point == "removeOnUninstall.3g" ||
                   point == "forceReregister.12" || point == "resumeReplacement.C.6f";
        });
        EXPECT_EQ(!sequence.lostPreservedLocations.empty(),
                  windowCrash && entry.scenario.hostReportsPreservedLocation)
            << sequence.describe();
        EXPECT_LE(sequence.lostPreservedLocations.size(), 1u) << sequence.describe();
    }
    for (const auto& point : entry.points) EXPECT_TRUE(crashed.contains(point)) << point;
    RecordProperty("crashSequences", static_cast<int>(sequences.size()));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DomainChangeCrashTable, ::testing::ValuesIn(domainChangeCrashCases()),
                         [](const ::testing::TestParamInfo<DomainChangeCrashCase>& info) { return info.param.name; });

// Crash sequences that once ended in a broken state, each named by its crash
// points, one per crashed launch.
TEST(DomainChangeCrashRegressions, SequencesThatOnceBrokeTheEndState) {
    struct Regression {
        std::string scenario;
        std::vector<std::string> crashes;
    };
    const std::vector<Regression> regressions = {
        // Control state deactivated, no journal yet: the next launch found the
        // drive registered as configured and left it with an inactive control
        // state (and the upgrade receipt in place).
        {"ForcedReregistrationKeepsTheUserData", {"forceReregister.7"}},
        {"ForcedReregistrationKeepsTheUserData", {"forceReregister.8"}},
        // Receipt written, journal still `prepared`, then the resumed addition
        // died: the launch after removed the new domain and its receipt
        // replaced the old domain's.
        {"ForcedReregistrationKeepsTheUserData", {"forceReregister.13", "host.addDomain"}},
        {"ForcedReregistrationKeepsTheUserData", {"forceReregister.13", "resumeReplacement.E.8e"}},
        {"ResumeFromPreparedWithTheOldDomainInPlace", {"resumeReplacement.C.6g", "host.addDomain"}},
        // The resume handed over to the forced re-registration, which died
        // after deactivating: every launch after tried to admit the fresh
        // pending epoch on the old domain, which never carried it.
        {"ResumeAfterTheActivationOverAnotherRuntime", {"forceReregister.7"}},
        {"ResumeAfterTheActivationOverAnotherRuntime", {"forceReregister.8"}},
    };
    const auto cases = domainChangeCrashCases();
    for (const auto& regression : regressions) {
        const auto entry = std::find_if(cases.begin(), cases.end(),
                                        [&](const DomainChangeCrashCase& c) { return c.name == regression.scenario; });
        ASSERT_NE(entry, cases.end()) << regression.scenario;
        const test_support::DomainChangeCrashHarness harness(
            entry->scenario, test_support::DomainChangeCrashHarness::applicationNextLaunch);
        // Each crash point is found in the launch that reaches it.
        std::vector<std::size_t> crashIndexes;
        for (std::size_t launch = 0; launch < regression.crashes.size(); ++launch) {
            const auto reached = harness.run(crashIndexes).points;
            ASSERT_GT(reached.size(), launch) << regression.scenario;
            const auto& points = reached[launch];
            const auto at = std::find(points.begin(), points.end(), regression.crashes[launch]);
            ASSERT_NE(at, points.end()) << regression.crashes[launch];
            crashIndexes.push_back(static_cast<std::size_t>(at - points.begin()));
        }
        const auto sequence = harness.run(crashIndexes);
        EXPECT_EQ(sequence.crashes, regression.crashes);
        EXPECT_TRUE(sequence.faults.empty()) << sequence.describe() << ": " << ::testing::PrintToString(sequence.faults);
    }
}

TEST(DomainChangeCrashPoints, TheRegistrationCoreReportsAPointAfterEveryDurableChange) {
    const test_support::DomainChangeCrashHarness harness(
        {"registration of an absent drive", {},
         [](const test_support::DomainChangeLaunch& launch) {
             launch.registrar.registerKnownAbsent(launch.config, nullptr, [] {}, [] {});
         },
         false},
        {});
    const auto recording = harness.run({});
    EXPECT_TRUE(recording.faults.empty()) << ::testing::PrintToString(recording.faults);
    EXPECT_EQ(recording.points.front(),
              (std::vector<std::string>{"registerKnownAbsent.4", "registerKnownAbsent.6", "host.addDomain",
                                        "registerKnownAbsent.8", "registerKnownAbsent.9", "registerKnownAbsent.10",
                                        "registerKnownAbsent.13", "registerKnownAbsent.14-receipt",
                                        "registerKnownAbsent.14-journal"}));
}

}  // namespace
}  // namespace orvel::sync_model
