// Processes acquiring release fences for one authority and epoch on one
// registry root: whatever the interleaving, exactly one acquisition binds a
// fence, every other release is refused, and the state records one acquire
// receipt. The same release asked for by every process binds it once for
// all of them. A process that merely opens the registry while another one
// acquires must not make that acquisition fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AuthorityRegistryTestSupport.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::authority_registry_test {
namespace registry_fence_process_tests {

using test_support::ForkedChild;
using Fence = trusted_core_service::TrustedUnifiedRegistryReleaseFence;
using Failpoint = TrustedUnifiedActivationFailpoint;
namespace rf = registry_fence_test;

// Exit codes of an acquiring process.
constexpr int kBound = 0;         // acquired (or, "open", opened)
constexpr int kRefusedScope = 1;  // resourceScopeMismatch
constexpr int kOtherError = 2;    // any other activation error

const char* const kRole = "root-registry-fence-acquisition";

// How an acquiring process meets the others.
//   "hold": stops inside its update at the failpoint named by the fourth
//           argument, the store locked, until released;
//   "wait": once opened waits to be released, then says when its
//           acquisition first finds the store locked;
//   "race": once opened waits to be released, then acquires;
//   "open": only opens the registry, and says when its opening first finds
//           the store locked (its "LOCK" already opened).
// Arguments: root, release number, mode[, failpoint]. The handle is the
// active one of (acct, main), read before the process waits.
const ForkedChild::RegisterRole fenceAcquisitionRole(
    kRole, [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        const std::string& mode = arguments.at(2);
        TrustedUnifiedActivationStoreConfiguration configuration(arguments.at(0), activation_test::currentUser(), false,
                                                                 false);
        RegistryTestCollaborators with;
        if (mode == "hold") {
            const Failpoint holdAt = *trusted_core_service::parseTrustedUnifiedActivationFailpoint(arguments.at(3));
            with.faultInjector = [&channel, holdAt, held = false](Failpoint point) mutable {
                if (point != holdAt || held) return;
                held = true;
                channel.ready();
                channel.awaitRelease();
            };
        }
        if (mode == "wait" || mode == "open") {
            configuration.lockRetryPause = [&channel, pause = configuration.lockRetryPause, told = false]() mutable {
                if (!told) channel.ready();
                told = true;
                pause();
            };
        }
        try {
            TrustedRootMultiAuthorityRegistry registry(configuration, with.registrationSignatureVerifier,
                                                       with.targetPreflightVerifier, with.clock.function(),
                                                       with.faultInjector);
            if (mode == "open") return kBound;
            const auto handle = registry.activeAuthority("acct", "main");
            if (mode != "hold") {
                channel.ready();
                channel.awaitRelease();
            }
            registry.acquireReleaseFence(handle, rf::fenceReleaseOperationID(std::stoi(arguments.at(1))),
                                         rf::fenceEnvelopeDigest());
            return kBound;
        } catch (const TrustedUnifiedActivationError& error) {
            std::fprintf(stderr, "%s %s: %s\n", kRole, mode.c_str(), error.rendered().c_str());
            return error == registryError(TrustedUnifiedActivationError::Case::resourceScopeMismatch) ? kRefusedScope
                                                                                                       : kOtherError;
        }
    });

constexpr int kProcesses = 6;

// A and B of (acct, main) registered, A active at epoch 1; its revision.
std::int64_t prepareRoot(const RegistryRootFixture& fixture) {
    auto registry = fixture.open();
    registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
    registerUnsigned(*registry, registryDescriptor("B"), "reg-B");
    activateAuthority(*registry, registryDescriptor("A"), std::nullopt, "to-A");
    return fixture.stored().revision;
}

// Acquiring processes of releases `releases`, each opened (one after the
// other) and waiting to be released.
std::vector<std::unique_ptr<ForkedChild>> openedProcesses(const RegistryRootFixture& fixture,
                                                          const std::vector<int>& releases, const std::string& mode) {
    std::vector<std::unique_ptr<ForkedChild>> children;
    for (const int release : releases) {
        children.push_back(std::make_unique<ForkedChild>(
            kRole, std::vector<std::string>{fixture.root().string(), std::to_string(release), mode}));
        if (!children.back()->awaitReady()) ADD_FAILURE() << "process of release " << release << " never opened";
    }
    return children;
}

std::optional<Fence> persistedFence(const RegistryRootFixture& fixture, int release) {
    const auto a = registryDescriptor("A");
    return fixture.open()->persistedReleaseFence(a.authorityID, a.accountID, a.checkoutID, a.rootComponent,
                                                 a.enrollmentAdapterCodeIdentity, rf::fenceReleaseOperationID(release),
                                                 rf::fenceEnvelopeDigest());
}

// The state holds one more receipt, the acquisition of `winner`, and its
// fence as the only bound resource; no other release is recorded.
void expectOneFenceOf(const RegistryRootFixture& fixture, std::int64_t revisionBefore, int winner) {
    const auto state = fixture.stored();
    EXPECT_EQ(state.revision, revisionBefore + 1);
    ASSERT_EQ(state.resources.size(), 1u);
    EXPECT_EQ(state.resources.begin()->second.kind, TrustedUnifiedScopedResourceKind::releaseFence);
    for (int n = 1; n <= kProcesses; ++n) {
        SCOPED_TRACE(n);
        const auto fence = persistedFence(fixture, n);
        if (n == winner) {
            ASSERT_TRUE(fence.has_value());
            EXPECT_EQ(state.resources.begin()->first, fence->resourceKey());
            EXPECT_FALSE(fence->releasedAfterActivation || fence->abandonedBeforeActivation);
        } else {
            EXPECT_FALSE(fence.has_value());
        }
    }
}

TEST(TrustedRootMultiAuthorityRegistryFenceProcesses, OfProcessesFencingOneAuthorityAndEpochExactlyOneWins) {
    RegistryRootFixture fixture;
    const std::int64_t revision = prepareRoot(fixture);
    auto children = openedProcesses(fixture, {1, 2, 3, 4, 5, 6}, "race");
    for (auto& child : children) child->release();
    std::vector<int> codes;
    for (auto& child : children) codes.push_back(child->wait());

    EXPECT_EQ(std::count(codes.begin(), codes.end(), kBound), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kRefusedScope), kProcesses - 1);
    const auto won = std::find(codes.begin(), codes.end(), kBound);
    ASSERT_NE(won, codes.end());
    expectOneFenceOf(fixture, revision, static_cast<int>(won - codes.begin()) + 1);
}

