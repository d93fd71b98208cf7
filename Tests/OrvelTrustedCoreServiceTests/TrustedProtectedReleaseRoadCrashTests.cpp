// The road of a protected release across both activation authorities, each
// on its own temporary root, cut by a crash at each step: the step runs in a
// child whose store (the registry's or the adapter-build authority's) ends
// the process with _exit at a failpoint, and the parent, which kept only the
// values the earlier steps handed over, reopens both authorities, repeats the
// step with the same operation IDs and arguments and finishes the road. It
// must end where an uninterrupted road ends: the same released capability
// (or abandoned receipt), both roots holding the same bytes, the result
// valid, and a repeat with the evidence the adapter-build authority recovers
// answering the same result.
//
// Each storing step is cut before its new state is published
// (afterStateFileSynced: the repeat performs it) and after
// (afterStateRenamed: the repeat replays it); activeAuthority, which stores
// nothing, is cut after it answered.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ActivationForkedCrashSupport.hpp"
#include "AdapterBuildAuthorityTestSupport.hpp"
#include "AuthorityRegistryTestSupport.hpp"

namespace orvel::protected_release_road_crash_test {

namespace ab = adapter_build_test;
namespace ar = authority_registry_test;
namespace crash = activation_forked_crash;
namespace service = trusted_core_service;
using Case = service::TrustedUnifiedActivationError::Case;
using Failpoint = service::TrustedUnifiedActivationFailpoint;
using FaultInjector = service::TrustedUnifiedActivationFaultInjector;
using Registry = service::TrustedRootMultiAuthorityRegistry;
using Authority = service::TrustedSignedAdapterBuildAuthority;
using Recovery = service::TrustedAdapterBuildProtectedReleaseRecovery;
using service::TrustedActivationCanonical;

// What one road hands from step to step, in memory.
struct RoadValues {
    std::optional<service::TrustedUnifiedAuthorityActivationHandle> handle;
    std::optional<service::TrustedUnifiedRegistryReleaseFence> fence;
    std::optional<service::TrustedAdapterBuildTransitionReceipt> staged;
    std::optional<service::TrustedAdapterBuildActivatedReleaseCapability> activated;
    std::optional<service::TrustedUnifiedRegistryReleasedFenceCapability> released;
    std::optional<service::TrustedAdapterBuildTransitionReceipt> aborted;
    std::optional<service::TrustedUnifiedRegistryAbandonedFenceReceipt> abandoned;
};

// Which store a step writes.
enum class RoadStore { none, registry, adapterBuild };

struct RoadStep {
    const char* name;
    RoadStore store;
    std::function<void(Registry&, Authority&, RoadValues&)> run;
};

const service::TrustedAdapterBuildAuthorization& releaseAuthorization() {
    static const auto authorization = ab::strictUpdate(5);
    return authorization;
}
const std::string& envelopeDigest() {
    static const std::string digest = ab::sha256Hex("signed installer envelope");
    return digest;
}

RoadStep activeAuthorityStep() {
    return {"activeAuthority", RoadStore::none,
            [](Registry& r, Authority&, RoadValues& v) { v.handle = r.activeAuthority("acct", "main"); }};
}
RoadStep acquireStep() {
    return {"acquireReleaseFence", RoadStore::registry, [](Registry& r, Authority&, RoadValues& v) {
                v.fence = r.acquireReleaseFence(*v.handle, releaseAuthorization().operationID, envelopeDigest());
            }};
}

// Steps 1 to 5 of the road.
std::vector<RoadStep> releaseRoad() {
    return {
        activeAuthorityStep(),
        acquireStep(),
        {"stageProtectedRelease", RoadStore::adapterBuild,
         [](Registry&, Authority& a, RoadValues& v) {
             a.preflightProtectedReleaseStage(releaseAuthorization());
             v.staged = a.stageProtectedRelease(releaseAuthorization(), envelopeDigest(), v.fence->resourceID,
                                                ab::vouching(true));
         }},
        {"activateProtectedRelease", RoadStore::adapterBuild,
         [](Registry&, Authority& a, RoadValues& v) {
             const auto& authorization = releaseAuthorization();
             v.activated = a.activateProtectedRelease(authorization.operationID, ab::testUuid(6),
                                                      ab::strictExecutionBinding(authorization, envelopeDigest()),
                                                      ab::vouching(true));
         }},
        {"releaseReleaseFence", RoadStore::registry,
         [](Registry& r, Authority&, RoadValues& v) { v.released = r.releaseReleaseFence(*v.fence, *v.activated); }},
    };
}

// The cancellation road: steps 1 and 2, then cancellation and abandonment.
std::vector<RoadStep> cancellationRoad() {
    return {
        activeAuthorityStep(),
        acquireStep(),
        {"cancelUnstagedProtectedRelease", RoadStore::adapterBuild,
         [](Registry&, Authority& a, RoadValues& v) {
             v.aborted =
                 a.cancelUnstagedProtectedRelease(releaseAuthorization(), envelopeDigest(), v.fence->resourceID);
         }},
        {"abandonReleaseFence", RoadStore::registry,
         [](Registry& r, Authority&, RoadValues& v) { v.abandoned = r.abandonReleaseFence(*v.fence, *v.aborted); }},
    };
}

// Both roots: the registry with A and B of (acct, main) registered and A
// active at epoch 1, and a strictly enrolled adapter-build authority.
class RoadRoots {
public:
    RoadRoots() {
        auto registry = registryRoot_.open();
        ar::registerUnsigned(*registry, ar::registryDescriptor("A"), "reg-A");
        ar::registerUnsigned(*registry, ar::registryDescriptor("B"), "reg-B");
        ar::activateAuthority(*registry, ar::registryDescriptor("A"), std::nullopt, "to-A");
        adapterRoot_.open(ab::strictEnrollment());
    }

