// Crash safety of the registry: each registry operation runs in a child that
// ends with _exit at one failpoint of its store update, or between the
// directory preparation of a registration and its update, and the parent
// reopens the root. Whatever the point, the root holds the state before the
// operation or the one after it, a second reopen changes no byte, the same
// request then performs or replays to the receipt an uninterrupted run gives,
// the directories a registration prepared are the ones it keeps, and the
// epochs of a coordinate run 1, 2, 3 over its commits.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AuthorityRegistryTestSupport.hpp"
#include "TestSupport/TableSample.hpp"

namespace orvel::authority_registry_test {
namespace registry_crash_tests {

using trusted_core_service::allTrustedUnifiedActivationFailpoints;
using trusted_core_service::TrustedActivationCanonical;
using Failpoint = TrustedUnifiedActivationFailpoint;
using Receipt = TrustedUnifiedAuthorityRegistryReceipt;

// One request of the walk, repeated exactly by the retry after a crash.
struct CrashStep {
    const char* name;
    // A registration prepares authorities/<component>/core; none otherwise.
    std::optional<std::string> rootComponent;
    std::function<Receipt(TrustedRootMultiAuthorityRegistry&)> run;
};

// Three authorities of (acct, main) registered, two unsigned and one signed,
// then switched to A, B (after one aborted staging) and C: epochs 1, 2, 3.
std::vector<CrashStep> crashWalk() {
    const auto a = registryDescriptor("A");
    const auto b = registryDescriptor("B");
    const auto c = registryDescriptor("C");
    const auto signedB =
        RegistryTestSigner().sign(registryAuthorization(b, "reg-B", RegistryTestClock::start - 1000));
    const auto pa = registryPreflight("A");
    const auto pb = registryPreflight("B", 2);
    const auto pc = registryPreflight("C", 3);
    using R = TrustedRootMultiAuthorityRegistry;
    return {
        {"register A unsigned", a.rootComponent, [=](R& r) { return r.registerAuthority(a, "reg-A"); }},
        {"register B signed", b.rootComponent, [=](R& r) { return r.registerAuthority(signedB); }},
        {"register C unsigned", c.rootComponent, [=](R& r) { return r.registerAuthority(c, "reg-C"); }},
        {"stage A", std::nullopt,
         [=](R& r) { return r.stageAuthoritySwitch("acct", "main", std::nullopt, "A", pa, "stage-A"); }},
        {"commit A at epoch 1", std::nullopt,
         [=](R& r) { return r.commitAuthoritySwitch("acct", "main", registryEvidence("stage-A", pa), "commit-A"); }},
        {"stage B", std::nullopt,
         [=](R& r) { return r.stageAuthoritySwitch("acct", "main", "A", "B", pb, "stage-B"); }},
        {"abort B", std::nullopt, [=](R& r) { return r.abortAuthoritySwitch("acct", "main", "stage-B", "abort-B"); }},
        {"stage B again", std::nullopt,
         [=](R& r) { return r.stageAuthoritySwitch("acct", "main", "A", "B", pb, "stage-B2"); }},
        {"commit B at epoch 2", std::nullopt,
         [=](R& r) { return r.commitAuthoritySwitch("acct", "main", registryEvidence("stage-B2", pb), "commit-B"); }},
        {"stage C", std::nullopt,
         [=](R& r) { return r.stageAuthoritySwitch("acct", "main", "B", "C", pc, "stage-C"); }},
        {"commit C at epoch 3", std::nullopt,
         [=](R& r) { return r.commitAuthoritySwitch("acct", "main", registryEvidence("stage-C", pc), "commit-C"); }},
    };
}

// What one step does in an uninterrupted run: the state before and after
// it and the receipt it answers.
struct ReferenceStep {
    TrustedAuthorityRegistryState beforeState;
    std::string before;
    std::string after;
    std::string receipt;
};

std::string bytesOf(const Receipt& receipt) { return TrustedActivationCanonical::data(receipt); }

const std::vector<ReferenceStep>& referenceWalk() {
    static const std::vector<ReferenceStep> reference = [] {
        RegistryRootFixture fixture;
        auto registry = fixture.open();
        std::vector<ReferenceStep> steps;
        for (const CrashStep& step : crashWalk()) {
            ReferenceStep seen{fixture.stored(), fixture.storedBytes(), {}, {}};
            seen.receipt = bytesOf(step.run(*registry));
            seen.after = fixture.storedBytes();
            steps.push_back(std::move(seen));
        }
        return steps;
    }();
    return reference;
}

// The failpoints an update of a slotted root passes. The other four belong
// to the first slotted write ("SLOTTED") and to the removal of a legacy
// "STATE": a registry root gets its first slot and "SLOTTED" from its
// bootstrap, which saves without the registry's injector, so only a root
// still in the first schema reaches them.
bool reachedOnASlottedRoot(Failpoint failpoint) {
    return failpoint == Failpoint::afterStateFileSynced || failpoint == Failpoint::afterStateRenamed ||
           failpoint == Failpoint::afterSlottedStateDirectorySyncedBeforeLegacyUnlink ||
           failpoint == Failpoint::afterDirectorySynced;
}

// Runs `step` in a child whose registry ends the process at `failpoint`;
// the child's status.
int runCrashingAt(const RegistryRootFixture& fixture, const CrashStep& step, Failpoint failpoint) {
    return test_support::runInCrashingChild([&] {
        RegistryTestCollaborators with;
        with.faultInjector = [failpoint](Failpoint point) {
            if (point == failpoint) ::_exit(test_support::kCrashedStatus);
        };
        auto registry = fixture.open(with);
        step.run(*registry);
    });
}

std::optional<ino_t> directoryInode(const fs::path& path) {
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << path;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << path;
    return status.st_ino;
}

fs::path coreOf(const RegistryRootFixture& fixture, const std::string& rootComponent) {
    return fixture / "authorities" / rootComponent / "core";
}

// After the child: the reopened root holds `reference`'s state before or
// after, with no pending leaf, and a second reopen changes no byte of the
// root. True when the step had taken effect.
bool recoveredOldOrNew(const RegistryRootFixture& fixture, const ReferenceStep& reference) {
    fixture.open();
    const std::string seen = fixture.storedBytes();
    const bool isNew = seen == reference.after;
    EXPECT_TRUE(isNew || seen == reference.before) << seen;
    const activation_test::RootPicture settled = activation_test::treePictureOf(fixture.root());
    for (const auto& [name, entry] : settled) {
        EXPECT_FALSE(name.starts_with(".pending-")) << name;
    }
    fixture.open();
    EXPECT_EQ(fixture.storedBytes(), seen);
    EXPECT_EQ(activation_test::treePictureOf(fixture.root()), settled);
    return isNew;
}

// The same request again, without faults: it performs when the crash left
// the old state and replays when it left the new one, and either way
// answers the uninterrupted receipt and leaves the state after the step. A
// registration keeps the directories that were there before the retry.
void retry(const RegistryRootFixture& fixture, const CrashStep& step, const ReferenceStep& reference) {
    std::optional<ino_t> core;
    if (step.rootComponent) core = directoryInode(coreOf(fixture, *step.rootComponent));
    auto registry = fixture.open();
    EXPECT_EQ(bytesOf(step.run(*registry)), reference.receipt);
    EXPECT_EQ(fixture.storedBytes(), reference.after);
    if (step.rootComponent && core) {
        EXPECT_EQ(directoryInode(coreOf(fixture, *step.rootComponent)), core);
    }
}

class TrustedRootMultiAuthorityRegistryCrash : public ::testing::TestWithParam<Failpoint> {};

// The whole walk on one root that the registry bootstrapped, a crash at the
// failpoint in every step.
TEST_P(TrustedRootMultiAuthorityRegistryCrash, EveryStepOfAWalkOnASlottedRootRecovers) {
    const Failpoint failpoint = GetParam();
    const auto steps = crashWalk();
    const auto& reference = referenceWalk();
    RegistryRootFixture fixture;
    fixture.open();
    std::vector<std::optional<ino_t>> prepared(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        ASSERT_EQ(fixture.storedBytes(), reference[i].before);
        const int status = runCrashingAt(fixture, steps[i], failpoint);
        EXPECT_EQ(status, reachedOnASlottedRoot(failpoint) ? test_support::kCrashedStatus : 0);
        const bool tookEffect = recoveredOldOrNew(fixture, reference[i]);
        if (status == 0) {
            EXPECT_TRUE(tookEffect);
        }
        if (steps[i].rootComponent) {
            // Prepared before the update, whatever became of it.
            prepared[i] = directoryInode(coreOf(fixture, *steps[i].rootComponent));
            EXPECT_TRUE(prepared[i].has_value());
        }
        retry(fixture, steps[i], reference[i]);
    }

    const auto state = fixture.stored();
    const std::string key = TrustedRootMultiAuthorityRegistry::coordinate("acct", "main");
    EXPECT_EQ(state.revision, static_cast<std::int64_t>(steps.size()));
    std::vector<std::int64_t> revisions;
    for (const auto& [operationID, receipt] : state.operations) revisions.push_back(receipt.revision);
    std::sort(revisions.begin(), revisions.end());
    for (std::size_t i = 0; i < revisions.size(); ++i) {
        EXPECT_EQ(revisions[i], static_cast<std::int64_t>(i + 1));
    }
    std::vector<std::int64_t> epochs;
    for (const char* commit : {"commit-A", "commit-B", "commit-C"}) {
        epochs.push_back(state.operations.at(commit).activationEpoch.value_or(0));
    }
    EXPECT_EQ(epochs, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(state.lastEpoch.at(key), 3);
    EXPECT_EQ(state.active.at(key).authorityID, "C");
    EXPECT_EQ(state.active.at(key).epoch, 3);
    EXPECT_EQ(fixture.open()->activeAuthority("acct", "main").activationEpoch, 3);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].rootComponent) {
            EXPECT_EQ(directoryInode(coreOf(fixture, *steps[i].rootComponent)), prepared[i]);
        }
    }
}

