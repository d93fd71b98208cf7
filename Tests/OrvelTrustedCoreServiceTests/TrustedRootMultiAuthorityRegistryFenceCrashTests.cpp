// Crash safety of the registry's release fences and scoped bindings: each
// of acquireReleaseFence, releaseReleaseFence, abandonReleaseFence,
// bindResource and retireResource runs in a child that ends with _exit at
// one store failpoint, and the parent reopens the root. Whatever the point:
//   - the root holds the state before the request or the one after it, as
//     the failpoint says, and a second reopen changes nothing;
//   - persistedReleaseFence finds the row's fence in exactly one of bound,
//     released or abandoned (or not yet acquired), never with both outcomes;
//   - the fence, released-capability, abandoned-receipt and resource checks
//     accept exactly what was stored and refuse every other form;
//   - the same request then performs or replays to the answer and state of
//     an uninterrupted run, after which the other end of the fence is
//     refused, and the replay cut at the same point changes nothing.
//
// Every row runs from a slotted root (brought to its starting point by real
// operations: an update there never passes the four points of a first
// slotted write and of a first-schema "STATE" removal, so the child
// completes the request) and from the same state planted as a first-schema
// root (whose update passes all eight). bindResource and retireResource of
// the kind releaseFence are no rows: they are refused before the state is
// read and reach no failpoint (TrustedRootMultiAuthorityRegistryBindings).

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ActivationForkedCrashSupport.hpp"
#include "AuthorityRegistryTestSupport.hpp"
#include "TestSupport/TableSample.hpp"

