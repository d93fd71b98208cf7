// Two writers racing on one parent: the first to commit wins, the other is
// refused whether it loses before its preparation or after it, and its
// retry commits exactly once.

#include <string>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestAccess.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityMutation/TrustedNativeUnifiedProtectedCoreAuthorityMutationTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_mutation_tests {

// Two writers bound to the same view: the one that commits first wins, the
// other is refused with the translated conflict whether it loses before its
// preparation or after it; its retry under a new mutation identifier, from
// a session on the new view, commits.
TEST(NativeAuthorityMutationRace, TwoWritersOnOneParentCommitExactlyOnce) {
    NativeAuthorityVolume volume;
    const auto winner = volume.mountSession('b', mountAdapterPeer('7'), "instance-1");
    const auto loser = volume.mountSession('c', mountAdapterPeer('8'), "instance-2");

    // The winner commits while the loser is past its binding, before its
    // preparation: a second backend over the same stores whose clock lets
    // the winner in at the loser's operation time (the frame's second reading).
    int readings = 0;
    Authority racing(
        volume.storePointer(), volume.viewPointer(),
        [&] {
            if (++readings == 2) {
                EXPECT_TRUE(volume.send(winner, mutationOf(volume, winner, createIn(kDocsID, "w"), "w-1")).ok());
            }
            return volume.now.load();
        },
        [](const TrustedUnifiedCommitPreflightReceipt&) {});
    readings = 0;
    const auto lost = dataPlaneFailure(
        [&] { racing.dataPlane(mutationOf(volume, loser, createIn(kDocsID, "l"), "l-1"), loser.peer); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->code(), ErrorCode::staleLease);
    // The loser's candidate, prepared on the old view, waits for recovery.
    EXPECT_EQ(volume.view().pendingProjectionCandidates().size(), 1u);
    EXPECT_EQ(readings, 2);
    EXPECT_TRUE(decisionNamed(volume, "xpc-overlay.create-w-1").has_value());
    EXPECT_FALSE(decisionNamed(volume, "xpc-overlay.create-l-1").has_value());

    const auto renewed = volume.mountSession('d', mountAdapterPeer('8'), "instance-3");
    const auto retried = volume.send(renewed, mutationOf(volume, renewed, createIn(kDocsID, "l"), "l-2"));
    EXPECT_TRUE(retried.ok());
    EXPECT_FALSE(retried.fields().replayed);
    expectComposesAfterRestart(volume);
}

// The loser prepared before the winner committed: its commit is refused as
// a stale lease, its candidate stays as an orphan until recovery aborts it,
// and a retry under the same mutation identifier after the restart commits
// once; the daemon composes after each restart.
TEST(NativeAuthorityMutationRace, RetryAfterALostRaceWhoseOrphanWasAbortedCommitsOnce) {
    NativeAuthorityVolume volume;
    const auto winner = volume.mountSession('b', mountAdapterPeer('7'), "instance-1");
    const auto loser = volume.mountSession('c', mountAdapterPeer('8'), "instance-2");
    const auto loserRequest = mutationOf(volume, loser, createIn(kDocsID, "l"), "l-1");

    Access::PreparedMutation prepared(volume.authority(), loserRequest, loser.peer);
    ASSERT_EQ(volume.view().pendingProjectionCandidates().size(), 1u);
    EXPECT_EQ(volume.view().pendingProjectionCandidates().front().requestID,
              Access::preparationRequestID(loser.peer.recoveryIdentityHash, "overlay.create", "l-1"));

    EXPECT_TRUE(volume.send(winner, mutationOf(volume, winner, createIn(kDocsID, "w"), "w-1")).ok());
    try {
        static_cast<void>(prepared.commit());
        ADD_FAILURE() << "the loser committed";
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(Authority::translate(error).code(), ErrorCode::staleLease);
    }
    EXPECT_FALSE(decisionNamed(volume, "xpc-overlay.create-l-1").has_value());
    EXPECT_EQ(volume.view().pendingProjectionCandidates().size(), 1u);

    // The restart aborts the orphan.
    expectComposesAfterRestart(volume);
    bool aborted = false;
    for (const auto& id : volume.decisionIDs()) aborted = aborted || id.starts_with("projection-orphan-abort-");
    EXPECT_TRUE(aborted);

    // The same mutation again, from a session on the new view: the same
    // transaction identifier after its abort, committed once.
    const auto renewed = volume.mountSession('d', mountAdapterPeer('8'), "instance-3");
    const auto retry = mutationOf(volume, renewed, createIn(kDocsID, "l"), "l-1", "retry");
    const auto retried = volume.send(renewed, retry);
    EXPECT_TRUE(retried.ok());
    EXPECT_FALSE(retried.fields().replayed);
    EXPECT_TRUE(volume.send(renewed, retry).fields().replayed);
    expectComposesAfterRestart(volume);
    int commits = 0;
    for (const auto& id : volume.decisionIDs()) commits += id == "xpc-overlay.create-l-1" ? 1 : 0;
    EXPECT_EQ(commits, 1);
}

}  // namespace native_authority_mutation_tests
}  // namespace orvel::trusted_core_service
