#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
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
    const auto registerDrive = [](const Launch& launch) {
        launch.registrar.registerKnownAbsent(launch.config, nullptr);
    };
    const auto removeDrive = [](const Launch& launch) {
        launch.registrar.removeOnUninstall(launch.config, nullptr, [] {});
    };
    std::vector<DomainChangeCrashCase> cases;
    cases.push_back({"RemovalOfARegisteredDriveWhileSignedOut",
                     {"removal of a registered drive", registerDrive, removeDrive, true},
                     {"removeOnUninstall.3c", "removeOnUninstall.3d", "removeOnUninstall.3e", "host.removeDomain",
                      "removeOnUninstall.3g", "removeOnUninstall.3g.receipt", "removeOnUninstall.3h"},
                     3});
    cases.push_back({"RemovalOfAnAbsentDriveWhileSignedOut",
                     {"removal of an absent drive", {}, removeDrive, true},
                     {"removeOnUninstall.4b", "removeOnUninstall.4d"},
                     3});
    return cases;
}

void PrintTo(const DomainChangeCrashCase& entry, std::ostream* out) { *out << entry.name; }

class DomainChangeCrashTable : public ::testing::TestWithParam<DomainChangeCrashCase> {
protected:
    // The launch after a crash while the scenarios above run: signed out, it
    // removes the drive again.
    static void signedOutNextLaunch(const test_support::DomainChangeLaunch& launch, bool signedOut) {
        ASSERT_TRUE(signedOut);
        launch.registrar.removeOnUninstall(launch.config, nullptr, [] {});
    }
};

TEST_P(DomainChangeCrashTable, EveryCrashSequenceEndsInTheSoundState) {
    const auto& entry = GetParam();
    const test_support::DomainChangeCrashHarness harness(entry.scenario, signedOutNextLaunch);
    const auto sequences = harness.explore(entry.depth);
    ASSERT_FALSE(sequences.empty());
    // The recording run comes first and reaches every point of the change.
    EXPECT_EQ(sequences.front().points.front(), entry.points);

    std::set<std::string> crashed;
    for (const auto& sequence : sequences) {
        for (const auto& fault : sequence.faults) ADD_FAILURE() << sequence.describe() << ": " << fault;
        crashed.insert(sequence.crashes.begin(), sequence.crashes.end());
        // The preserved place is lost only when the first crash after the
        // host's removal falls before the receipt write.
        const bool windowCrash = std::any_of(sequence.crashes.begin(), sequence.crashes.end(), [](const auto& point) {
            return point == test_support::hostRemoveCompletionLostPoint || point == "removeOnUninstall.3g";
        });
        EXPECT_EQ(!sequence.lostPreservedLocations.empty(), windowCrash) << sequence.describe();
        EXPECT_LE(sequence.lostPreservedLocations.size(), 1u) << sequence.describe();
    }
    for (const auto& point : entry.points) EXPECT_TRUE(crashed.contains(point)) << point;
    RecordProperty("crashSequences", static_cast<int>(sequences.size()));
    std::cout << "crash sequences: " << sequences.size() << ", points crashed:";
    for (const auto& point : crashed) std::cout << " " << point;
    std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DomainChangeCrashTable, ::testing::ValuesIn(domainChangeCrashCases()),
                         [](const ::testing::TestParamInfo<DomainChangeCrashCase>& info) { return info.param.name; });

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
                                        "registerKnownAbsent.13", "registerKnownAbsent.14a",
                                        "registerKnownAbsent.14b"}));
}

}  // namespace
}  // namespace orvel::sync_model