// Each step alone over a root still in the first schema (a legacy "STATE"
// holding the state before the step): the step's update is the root's first
// slotted write and removes "STATE", so it passes all eight failpoints.
TEST_P(TrustedRootMultiAuthorityRegistryCrash, EveryStepOverAFirstSchemaRootRecovers) {
    const Failpoint failpoint = GetParam();
    const auto steps = crashWalk();
    const auto& reference = referenceWalk();
    // Each step starts from its own root, so any of them may be taken alone.
    std::vector<std::size_t> indexes(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) indexes[i] = i;
    const auto& failpoints = allTrustedUnifiedActivationFailpoints;
    const auto rotation = static_cast<std::size_t>(
        std::find(failpoints.begin(), failpoints.end(), failpoint) - failpoints.begin());
    for (const std::size_t i : test_support::sampledRows(indexes, 3, rotation)) {
        SCOPED_TRACE(steps[i].name);
        RegistryRootFixture fixture;
        fixture.plantFirstSchema(reference[i].beforeState);
        const int status = runCrashingAt(fixture, steps[i], failpoint);
        EXPECT_EQ(status, test_support::kCrashedStatus);
        recoveredOldOrNew(fixture, reference[i]);
        retry(fixture, steps[i], reference[i]);
        EXPECT_FALSE(fs::exists(fixture / "STATE"));
        EXPECT_TRUE(fs::exists(fixture / "SLOTTED"));
    }
}