    std::unique_ptr<Registry> openRegistry(
        FaultInjector injector = service::neutralTrustedUnifiedActivationFaultInjector()) const {
        ar::RegistryTestCollaborators with;
        with.faultInjector = std::move(injector);
        return registryRoot_.open(with);
    }
    std::unique_ptr<Authority> openAdapterBuild(
        FaultInjector injector = service::neutralTrustedUnifiedActivationFaultInjector()) const {
        return adapterRoot_.open(ab::strictEnrollment(), ab::kEnrolledBuild, std::move(injector));
    }

    std::string registryBytes() const { return registryRoot_.storedBytes(); }
    std::string adapterBuildBytes() const { return TrustedActivationCanonical::data(adapterRoot_.stored()); }

private:
    ar::RegistryRootFixture registryRoot_;
    ab::AdapterBuildRoot adapterRoot_;
};

// Where a road ended: both roots and the road's result.
struct RoadEnd {
    std::string registry;
    std::string adapterBuild;
    std::string result;
};

std::string resultOf(const RoadValues& v) {
    if (v.released) return TrustedActivationCanonical::data(v.released->proof) + "/" + v.released->canonicalProofDigest;
    return TrustedActivationCanonical::data(*v.abandoned);
}

// The checks at the end of a road, on the result and on a repeat of the
// last step with the evidence the adapter-build authority recovers; the
// coordinate may move again once the fence has ended.
void finishRoad(Registry& registry, Authority& adapter, const RoadValues& v) {
    const auto& operationID = releaseAuthorization().operationID;
    const auto recovered = adapter.recoverProtectedReleaseOperation(operationID);
    const auto persisted = registry.persistedReleaseFence("A", "acct", "main", "A-root", ab::kAdapterCode, operationID,
                                                          envelopeDigest());
    if (v.released) {
        EXPECT_NO_THROW(registry.validateReleasedFenceCapability(*v.released));
        EXPECT_EQ(persisted, v.released->proof.fence);
        ASSERT_EQ(recovered.recoveryCase(), Recovery::Case::activated);
        const auto replayed = registry.releaseReleaseFence(*v.fence, *recovered.capability());
        EXPECT_EQ(replayed, *v.released);
        EXPECT_NO_THROW(registry.validateReleasedFenceCapability(replayed));
    } else {
        EXPECT_NO_THROW(registry.validateAbandonedFenceReceipt(*v.abandoned));
        EXPECT_EQ(persisted, v.abandoned->fence);
        ASSERT_EQ(recovered.recoveryCase(), Recovery::Case::aborted);
        EXPECT_EQ(registry.abandonReleaseFence(*v.fence, *recovered.receipt()), *v.abandoned);
        ar::expectActivationError(
            [&] { registry.releaseReleaseFence(*v.fence, registry_fence_test::activatedCapability(*v.fence)); },
            ar::registryError(Case::resourceScopeMismatch));
    }
}

// Runs `steps[from..]` in this process on freshly opened authorities.
RoadEnd driveRoad(const RoadRoots& roots, const std::vector<RoadStep>& steps, std::size_t from, RoadValues& values) {
    auto registry = roots.openRegistry();
    auto adapter = roots.openAdapterBuild();
    for (std::size_t i = from; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        steps[i].run(*registry, *adapter, values);
    }
    const RoadEnd end{roots.registryBytes(), roots.adapterBuildBytes(), resultOf(values)};
    finishRoad(*registry, *adapter, values);
    return end;
}

// Runs `step` in a child whose store of the step ends the process at
// `failpoint`; a step that stores nothing ends the child once it answered.
int crashStep(const RoadRoots& roots, const RoadStep& step, Failpoint failpoint, RoadValues values) {
    return test_support::runInCrashingChild([&] {
        const auto injector = [&](RoadStore store) {
            return step.store == store ? crash::exitingAt(failpoint)
                                       : service::neutralTrustedUnifiedActivationFaultInjector();
        };
        auto registry = roots.openRegistry(injector(RoadStore::registry));
        auto adapter = roots.openAdapterBuild(injector(RoadStore::adapterBuild));
        step.run(*registry, *adapter, values);
        if (step.store == RoadStore::none) ::_exit(test_support::kCrashedStatus);
    });
}

struct Road {
    const char* name;
    std::vector<RoadStep> (*steps)();
};

class TrustedProtectedReleaseRoadCrash : public ::testing::TestWithParam<Road> {};

TEST_P(TrustedProtectedReleaseRoadCrash, ACrashAtAnyStepEndsWhereTheUninterruptedRoadEnds) {
    const std::vector<RoadStep> steps = GetParam().steps();
    RoadEnd reference;
    {
        SCOPED_TRACE("uninterrupted");
        const RoadRoots roots;
        RoadValues values;
        reference = driveRoad(roots, steps, 0, values);
    }

    for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::vector<Failpoint> points =
            steps[k].store == RoadStore::none
                ? std::vector<Failpoint>{Failpoint::afterStateRenamed}  // unused: nothing is stored
                : std::vector<Failpoint>{Failpoint::afterStateFileSynced, Failpoint::afterStateRenamed};
        for (const Failpoint failpoint : points) {
            SCOPED_TRACE(std::string("crash in ") + steps[k].name +
                         (steps[k].store == RoadStore::none ? "" : " at " + std::string(service::text(failpoint))));
            const RoadRoots roots;
            RoadValues values;
            {
                auto registry = roots.openRegistry();
                auto adapter = roots.openAdapterBuild();
                for (std::size_t i = 0; i < k; ++i) steps[i].run(*registry, *adapter, values);
            }
            const std::string registryBefore = roots.registryBytes();
            const std::string adapterBefore = roots.adapterBuildBytes();
            ASSERT_EQ(crashStep(roots, steps[k], failpoint, values), test_support::kCrashedStatus);
            if (steps[k].store != RoadStore::none && !crash::publishedAt(failpoint)) {
                EXPECT_EQ(roots.registryBytes(), registryBefore);
                EXPECT_EQ(roots.adapterBuildBytes(), adapterBefore);
            } else if (steps[k].store != RoadStore::none) {
                EXPECT_NE(roots.registryBytes() + roots.adapterBuildBytes(), registryBefore + adapterBefore);
            }

            const RoadEnd end = driveRoad(roots, steps, k, values);
            EXPECT_EQ(end.result, reference.result);
            EXPECT_EQ(end.registry, reference.registry);
            EXPECT_EQ(end.adapterBuild, reference.adapterBuild);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, TrustedProtectedReleaseRoadCrash,
                         ::testing::Values(Road{"release", &releaseRoad}, Road{"cancellation", &cancellationRoad}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace orvel::protected_release_road_crash_test