namespace orvel::authority_registry_test {
namespace registry_fence_crash_tests {

namespace crash = activation_forked_crash;
namespace rf = registry_fence_test;
using Case = TrustedUnifiedActivationError::Case;
using Failpoint = TrustedUnifiedActivationFailpoint;
using Fence = trusted_core_service::TrustedUnifiedRegistryReleaseFence;
using Kind = TrustedUnifiedScopedResourceKind;
using Registry = TrustedRootMultiAuthorityRegistry;
using ReleasedCapability = trusted_core_service::TrustedUnifiedRegistryReleasedFenceCapability;
using AbandonedReceipt = trusted_core_service::TrustedUnifiedRegistryAbandonedFenceReceipt;
using trusted_core_service::TrustedActivationCanonical;

// Where the row's fence (release operation 2 of A at epoch 1) stands.
enum class Lifecycle { notAcquired, bound, released, abandoned };

TrustedUnifiedAuthorityActivationHandle handleOfA() {
    const auto a = registryDescriptor("A");
    return TrustedUnifiedAuthorityActivationHandle{a.authorityID, a.accountID, a.checkoutID, 1, a.rootComponent,
                                                   a.enrollmentAdapterCodeIdentity};
}

Fence heldFence(int release) { return rf::heldFence(handleOfA(), rf::fenceReleaseOperationID(release)); }
const Fence kFence = heldFence(2);

// A and B of (acct, main) registered, A active at epoch 1, the fence of
// release 1 acquired and released, mount "m1" bound: a registry with a
// history that no crash of a later row may disturb.
void history(Registry& r) {
    registerUnsigned(r, registryDescriptor("A"), "reg-A");
    registerUnsigned(r, registryDescriptor("B"), "reg-B");
    activateAuthority(r, registryDescriptor("A"), std::nullopt, "to-A");
    const Fence first = r.acquireReleaseFence(handleOfA(), rf::fenceReleaseOperationID(1), rf::fenceEnvelopeDigest());
    r.releaseReleaseFence(first, rf::activatedCapability(first));
    r.bindResource(handleOfA(), Kind::mount, "m1", "bind-m1");
}

void historyAndFence(Registry& r) {
    history(r);
    r.acquireReleaseFence(handleOfA(), kFence.releaseOperationID, kFence.signedEnvelopeDigest);
}

std::string answerOf(const ReleasedCapability& capability) {
    return TrustedActivationCanonical::data(capability.proof) + "/" + capability.canonicalProofDigest;
}

struct CrashRow {
    const char* name;
    std::function<void(Registry&)> prepare;
    // The request; answers the canonical bytes of what it returned.
    std::function<std::string(Registry&)> run;
    Lifecycle before;
    Lifecycle after;
    // Whether lease "l1" is bound before and after.
    bool leaseBefore;
    bool leaseAfter;
};

const std::vector<CrashRow>& crashRows() {
    static const std::vector<CrashRow> rows{
        {"acquireReleaseFence", history,
         [](Registry& r) {
             return TrustedActivationCanonical::data(
                 r.acquireReleaseFence(handleOfA(), kFence.releaseOperationID, kFence.signedEnvelopeDigest));
         },
         Lifecycle::notAcquired, Lifecycle::bound, false, false},
        {"releaseReleaseFence", historyAndFence,
         [](Registry& r) { return answerOf(r.releaseReleaseFence(kFence, rf::activatedCapability(kFence))); },
         Lifecycle::bound, Lifecycle::released, false, false},
        {"abandonReleaseFence", historyAndFence,
         [](Registry& r) {
             return TrustedActivationCanonical::data(r.abandonReleaseFence(kFence, rf::abortedReceipt(kFence)));
         },
         Lifecycle::bound, Lifecycle::abandoned, false, false},
        {"bindResource", historyAndFence,
         [](Registry& r) {
             return TrustedActivationCanonical::data(r.bindResource(handleOfA(), Kind::lease, "l1", "bind-l1"));
         },
         Lifecycle::bound, Lifecycle::bound, false, true},
        {"retireResource",
         [](Registry& r) {
             historyAndFence(r);
             r.bindResource(handleOfA(), Kind::lease, "l1", "bind-l1");
         },
         [](Registry& r) {
             return TrustedActivationCanonical::data(r.retireResource(handleOfA(), Kind::lease, "l1", "retire-l1"));
         },
         Lifecycle::bound, Lifecycle::bound, true, false},
    };
    return rows;
}

// What an uninterrupted run of a row does.
struct Reference {
    TrustedAuthorityRegistryState beforeState;
    std::string before;
    std::string after;
    std::string answer;
};

Reference referenceRun(const CrashRow& row) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    row.prepare(*registry);
    Reference reference{fixture.stored(), fixture.storedBytes(), {}, {}};
    reference.answer = row.run(*registry);
    reference.after = fixture.storedBytes();
    return reference;
}

// The results the registry gives for the fence in an uninterrupted run:
// the released capability of release 1 (the history's), and the released
// capability and abandoned receipt of the row's fence.
struct FenceEvidence {
    ReleasedCapability first;
    ReleasedCapability released;
    AbandonedReceipt abandoned;
};

const FenceEvidence& fenceEvidence() {
    static const FenceEvidence evidence = [] {
        const auto endedFrom = [](const std::function<void(Registry&, FenceEvidence&)>& end) {
            RegistryRootFixture fixture;
            auto registry = fixture.open();
            historyAndFence(*registry);
            FenceEvidence seen{};
            end(*registry, seen);
            return seen;
        };
        FenceEvidence evidence = endedFrom([](Registry& r, FenceEvidence& e) {
            const Fence first = heldFence(1);
            e.first = r.releaseReleaseFence(first, rf::activatedCapability(first));
            e.released = r.releaseReleaseFence(kFence, rf::activatedCapability(kFence));
        });
        evidence.abandoned = endedFrom([](Registry& r, FenceEvidence& e) {
                                 e.abandoned = r.abandonReleaseFence(kFence, rf::abortedReceipt(kFence));
                             }).abandoned;
        return evidence;
    }();
    return evidence;
}

template <typename Check>
void expectAcceptedExactly(bool accepted, Check&& check, const char* what) {
    SCOPED_TRACE(what);
    if (accepted) {
        EXPECT_NO_THROW(check());
    } else {
        expectActivationError(check, registryError(Case::resourceScopeMismatch));
    }
}

// What a reopened registry says about the row's fence, the history and the
// lease, against what the state should hold.
void expectRecorded(Registry& registry, Lifecycle lifecycle, bool leaseBound) {
    const auto a = registryDescriptor("A");
    const auto persisted =
        registry.persistedReleaseFence(a.authorityID, a.accountID, a.checkoutID, a.rootComponent,
                                       a.enrollmentAdapterCodeIdentity, kFence.releaseOperationID,
                                       kFence.signedEnvelopeDigest);
    const bool released = lifecycle == Lifecycle::released;
    const bool abandoned = lifecycle == Lifecycle::abandoned;
    if (lifecycle == Lifecycle::notAcquired) {
        EXPECT_FALSE(persisted.has_value());
    } else {
        EXPECT_EQ(persisted, rf::withFlags(kFence, released, abandoned));
    }

    expectAcceptedExactly(lifecycle == Lifecycle::bound, [&] { registry.validateReleaseFence(kFence); }, "held fence");
    expectAcceptedExactly(released, [&] { registry.validateReleaseFence(rf::withFlags(kFence, true, false)); },
                          "released fence");
    expectAcceptedExactly(abandoned, [&] { registry.validateReleaseFence(rf::withFlags(kFence, false, true)); },
                          "abandoned fence");
    const FenceEvidence& evidence = fenceEvidence();
    expectAcceptedExactly(released, [&] { registry.validateReleasedFenceCapability(evidence.released); },
                          "released capability");
    expectAcceptedExactly(abandoned, [&] { registry.validateAbandonedFenceReceipt(evidence.abandoned); },
                          "abandoned receipt");
    expectAcceptedExactly(leaseBound, [&] { registry.validateResource(handleOfA(), Kind::lease, "l1"); }, "lease l1");

    // The history stands whatever the crash.
    EXPECT_NO_THROW(registry.validateReleasedFenceCapability(evidence.first));
    EXPECT_NO_THROW(registry.validateResource(handleOfA(), Kind::mount, "m1"));
}

// No release operation has both outcomes recorded.
void expectNoFenceWithBothOutcomes(const TrustedAuthorityRegistryState& state) {
    for (const auto& [operationID, receipt] : state.operations) {
        if (receipt.resourceKind != Kind::releaseFence || receipt.action != RegistryAction::resourceBound) continue;
        const std::string release = operationID.substr(Fence::acquireID("").size());
        EXPECT_FALSE(state.operations.contains(Fence::releaseID(release)) &&
                     state.operations.contains(Fence::abandonID(release)))
            << release;
    }
}

// Runs the row's request in a child whose registry ends the process at
// `failpoint`; the child's status.
int runCrashingAt(const RegistryRootFixture& fixture, const CrashRow& row, Failpoint failpoint) {
    return crash::runCrashingAt(failpoint, [&](TrustedRootMultiAuthorityRegistry::FaultInjector injector) {
        RegistryTestCollaborators with;
        with.faultInjector = std::move(injector);
        auto registry = fixture.open(with);
        row.run(*registry);
    });
}

class TrustedRootMultiAuthorityRegistryFenceCrash : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TrustedRootMultiAuthorityRegistryFenceCrash, EveryFailpointLeavesOneLifecycleAndTheRequestAppliesOnce) {
    const CrashRow& row = crashRows().at(GetParam());
    const Reference reference = referenceRun(row);
    ASSERT_NE(reference.before, reference.after);

