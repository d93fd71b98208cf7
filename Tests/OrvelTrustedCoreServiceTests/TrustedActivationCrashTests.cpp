#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ActivationSaveTestSupport.hpp"
#include "TestSupport/TableSample.hpp"

// Crash safety of the activation store: a save or a bootstrap run in a child
// that ends with _exit at one point, and the root reopened by the parent.
// Whatever the point, the parent's bootstrap and reads see the old state or
// the new one and no pending leaf, and a second run changes no byte.

namespace orvel::activation_test::crash_suite {
namespace {

using trusted_core_service::allTrustedUnifiedActivationFailpoints;
using trusted_core_service::text;
using trusted_core_service::TrustedUnifiedActivationFailpoint;
using trusted_durability::TrustedDurabilityBarrier;

// Where a child is cut short.
enum class Cut {
    failpoint,        // the fault injector at one failpoint
    killBeforeWrite,  // the n-th write call, after its file was created
    killAfterWrite,   // right after the n-th write call
    powerLossBefore,  // the n-th sync: a file loses what was not synced
    killAtSeam,       // the n-th call of the state hook
};

struct CutPoint {
    Cut cut = Cut::failpoint;
    int index = 0;
    TrustedUnifiedActivationFailpoint failpoint = TrustedUnifiedActivationFailpoint::afterStateFileSynced;

