// Crash safety of the adapter-build authority: each state-changing request
// runs in a child whose fault injector ends the process with _exit at one
// store failpoint, and the parent reopens the root. Whatever the point, the
// reopened authority holds the state from before the request (revision N)
// or the one the request makes (N + 1), its chain head is the hash of its
// newest receipt, a second reopen changes no byte of the root, and the
// repeated request then replays or performs to exactly the state and answer
// of an uninterrupted run, never applying twice.
//
// A child cut at afterStateFileSynced leaves revision N: its synced pending
// leaf has no name and the reopen sweeps it away. Every later failpoint
// leaves N + 1: the slot was renamed, or (first slotted write) "SLOTTED"
// already binds the leaf and the reopen rolls it forward.
//
// Every row runs from two roots:
//   slotted       a root the authority bootstrapped and brought to the
//                 starting point itself; its save writes the alternate slot,
//                 so the SLOTTED-marker and legacy "STATE" failpoints are
//                 never reached there (the child completes the request);
//   first schema  the same state planted as a first-schema root (a lone
//                 "STATE" of schema 1 and "BOOTSTRAP"): the save is the
//                 root's first slotted write and removes "STATE", so it
//                 reaches all eight failpoints.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ActivationSaveTestSupport.hpp"
#include "AdapterBuildAuthorityTestSupport.hpp"
#include "TestSupport/TableSample.hpp"

namespace orvel::adapter_build_test::crash_table {
namespace {

using trusted_core_service::allTrustedUnifiedActivationFailpoints;
using trusted_core_service::text;
using State = TrustedAdapterBuildState;
using Authority = TrustedSignedAdapterBuildAuthority;
using Failpoint = TrustedUnifiedActivationFailpoint;

std::string bytesOf(const State& state) { return TrustedActivationCanonical::data(state); }

// One state-changing request and the point it starts from.
struct Request {
    const char* name;
    std::optional<TrustedAdapterBuildReleaseEnrollment> enrollment;
    // Brings a bootstrapped authority to the starting point through real operations.
    std::function<void(Authority&)> prepare;
    // The request; answers the canonical bytes of what it returned.
    std::function<std::string(Authority&)> run;
};

// The strict release staged and activated by the protected rows.
TrustedAdapterBuildAuthorization strictRelease() { return strictUpdate(1); }
ProtectedReleaseFence strictFence() { return fenceFor(strictRelease().operationID); }

void stageStrictRelease(Authority& authority) {
    authority.stageProtectedRelease(strictRelease(), strictFence().installerEnvelopeDigest, strictFence().resourceID,
                                    vouching(true));
}

std::vector<Request> requests() {
    return {
        {"stage", std::nullopt,
         [](Authority& a) {
             // A cycle first, so the enrolled code identity has moved on.
             a.stage(unboundUpdate(7, 8, "update-8"));
             a.activate("update-8", "activate-8", std::nullopt);
         },
         [](Authority& a) { return TrustedActivationCanonical::data(a.stage(unboundUpdate(8, 9, "update-9"))); }},
        {"stageProtectedRelease", strictEnrollment(),
         [](Authority& a) {
             const auto other = strictUpdate(50);
             const auto fence = fenceFor(other.operationID);
             a.cancelUnstagedProtectedRelease(other, fence.installerEnvelopeDigest, fence.resourceID);
         },
         [](Authority& a) {
             return TrustedActivationCanonical::data(a.stageProtectedRelease(
                 strictRelease(), strictFence().installerEnvelopeDigest, strictFence().resourceID, vouching(true)));
         }},
        {"cancelUnstagedProtectedRelease", strictEnrollment(), stageStrictRelease,
         [](Authority& a) {
             // Cancelled while another release is pending, which it leaves in place.
             const auto other = strictUpdate(2);
             const auto fence = fenceFor(other.operationID);
             return TrustedActivationCanonical::data(
                 a.cancelUnstagedProtectedRelease(other, fence.installerEnvelopeDigest, fence.resourceID));
         }},
        {"activate", legacyEnrollment(), [](Authority& a) { a.stage(legacyBoundUpdate()); },
         [](Authority& a) {
             return TrustedActivationCanonical::data(
                 a.activate("bound-update", "activate-bound", legacyExecutionBinding(legacyBoundUpdate())));
         }},
        {"activateProtectedRelease", strictEnrollment(), stageStrictRelease,
         [](Authority& a) {
             const auto capability = a.activateProtectedRelease(
                 strictRelease().operationID, testUuid(2),
                 strictExecutionBinding(strictRelease(), strictFence().installerEnvelopeDigest), vouching(true));
             return TrustedActivationCanonical::data(capability.proof) + capability.canonicalReceiptDigest;
         }},
        {"abort", std::nullopt, [](Authority& a) { a.stage(unboundUpdate(7, 8, "update-8")); },
         [](Authority& a) { return TrustedActivationCanonical::data(a.abort("update-8", "abort-8")); }},
    };
}

enum class Start { slotted, firstSchema };

// The failpoints of a root's first slotted write and of its legacy "STATE"
// removal: reached only from a first-schema root.
bool needsFirstSchemaRoot(Failpoint point) {
    return point == Failpoint::afterSlottedMarkerFileSynced || point == Failpoint::afterSlottedMarkerDirectorySynced ||
           point == Failpoint::afterLegacyStateUnlinked || point == Failpoint::afterLegacyStateRemovalSynced;
}

// What an uninterrupted run of a request does.
struct Reference {
    State before;
    State after;
    std::string answer;
};

Reference referenceRun(const Request& request) {
    AdapterBuildRoot root;
    const auto authority = root.open(request.enrollment);
    request.prepare(*authority);
    Reference reference;
    reference.before = root.stored();
    reference.answer = request.run(*authority);
    reference.after = root.stored();
    return reference;
}

class TrustedSignedAdapterBuildCrash : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TrustedSignedAdapterBuildCrash, EveryFailpointLeavesTheStateBeforeOrAfterAndTheRequestAppliesOnce) {
    const Request request = requests().at(GetParam());
    SCOPED_TRACE(request.name);
    const Reference reference = referenceRun(request);
    ASSERT_EQ(reference.after.revision, reference.before.revision + 1);

