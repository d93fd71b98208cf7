// A committed mutation: the one decision a create journals and the scope,
// session and node its reply answers, the node a rename answers and the none
// of a remove, and a rename's modification time when the clock stands.

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestAccess.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityMutation/TrustedNativeUnifiedProtectedCoreAuthorityMutationTesting.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_mutation_tests {

// Commits mutations and compares the reply with the journalled decision and the published
// projection. The create test reads the reply first, because the new inode is known only from
// there, and then expects the same values in the decision and the projection. The other two tests
// send a pair of mutations on one file, passing the session through the first reply so that the
// second request starts from the view and lease the first one left.
TEST(NativeAuthorityMutationFrame, CreateCommitsOneDecisionAndAnswersTheNextScopeSessionAndNode) {
    struct Row {
        const char* label;
        Kind kind;
        // Permission bits only, in octal; the node carries its kind in a field of its own.
        std::uint32_t wireMode;
    };
    // Each kind gets a fresh volume, so both rows can use the name "new" and the identifier "m-1"
    // without meeting each other.
    for (const Row& row : {Row{"file", Kind::file, 0600}, Row{"directory", Kind::directory, 0700}}) {
        SCOPED_TRACE(row.label);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        // Kept from before the send, as the old side of every later comparison between views.
        const auto before = volume.store().publishedView();
        const auto reply = volume.send(session, mutationOf(volume, session, createIn(kDocsID, "new", row.kind), "m-1"));

        EXPECT_TRUE(reply.ok());
        EXPECT_FALSE(reply.error().has_value());
        EXPECT_EQ(reply.message(), "overlay.create");
        EXPECT_FALSE(reply.fields().replayed);
        const auto answer = mutationReplyOf(reply);
        const auto published = volume.store().publishedView();
        // Stops here if the view did not move, since the checks below could then not tell the old
        // view from the new one.
        ASSERT_NE(published.viewHash, before.viewHash);

        // The created node carries the whole digest of recovery identity and mutation.
        const std::string created =
            trusted_ipc::TrustedIPCSHA256::hex(session.peer.recoveryIdentityHash + ":" + "m-1");
        ASSERT_TRUE(answer.receipt.node.has_value());
        const auto& node = *answer.receipt.node;
        EXPECT_EQ(node.handleID, created);
        // A SHA-256 digest has 32 bytes, and two hex digits for each give 64 characters.
        EXPECT_EQ(node.handleID.size(), 64u);
        EXPECT_EQ(node.kind, row.kind);
        EXPECT_EQ(node.mode, row.wireMode);
        EXPECT_EQ(node.name, "new");
        EXPECT_EQ(node.parentHandleID, kDocsID);
        EXPECT_EQ(node.parentInode, kDocsInode);
        EXPECT_EQ(node.createdMilliseconds, kAuthorityNow);
        EXPECT_EQ(node.size, 0u);
        // A create carries no open over to the new lease, which agrees with the decision's empty
        // list of pin changes below.
        EXPECT_FALSE(answer.receipt.reboundOpen.has_value());

        // Node, root and session name the successor lease on the next view.
        EXPECT_EQ(answer.receipt.mutationID, "m-1");
        EXPECT_EQ(answer.scope.viewHash, published.viewHash);
        EXPECT_EQ(answer.scope.generationID, published.generationID);
        // The lease is replaced by the commit, while mount and account stay the same.
        EXPECT_NE(answer.scope.leaseID, session.leaseID);
        EXPECT_EQ(answer.scope.mountID, session.scope.mountID);
        EXPECT_EQ(answer.scope.accountID, session.scope.accountID);
        EXPECT_EQ(node.leaseID, answer.scope.leaseID);
        EXPECT_EQ(node.viewHash, published.viewHash);
        const auto& next = answer.receipt.nextSession;
        EXPECT_EQ(next.access.leaseID, answer.scope.leaseID);
        EXPECT_EQ(next.access.viewHash, published.viewHash);
        EXPECT_EQ(next.access.sessionID, "session-1");
        EXPECT_EQ(next.root.handleID, kRootID);
        EXPECT_EQ(next.root.inode, kRootInode);
        // The root is its own parent, so both inode fields hold the same number.
        EXPECT_EQ(next.root.parentInode, kRootInode);
        EXPECT_EQ(next.root.leaseID, answer.scope.leaseID);
        EXPECT_EQ(next.volumeUUID, volume.enrollment().cartridgeVolumeUUID);
        EXPECT_EQ(next.namespaceDigest, volume.enrollment().namespaceDigest);
        EXPECT_FALSE(next.readOnly);
        // Only docs gained an entry, so it alone has a verifier, computed from the new view's
        // hash. Comparing whole maps also catches an extra directory.
        const std::map<std::string, std::uint64_t> verifiers{
            {kDocsID, Authority::directoryVerifier(published.viewHash, kDocsID)}};
        EXPECT_EQ(answer.receipt.directoryVerifiers, verifiers);

        // One decision: the projection, the inode allocation read back from
        // the node, the lease's move for five minutes and the replay entry.
        const auto decision = decisionNamed(volume, "xpc-overlay.create-m-1");
        // The decision's name joins "xpc-", the operation, a dash and the mutation identifier.
        ASSERT_TRUE(decision.has_value());
        // The decision is tied to the view the request was made on.
        EXPECT_EQ(decision->expectedViewHash, before.viewHash);
        ASSERT_TRUE(decision->nextView.has_value());
        EXPECT_EQ(decision->nextView->viewHash, published.viewHash);
        ASSERT_TRUE(decision->inodeAllocation.has_value());
        // Creation and modification time are both the clock's, as the node is new. Version and
        // digest come from the reply, so the check is that journal and reply agree.
        const TrustedUnifiedNodeBinding allocated{created,          node.inode,         created,
                                                  row.wireMode,     kAuthorityNow,      kAuthorityNow,
                                                  node.itemVersion, node.contentDigest};
        EXPECT_EQ(*decision->inodeAllocation, allocated);
        // Guards the call to front below, which needs a non-empty list.
        ASSERT_EQ(decision->leaseViewAdvances.size(), 1u);
        const auto& advance = decision->leaseViewAdvances.front();
        EXPECT_EQ(advance.leaseID, session.leaseID);
        EXPECT_EQ(advance.successorLeaseID, answer.scope.leaseID);
        // Counted from the clock at the commit: 5 * 60 * 1000 = 300000 milliseconds.
        EXPECT_EQ(advance.successorExpiresAtMilliseconds, kAuthorityNow + 300000);
        // The same pair of hashes as the decision's expected and next view, so lease and view move
        // together.
        EXPECT_EQ(advance.oldViewHash, before.viewHash);
        EXPECT_EQ(advance.newViewHash, published.viewHash);
        EXPECT_TRUE(decision->openPinChanges.empty());
        ASSERT_TRUE(decision->replayKey.has_value());
        EXPECT_EQ(decision->replayKey->stableID, "m-1");
        EXPECT_EQ(decision->replayKey->operation, "overlay.create");
        EXPECT_EQ(decision->replayRetention, TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
        ASSERT_TRUE(decision->replayResult.has_value());
        // The journal stores the very payload that was sent, so a retry can be given an identical
        // answer.
        EXPECT_EQ(decision->replayResult->payload, reply.payload());

        // The projection holds the node.
        const auto record = volume.view().projectionAttributes(publishedCoordinate(volume), created);
        EXPECT_EQ(record.name, "new");
        // The number told to the peer must be the one the projection holds.
        EXPECT_EQ(record.metadata.inode, node.inode);
    }
}

// Follows alpha.txt from docs to the root, where it becomes gamma.txt, and then removes it there.
TEST(NativeAuthorityMutationFrame, RemoveAnswersNoNodeAndRenameTheMovedNode) {
    NativeAuthorityVolume volume;
    auto session = volume.mountSession();
    const auto renamed = volume.send(
        session, mutationOf(volume, session, renameOf(kAlphaID, kDocsID, "alpha.txt", kRootID, "gamma.txt"), "m-r"));
    const auto moved = mutationReplyOf(renamed);
    ASSERT_TRUE(moved.receipt.node.has_value());
    EXPECT_EQ(moved.receipt.node->handleID, kAlphaID);
    // Handle and inode both survive a move; only name and parent change.
    EXPECT_EQ(moved.receipt.node->inode, kAlphaInode);
    EXPECT_EQ(moved.receipt.node->name, "gamma.txt");
    EXPECT_EQ(moved.receipt.node->parentHandleID, kRootID);
    // Two directories changed, the one that lost the entry and the one that gained it, so each has
    // a verifier.
    EXPECT_EQ(moved.receipt.directoryVerifiers.size(), 2u);
    EXPECT_TRUE(moved.receipt.directoryVerifiers.contains(kDocsID));
    EXPECT_TRUE(moved.receipt.directoryVerifiers.contains(kRootID));
    // The node keeps its inode, so there is nothing to allocate.
    EXPECT_FALSE(decisionNamed(volume, "xpc-overlay.rename-m-r")->inodeAllocation.has_value());

    // The remove names the parent and name the rename produced, which hold only in the view that
    // its reply leads to.
    session = advanced(session, renamed);
    const auto removed =
        volume.send(session, mutationOf(volume, session, TrustedRemovePayload{kRootID, kAlphaID, "gamma.txt"}, "m-d"));
    EXPECT_EQ(removed.message(), "overlay.remove");
    const auto gone = mutationReplyOf(removed);
    EXPECT_FALSE(gone.receipt.node.has_value());
    // One directory lost an entry, and the removed file itself gets no verifier.
    EXPECT_EQ(gone.receipt.directoryVerifiers.size(), 1u);
    EXPECT_TRUE(gone.receipt.directoryVerifiers.contains(kRootID));
    EXPECT_FALSE(decisionNamed(volume, "xpc-overlay.remove-m-d")->inodeAllocation.has_value());
    // Looked up by handle and not by name, so this shows that the node is gone and not merely
    // renamed.
    EXPECT_THROW(static_cast<void>(volume.view().projectionAttributes(publishedCoordinate(volume), kAlphaID)),
                 trusted_core::TrustedViewStoreError);
}

// A rename's modification time never goes backwards: the first takes the
// clock, a second one at the same clock is one millisecond later.
TEST(NativeAuthorityMutationFrame, RenameModificationTimeMovesOnOneMillisecondWhenTheClockStands) {
    NativeAuthorityVolume volume;
    auto session = volume.mountSession();
    const auto first = volume.send(
        session, mutationOf(volume, session, renameOf(kAlphaID, kDocsID, "alpha.txt", kDocsID, "one.txt"), "m-1"));
    // The file's earlier time lies behind the clock, so the clock's value is taken as it is.
    EXPECT_EQ(mutationReplyOf(first).receipt.node->modifiedMilliseconds, kAuthorityNow);
    // The creation time the file already had is left alone by a rename.
    EXPECT_EQ(mutationReplyOf(first).receipt.node->createdMilliseconds, 1000);
    // The second rename starts from "one.txt", a name that exists only from the first one's view
    // onwards.
    session = advanced(session, first);
    const auto second = volume.send(
        session, mutationOf(volume, session, renameOf(kAlphaID, kDocsID, "one.txt", kDocsID, "two.txt"), "m-2"));
    // The stored time already equals the clock, so the next one is that value plus 1, and the two
    // renames can still be told apart by time.
    EXPECT_EQ(mutationReplyOf(second).receipt.node->modifiedMilliseconds, kAuthorityNow + 1);
}

}  // namespace native_authority_mutation_tests
}  // namespace orvel::trusted_core_service