    std::string describe() const {
        switch (cut) {
            case Cut::failpoint: return "failpoint " + std::string(text(failpoint));
            case Cut::killBeforeWrite: return "kill before write " + std::to_string(index);
            case Cut::killAfterWrite: return "kill after write " + std::to_string(index);
            case Cut::powerLossBefore: return "power loss before sync " + std::to_string(index);
            case Cut::killAtSeam: return "kill at seam " + std::to_string(index);
        }
        return "";
    }
};

// How often one run of an operation writes, syncs and reaches a seam.
struct Counts {
    int writes = 0;
    int syncs = 0;
    int seams = 0;
};

struct Scenario {
    const char* name;
    // Brings a fresh root to the scenario's starting point.
    std::function<void(ActivationRootFixture&)> prepare;
    // The state before the operation (none: the root holds none) and after it.
    std::optional<ActivationTestState> before;
    ActivationTestState after;
    // The operation the child runs, with the caller's fault injector.
    std::function<void(ActivationTestStore&, const trusted_core_service::TrustedUnifiedActivationFaultInjector&)>
        operation;
};

const ActivationTestState kInitial = stateAt(0);

void legacyRoot(ActivationRootFixture& fixture, bool withGeneration) {
    fixture.plant("STATE", withGeneration ? envelopeOf(kInitial, 7, std::string(64, 'e'), 1)
                                          : envelopeOf(kInitial, std::nullopt, std::nullopt, 1));
    bootstrapRoot(*fixture.open(), kInitial);
}

const auto kUpdate = [](ActivationTestStore& store,
                        const trusted_core_service::TrustedUnifiedActivationFaultInjector& injector) {
    store.update(injector, [](ActivationTestState& state) { state.revision += 1; });
};

std::vector<Scenario> scenarios() {
    return {
        {"first save into an empty root", [](ActivationRootFixture&) {}, std::nullopt, kInitial,
         [](ActivationTestStore& store, const auto& injector) {
             store.locked([&] { store.save(ActivationTestStore::encodeState(kInitial), injector); });
         }},
        {"first save over a legacy STATE", [](ActivationRootFixture& f) { legacyRoot(f, false); }, kInitial,
         stateAt(1), kUpdate},
        {"first save over a legacy STATE with a generation", [](ActivationRootFixture& f) { legacyRoot(f, true); },
         kInitial, stateAt(1), kUpdate},
        {"generation 1", [](ActivationRootFixture& f) { bootstrapRoot(*f.open(), kInitial); }, kInitial, stateAt(1),
         kUpdate},
        {"generation 2, by swap",
         [](ActivationRootFixture& f) {
             auto store = f.open();
             bootstrapRoot(*store, kInitial);
             advance(*store);
         },
         stateAt(1), stateAt(2), kUpdate},
        {"bootstrap of an empty root", [](ActivationRootFixture&) {}, std::nullopt, kInitial,
         [](ActivationTestStore& store, const auto&) { bootstrapRoot(store, kInitial); }},
    };
}

// The configuration of a child: counting every write, sync and seam, and
// ending the process at the one `cut` names. With no cut it only counts.
TrustedUnifiedActivationStoreConfiguration instrumented(const ActivationRootFixture& fixture, Counts& counts,
                                                        const std::optional<CutPoint>& cut) {
    auto configuration = fixture.configuration();
    const auto at = [cut](Cut kind, int index) { return cut && cut->cut == kind && cut->index == index; };
    configuration.writeCall = [&counts, at](int fd, const void* buffer, std::size_t count) -> ssize_t {
        const int index = ++counts.writes;
        if (at(Cut::killBeforeWrite, index)) ::_exit(test_support::kCrashedStatus);
        const ssize_t written = ::write(fd, buffer, count);
        if (at(Cut::killAfterWrite, index)) ::_exit(test_support::kCrashedStatus);
        return written;
    };
    configuration.durabilityBarrier = TrustedDurabilityBarrier(
        [&counts, at](int fd) {
            if (at(Cut::powerLossBefore, ++counts.syncs)) {
                // What was never synced is lost: a file's bytes; a
                // directory's entries are out of reach of a live test.
                struct ::stat status {};
                if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
                    [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
                }
                ::_exit(test_support::kCrashedStatus);
            }
            return ::fsync(fd);
        },
        [](int fd) { return ::fdatasync(fd); });
    configuration.stateReadEffect = [&counts, at](const std::string&) {
        if (at(Cut::killAtSeam, ++counts.seams)) ::_exit(test_support::kCrashedStatus);
    };
    return configuration;
}

trusted_core_service::TrustedUnifiedActivationFaultInjector injectorFor(const std::optional<CutPoint>& cut) {
    return [cut](TrustedUnifiedActivationFailpoint point) {
        if (cut && cut->cut == Cut::failpoint && cut->failpoint == point) ::_exit(test_support::kCrashedStatus);
    };
}

Counts countOneRun(const Scenario& scenario) {
    ActivationRootFixture fixture;
    scenario.prepare(fixture);
    Counts counts;
    const auto configuration = instrumented(fixture, counts, std::nullopt);
    auto store = fixture.open(configuration);
    scenario.operation(*store, injectorFor(std::nullopt));
    return counts;
}

std::vector<CutPoint> cutsOf(const Counts& counts) {
    std::vector<CutPoint> cuts;
    for (const auto point : allTrustedUnifiedActivationFailpoints) cuts.push_back({Cut::failpoint, 0, point});
    for (int i = 1; i <= counts.writes; ++i) {
        cuts.push_back({Cut::killBeforeWrite, i, {}});
        cuts.push_back({Cut::killAfterWrite, i, {}});
    }
    for (int i = 1; i <= counts.syncs; ++i) cuts.push_back({Cut::powerLossBefore, i, {}});
    for (int i = 1; i <= counts.seams; ++i) cuts.push_back({Cut::killAtSeam, i, {}});
    return cuts;
}

// The parent's view after the child: bootstrap, then two reads.
ActivationTestState recover(const ActivationRootFixture& fixture) {
    auto store = fixture.open();
    const ActivationTestState bootstrapped = bootstrapRoot(*store, kInitial);
    EXPECT_EQ(store->read(), bootstrapped);
    EXPECT_EQ(store->read(), bootstrapped);
    return bootstrapped;
}

class TrustedActivationCrash : public ::testing::TestWithParam<int> {};

TEST_P(TrustedActivationCrash, EveryCutLeavesTheOldStateOrTheNewOne) {
    const Scenario scenario = scenarios().at(static_cast<std::size_t>(GetParam()));
    SCOPED_TRACE(scenario.name);
    const Counts counts = countOneRun(scenario);
    ASSERT_GT(counts.writes, 0);
    ASSERT_GT(counts.syncs, 0);
    ASSERT_GT(counts.seams, 0);

    bool sawOld = !scenario.before.has_value();
    bool sawNew = false;
    for (const CutPoint& cut : test_support::sampledRows(cutsOf(counts), 3, static_cast<std::size_t>(GetParam()))) {
        SCOPED_TRACE(cut.describe());
        ActivationRootFixture fixture;
        scenario.prepare(fixture);
        const int status = test_support::runInCrashingChild([&] {
            Counts childCounts;
            const auto configuration = instrumented(fixture, childCounts, cut);
            auto store = fixture.open(configuration);
            scenario.operation(*store, injectorFor(cut));
        });
        // Ended at the cut, or finished when the operation never reached it.
        ASSERT_TRUE(status == test_support::kCrashedStatus || status == 0) << "child status " << status;

        const ActivationTestState seen = recover(fixture);
        if (seen == scenario.after) {
            sawNew = true;
        } else {
            ASSERT_TRUE(scenario.before.has_value()) << "revision " << seen.revision;
            ASSERT_EQ(seen, *scenario.before);
            sawOld = true;
        }
        EXPECT_TRUE(pendingNamesIn(fixture).empty());
        const RootPicture settled = pictureOf(fixture);
        EXPECT_EQ(recover(fixture), seen);
        EXPECT_EQ(pictureOf(fixture), settled);
    }
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
}

std::string scenarioName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"FirstIntoEmptyRoot", "FirstOverLegacy",   "FirstOverLegacyWithGeneration",
                                        "GenerationOne",      "GenerationTwoSwap", "BootstrapOfEmptyRoot"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Saves, TrustedActivationCrash, ::testing::Range(0, 6), scenarioName);

}  // namespace
}  // namespace orvel::activation_test::crash_suite