TEST(TrustedRootMultiAuthorityRegistryFenceProcesses, AFenceBeingStoredWinsOverProcessesWaitingForTheStore) {
    RegistryRootFixture fixture;
    const std::int64_t revision = prepareRoot(fixture);
    // The waiting processes open the registry while nobody is inside it.
    auto waiting = openedProcesses(fixture, {2, 3, 4, 5, 6}, "wait");
    ForkedChild holder(kRole, {fixture.root().string(), "1", "hold", "afterStateFileSynced"});
    ASSERT_TRUE(holder.awaitReady());  // inside its update, the store locked
    for (auto& child : waiting) {
        child->release();
        ASSERT_TRUE(child->awaitReady());  // it found the store locked
    }
    holder.release();
    EXPECT_EQ(holder.wait(), kBound);
    for (auto& child : waiting) EXPECT_EQ(child->wait(), kRefusedScope);
    expectOneFenceOf(fixture, revision, 1);
}

TEST(TrustedRootMultiAuthorityRegistryFenceProcesses, OneReleaseFencedByEveryProcessIsBoundOnceForAll) {
    RegistryRootFixture fixture;
    const std::int64_t revision = prepareRoot(fixture);
    auto children = openedProcesses(fixture, std::vector<int>(kProcesses, 1), "race");
    for (auto& child : children) child->release();
    for (auto& child : children) EXPECT_EQ(child->wait(), kBound);
    expectOneFenceOf(fixture, revision, 1);
}

// A process that starts while another acquires opens "LOCK" and resets its
// owner and mode; the acquiring process, inside its update, must still end
// it as if alone: the fence bound and reported bound. The store proves at
// each seam that "LOCK" keeps the metadata it had when the section began,
// the change time included, which that reset moves: the acquisition fails
// with corruptState("LOCK changed ..."), before its state is published or
// after it (then a failure is reported although the fence is stored).
TEST(TrustedRootMultiAuthorityRegistryFenceProcesses, AProcessOpeningTheRegistryDoesNotFailAnotherOnesAcquisition) {
    for (const Failpoint holdAt : {Failpoint::afterStateFileSynced, Failpoint::afterDirectorySynced}) {
        SCOPED_TRACE(std::string(trusted_core_service::text(holdAt)));
        RegistryRootFixture fixture;
        const std::int64_t revision = prepareRoot(fixture);
        const std::string holdText(trusted_core_service::text(holdAt));
        ForkedChild holder(kRole, {fixture.root().string(), "1", "hold", holdText});
        ASSERT_TRUE(holder.awaitReady());
        ForkedChild opener(kRole, {fixture.root().string(), "2", "open"});
        ASSERT_TRUE(opener.awaitReady());  // "LOCK" opened; waiting for the store
        holder.release();
        EXPECT_EQ(holder.wait(), kBound);
        EXPECT_EQ(opener.wait(), kBound);
        expectOneFenceOf(fixture, revision, 1);
    }
}

}  // namespace registry_fence_process_tests
}  // namespace orvel::authority_registry_test
