// Writes through a write open: a final chunk past its lease goes on through
// its open and rebinds it, an open of a session survives a restart after the
// session commits a mutation, and a retried final chunk retires its write
// assembly again before it answers the stored reply.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestAccess.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityMutation/TrustedNativeUnifiedProtectedCoreAuthorityMutationTesting.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_mutation_tests {

// Opens `handleID` for writing on the session's lease.
TrustedVolumeOpenHandle openForWriting(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                                       const std::string& handleID, std::uint64_t inode) {
    trusted_ipc::TrustedOpenPayload payload;
    payload.inode = inode;
    payload.handleID = handleID;
    payload.mode = TrustedVolumeOpenMode::write;
    const Reply reply = volume.send(session, volume.request(session, Operation::openFile, payload, "open-" + handleID));
    return TrustedXPCVolumeWireCodec::decode<TrustedVolumeOpenHandle>(reply.payload());
}

// A final chunk sent after its lease expired goes on through the write open
// it names, although the published view moved on since the open: the open
// follows its file onto the next view and the successor lease, and the
// lease's move starts from the pin's view. Without the open the same write
// is stale.
TEST(NativeAuthorityMutationPinned, AFinalChunkPastItsLeaseGoesOnThroughItsOpenAndRebindsIt) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto open = openForWriting(volume, session, kAlphaID, kAlphaInode);
    const auto pinView = volume.store().publishedView();
    const auto other = volume.mountSession('c', mountAdapterPeer('8'), "instance-2");
    ASSERT_TRUE(volume.send(other, mutationOf(volume, other, createIn(kRootID, "other"), "o-1")).ok());
    const auto before = volume.store().publishedView();
    ASSERT_NE(before.viewHash, pinView.viewHash);
    volume.now += 60001;  // the session's lease has expired

    const auto stale = dataPlaneFailure(
        [&] { volume.send(session, writeChunkOf(volume, session, kAlphaID, 0, "ALPHA", 5, "w-1", 0, true)); });
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->code(), ErrorCode::staleLease);
    EXPECT_EQ(stale->message(), "");
    EXPECT_EQ(volume.store().publishedView(), before);
    EXPECT_FALSE(decisionNamed(volume, "xpc-overlay.write-w-1").has_value());

    const auto reply =
        volume.send(session, writeChunkOf(volume, session, kAlphaID, 0, "ALPHA", 5, "w-1", 0, true, open));
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply.error().has_value());
    EXPECT_EQ(reply.message(), "overlay.write");
    EXPECT_FALSE(reply.fields().replayed);
    const auto written = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(reply.payload());
    EXPECT_EQ(written.receipt.bytesWritten, 5);
    const auto published = volume.store().publishedView();
    const auto& receipt = written.receipt.mutation;
    ASSERT_TRUE(receipt.node.has_value());
    ASSERT_TRUE(receipt.reboundOpen.has_value());
    const auto& node = *receipt.node;
    const auto& rebound = *receipt.reboundOpen;
    EXPECT_EQ(rebound.openID, open.openID);
    EXPECT_EQ(rebound.handleID, kAlphaID);
    EXPECT_EQ(rebound.inode, kAlphaInode);
    EXPECT_EQ(rebound.mode, TrustedVolumeOpenMode::write);
    const trusted_ipc::TrustedVolumeAccess nextAccess{"session-1", session.scope.mountID, written.scope.leaseID,
                                                      published.viewHash, published.generationID};
    EXPECT_EQ(rebound.access, nextAccess);
    EXPECT_EQ(receipt.nextSession.access, nextAccess);
    EXPECT_NE(written.scope.leaseID, session.leaseID);

    const auto decision = decisionNamed(volume, "xpc-overlay.write-w-1");
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(decision->expectedViewHash, before.viewHash);
    ASSERT_EQ(decision->leaseViewAdvances.size(), 1u);
    const auto& advance = decision->leaseViewAdvances.front();
    EXPECT_EQ(advance.mountID, session.scope.mountID);
    EXPECT_EQ(advance.leaseID, session.leaseID);
    EXPECT_EQ(advance.successorLeaseID, written.scope.leaseID);
    EXPECT_EQ(advance.successorExpiresAtMilliseconds, volume.now.load() + 300000);
    EXPECT_EQ(advance.oldViewHash, pinView.viewHash);
    EXPECT_EQ(advance.newViewHash, published.viewHash);
    ASSERT_EQ(decision->openPinChanges.size(), 2u);
    EXPECT_EQ(decision->openPinChanges[0].kind, TrustedUnifiedOpenPinChange::Kind::unpin);
    EXPECT_EQ(decision->openPinChanges[0].openID, open.openID);
    EXPECT_EQ(decision->openPinChanges[0].leaseID, session.leaseID);
    TrustedUnifiedOpenPinChange moved;
    moved.kind = TrustedUnifiedOpenPinChange::Kind::pin;
    moved.openID = open.openID;
    moved.mountID = session.scope.mountID;
    moved.leaseID = written.scope.leaseID;
    moved.viewHash = published.viewHash;
    moved.logicalID = kAlphaID;
    moved.inode = kAlphaInode;
    moved.handleID = kAlphaID;
    moved.mode = TrustedVolumeOpenMode::write;
    moved.nodeMode = node.mode;
    moved.itemVersion = node.itemVersion;
    moved.contentDigest = node.contentDigest;
    moved.createdMilliseconds = node.createdMilliseconds;
    moved.modifiedMilliseconds = node.modifiedMilliseconds;
    EXPECT_EQ(decision->openPinChanges[1], moved);

    // The journal holds the open on the successor lease: a restart composes,
    // and the rebound open serves the next scope.
    expectComposesAfterRestart(volume);
    NativeAuthoritySession next = session;
    next.scope = written.scope;
    next.leaseID = written.scope.leaseID;
    EXPECT_TRUE(volume.send(next, truncateOf(volume, next, kAlphaID, 3, "t-1", rebound)).ok());
}