INSTANTIATE_TEST_SUITE_P(Failpoints, TrustedRootMultiAuthorityRegistryCrash,
                         ::testing::ValuesIn(allTrustedUnifiedActivationFailpoints),
                         [](const ::testing::TestParamInfo<Failpoint>& info) {
                             return std::string(trusted_core_service::text(info.param));
                         });

// A registration whose process ends after its directories were prepared,
// at the first directory scan of its update, before the state is read.
TEST(TrustedRootMultiAuthorityRegistryCrashBeforeUpdate, ARetryReusesTheDirectoriesAndPerforms) {
    const auto steps = crashWalk();
    const auto& reference = referenceWalk();
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}}) {  // unsigned A, signed B
        const CrashStep& step = steps[i];
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.rootComponent);
        RegistryRootFixture fixture;
        {
            auto registry = fixture.open();
            for (std::size_t j = 0; j < i; ++j) steps[j].run(*registry);
        }
        const fs::path core = coreOf(fixture, *step.rootComponent);
        const int status = test_support::runInCrashingChild([&] {
            auto configuration = fixture.configuration();
            configuration.directoryReadProbe = [core](const std::string&) -> std::optional<int> {
                struct ::stat entry {};
                if (::lstat(core.c_str(), &entry) == 0) ::_exit(test_support::kCrashedStatus);
                return std::nullopt;
            };
            auto registry = fixture.open({}, configuration);
            step.run(*registry);
        });
        ASSERT_EQ(status, test_support::kCrashedStatus);
        EXPECT_FALSE(recoveredOldOrNew(fixture, reference[i]));
        const auto authorities = directoryInode(fixture / "authorities");
        const auto component = directoryInode(fixture / "authorities" / *step.rootComponent);
        ASSERT_TRUE(directoryInode(core).has_value());
        retry(fixture, step, reference[i]);
        EXPECT_EQ(directoryInode(fixture / "authorities"), authorities);
        EXPECT_EQ(directoryInode(fixture / "authorities" / *step.rootComponent), component);
    }
}

}  // namespace registry_crash_tests
}  // namespace orvel::authority_registry_test
