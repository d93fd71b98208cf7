// The road of a protected release across both activation authorities, each
// on its own temporary root: the registry's fence pins the active authority
// and epoch, the adapter-build authority stages and activates the release
// (or cancels it), and the registry ends the fence with that authority's
// evidence.

#include <gtest/gtest.h>

#include <string>

#include "AdapterBuildAuthorityTestSupport.hpp"
#include "AuthorityRegistryTestSupport.hpp"

namespace orvel::protected_release_road_test {
namespace {

namespace ab = adapter_build_test;
namespace ar = authority_registry_test;
using Case = trusted_core_service::TrustedUnifiedActivationError::Case;
using Recovery = trusted_core_service::TrustedAdapterBuildProtectedReleaseRecovery;
using Phase = trusted_core_service::TrustedAdapterBuildTransitionReceipt::Phase;

struct ProtectedReleaseRoad {
    ar::RegistryFenceFixture registry;  // authority A active for (acct, main) at epoch 1
    ab::AdapterBuildRoot adapterRoot;
    std::unique_ptr<trusted_core_service::TrustedSignedAdapterBuildAuthority> adapter =
        adapterRoot.open(ab::strictEnrollment());
    const std::string envelope = ab::sha256Hex("signed installer envelope");

    void expectNoSwitchAwayFromA(Case expected) {
        ar::expectActivationError(
            [&] {
                registry.registry->stageAuthoritySwitch("acct", "main", "A", "B", ar::registryPreflight("B"),
                                                        "stage-B");
            },
            ar::registryError(expected));
    }
};

TEST(TrustedProtectedReleaseRoad, AnActivatedReleaseReleasesItsFence) {
    ProtectedReleaseRoad road;
    const auto authorization = ab::strictUpdate(1);

    // 1-2: the active authority's handle, and the fence of the release.
    const auto handle = road.registry.registry->activeAuthority("acct", "main");
    const auto fence = road.registry.registry->acquireReleaseFence(handle, authorization.operationID, road.envelope);
    road.expectNoSwitchAwayFromA(Case::conflict);

    // 3-4: the adapter-build authority stages and activates it under the fence.
    road.adapter->preflightProtectedReleaseStage(authorization);
    road.adapter->stageProtectedRelease(authorization, road.envelope, fence.resourceID, ab::vouching(true));
    const auto execution = ab::strictExecutionBinding(authorization, road.envelope);
    const auto activated = road.adapter->activateProtectedRelease(authorization.operationID, ab::testUuid(2), execution,
                                                                  ab::vouching(true));
    EXPECT_EQ(activated.proof.registryReleaseFenceResourceID, fence.resourceID);

    // 5: the registry releases the fence against that capability.
    const auto released = road.registry.registry->releaseReleaseFence(fence, activated);
    EXPECT_NO_THROW(road.registry.registry->validateReleasedFenceCapability(released));
    const auto persisted = road.registry.registry->persistedReleaseFence(
        "A", "acct", "main", "A-root", "com.vorne.orvel.adapter", authorization.operationID, road.envelope);
    EXPECT_EQ(persisted, released.proof.fence);

    // A caller that lost the answer repeats the step with the capability the
    // adapter-build authority recovers: the same released capability.
    const auto recovered = road.adapter->recoverProtectedReleaseOperation(authorization.operationID);
    ASSERT_EQ(recovered.recoveryCase(), Recovery::Case::activated);
    const auto replayed = road.registry.registry->releaseReleaseFence(fence, *recovered.capability());
    EXPECT_EQ(replayed, released);
    EXPECT_NO_THROW(road.registry.registry->validateReleasedFenceCapability(replayed));

    // With the fence released the coordinate may move again.
    EXPECT_NO_THROW(road.registry.registry->stageAuthoritySwitch("acct", "main", "A", "B", ar::registryPreflight("B"),
                                                                 "stage-B"));
}

TEST(TrustedProtectedReleaseRoad, ACancelledReleaseAbandonsItsFence) {
    ProtectedReleaseRoad road;
    const auto authorization = ab::strictUpdate(3);
    const auto handle = road.registry.registry->activeAuthority("acct", "main");
    const auto fence = road.registry.registry->acquireReleaseFence(handle, authorization.operationID, road.envelope);

    const auto aborted =
        road.adapter->cancelUnstagedProtectedRelease(authorization, road.envelope, fence.resourceID);
    EXPECT_EQ(aborted.phase, Phase::aborted);
    const auto abandoned = road.registry.registry->abandonReleaseFence(fence, aborted);
    EXPECT_TRUE(abandoned.fence.abandonedBeforeActivation);
    EXPECT_NO_THROW(road.registry.registry->validateAbandonedFenceReceipt(abandoned));

    // Repeated with the receipt the adapter-build authority recovers.
    const auto recovered = road.adapter->recoverProtectedReleaseOperation(authorization.operationID);
    ASSERT_EQ(recovered.recoveryCase(), Recovery::Case::aborted);
    EXPECT_EQ(road.registry.registry->abandonReleaseFence(fence, *recovered.receipt()), abandoned);

    // The cancelled release never activates, so its fence never releases.
    ar::expectActivationError(
        [&] { road.registry.registry->releaseReleaseFence(fence, registry_fence_test::activatedCapability(fence)); },
        ar::registryError(Case::resourceScopeMismatch));
    EXPECT_NO_THROW(road.registry.registry->stageAuthoritySwitch("acct", "main", "A", "B", ar::registryPreflight("B"),
                                                                 "stage-B"));
}

}  // namespace
}  // namespace orvel::protected_release_road_test