    std::vector<std::pair<Start, Failpoint>> rows;
    for (const Start start : {Start::slotted, Start::firstSchema}) {
        for (const Failpoint point : allTrustedUnifiedActivationFailpoints) rows.emplace_back(start, point);
    }
    for (const auto& [start, point] : test_support::sampledRows(rows, 3, GetParam())) {
        SCOPED_TRACE(std::string(start == Start::slotted ? "slotted root, " : "first-schema root, ") +
                     std::string(text(point)));
        AdapterBuildRoot root;
        if (start == Start::slotted) {
            request.prepare(*root.open(request.enrollment));
        } else {
            root.seedFirstSchema(reference.before);
        }
        ASSERT_EQ(bytesOf(root.stored()), bytesOf(reference.before));

        const int status = test_support::runInCrashingChild([&] {
            const auto authority = root.open(request.enrollment, kEnrolledBuild, [point](Failpoint reached) {
                if (reached == point) ::_exit(test_support::kCrashedStatus);
            });
            request.run(*authority);
        });
        const bool reachable = start == Start::firstSchema || !needsFirstSchemaRoot(point);
        ASSERT_EQ(status, reachable ? test_support::kCrashedStatus : 0);

        // The first reopen finishes or drops the interrupted save.
        const auto reopened = root.open(request.enrollment);
        const State seen = root.stored();
        ASSERT_TRUE(seen.revision == reference.before.revision || seen.revision == reference.after.revision)
            << "revision " << seen.revision;
        // Only a save cut before its leaf reached a name is dropped; from
        // the rename on, or once "SLOTTED" binds the leaf, it stands.
        const bool stands = point != Failpoint::afterStateFileSynced;
        EXPECT_EQ(bytesOf(seen), bytesOf(stands ? reference.after : reference.before));
        expectChainHeadOfItsLog(seen);
        const auto recovery = reopened->recoveryReceipt();
        EXPECT_EQ(recovery.revision, seen.revision);
        EXPECT_EQ(recovery.authorityReceiptHash, seen.headHash);
        EXPECT_TRUE(activation_test::pendingNamesIn(root.fixture()).empty());

        // A second reopen changes nothing.
        const activation_test::RootPicture settled = activation_test::pictureOf(root.fixture());
        const auto again = root.open(request.enrollment);
        EXPECT_EQ(bytesOf(root.stored()), bytesOf(seen));
        EXPECT_EQ(activation_test::pictureOf(root.fixture()), settled);

        // The same request replays or performs, once.
        EXPECT_EQ(request.run(*again), reference.answer);
        EXPECT_EQ(bytesOf(root.stored()), bytesOf(reference.after));
        // No first-schema "STATE" outlives the request.
        const auto names = root.fixture().names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "STATE"), 0);
    }
}

std::string requestName(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name = requests().at(info.param).name;
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Requests, TrustedSignedAdapterBuildCrash, ::testing::Range<std::size_t>(0, 6), requestName);

}  // namespace
}  // namespace orvel::adapter_build_test::crash_table