    std::vector<std::pair<crash::CrashStart, Failpoint>> rows;
    for (const crash::CrashStart start : {crash::CrashStart::slotted, crash::CrashStart::firstSchema}) {
        for (const Failpoint failpoint : crash::allTrustedUnifiedActivationFailpoints) {
            rows.emplace_back(start, failpoint);
        }
    }
    for (const auto& [start, failpoint] : test_support::sampledRows(rows, 3, GetParam())) {
        SCOPED_TRACE(std::string(crash::text(start)) + ", " + std::string(trusted_core_service::text(failpoint)));
        RegistryRootFixture fixture;
        if (start == crash::CrashStart::slotted) {
            row.prepare(*fixture.open());
            ASSERT_EQ(fixture.storedBytes(), reference.before);
        } else {
            crash::plantFirstSchemaRoot(fixture.root(), std::string(Registry::authorityIdentity),
                                        TrustedAuthorityRegistryState::genesis(), reference.beforeState);
        }

        const bool reached = crash::reachedFrom(start, failpoint);
        EXPECT_EQ(runCrashingAt(fixture, row, failpoint), reached ? test_support::kCrashedStatus : 0);
        const bool published = !reached || crash::publishedAt(failpoint);

        auto registry = fixture.open();
        const std::string recovered = fixture.storedBytes();
        EXPECT_EQ(recovered, published ? reference.after : reference.before);
        expectRecorded(*registry, published ? row.after : row.before,
                       published ? row.leaseAfter : row.leaseBefore);
        expectNoFenceWithBothOutcomes(fixture.stored());
        fixture.open();
        EXPECT_EQ(fixture.storedBytes(), recovered);

        // The same request performs or replays, exactly once.
        EXPECT_EQ(row.run(*registry), reference.answer);
        EXPECT_EQ(fixture.storedBytes(), reference.after);
        EXPECT_FALSE(fs::exists(fixture / "STATE"));
        expectRecorded(*registry, row.after, row.leaseAfter);

        // An ended fence does not end the other way.
        if (row.after == Lifecycle::released) {
            expectActivationError([&] { registry->abandonReleaseFence(kFence, rf::abortedReceipt(kFence)); },
                                  registryError(Case::resourceScopeMismatch));
        }
        if (row.after == Lifecycle::abandoned) {
            expectActivationError(
                [&] { registry->releaseReleaseFence(kFence, rf::activatedCapability(kFence)); },
                registryError(Case::resourceScopeMismatch));
        }
        EXPECT_EQ(fixture.storedBytes(), reference.after);

        // The replay stores the same state as a new generation; cut at the
        // same point (the root is slotted by now) it changes nothing.
        EXPECT_EQ(runCrashingAt(fixture, row, failpoint),
                  crash::reachedFrom(crash::CrashStart::slotted, failpoint) ? test_support::kCrashedStatus : 0);
        auto reopened = fixture.open();
        EXPECT_EQ(fixture.storedBytes(), reference.after);
        EXPECT_EQ(row.run(*reopened), reference.answer);
        EXPECT_EQ(fixture.storedBytes(), reference.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, TrustedRootMultiAuthorityRegistryFenceCrash,
                         ::testing::Range(std::size_t{0}, crashRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(crashRows().at(info.param).name);
                         });

}  // namespace registry_fence_crash_tests
}  // namespace orvel::authority_registry_test