// A mutation on a live lease hands the lease on to its successor and marks
// it released, while the session's other opens stay pinned to it (they are
// carried on later by a write through the open, or by re-opening with
// `previous`). A restart recovers that state, and the open still serves.
TEST(NativeAuthorityMutationPinned, AnOpenOfASessionSurvivesARestartAfterTheSessionCommitsAMutation) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto open = openForWriting(volume, session, kAlphaID, kAlphaInode);
    const Reply created = volume.send(session, mutationOf(volume, session, createIn(kDocsID, "x"), "c-1"));
    ASSERT_TRUE(created.ok());
    EXPECT_NE(mutationReplyOf(created).scope.leaseID, session.leaseID);
    expectComposesAfterRestart(volume);

    // A write through the open, still on the released lease, carries it on.
    EXPECT_TRUE(volume.send(session, truncateOf(volume, session, kAlphaID, 3, "t-1", open)).ok());
    expectComposesAfterRestart(volume);
}

// A final chunk whose decision was journaled but whose write assembly was
// not retired: its retry retires the assembly and then answers the stored
// reply.
TEST(NativeAuthorityMutationFrame, ARetriedFinalChunkRetiresItsWriteAssemblyAgainAndAnswersTheStoredReply) {
    auto failRetirement = std::make_shared<std::atomic<bool>>(false);
    NativeAuthorityOptions options;
    options.viewFaults = [failRetirement](trusted_core::TrustedViewStoreFailpoint point) {
        if (point == trusted_core::TrustedViewStoreFailpoint::afterWriteAssemblyReclaimingMarkerDurable &&
            failRetirement->exchange(false)) {
            throw trusted_core::TrustedViewStoreError::injectedFault(point);
        }
    };
    NativeAuthorityVolume volume(options);
    const auto session = volume.mountSession();
    ASSERT_TRUE(volume.send(session, writeChunkOf(volume, session, kAlphaID, 0, "xy", 4, "w-1", 0, false)).ok());
    const auto final = writeChunkOf(volume, session, kAlphaID, 2, "zw", 4, "w-1", 1, true);

    *failRetirement = true;
    const auto failure = dataPlaneFailure([&] { volume.send(session, final); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::ioFailure);
    const auto decision = decisionNamed(volume, "xpc-overlay.write-w-1");
    ASSERT_TRUE(decision.has_value()) << "the write is committed before its assembly is retired";
    EXPECT_FALSE(noWriteAssemblies(volume));

    const auto retried = volume.send(session, final);
    EXPECT_TRUE(retried.ok());
    EXPECT_TRUE(retried.fields().replayed);
    EXPECT_EQ(retried.message(), "overlay.write");
    ASSERT_TRUE(decision->replayResult.has_value());
    EXPECT_EQ(retried.payload(), decision->replayResult->payload);
    EXPECT_TRUE(noWriteAssemblies(volume));
    expectComposesAfterRestart(volume);
}

}  // namespace native_authority_mutation_tests
}  // namespace orvel::trusted_core_service
