// Chunks, their acknowledgements and the final commit: each chunk
// acknowledged under its own replay key and answered again when resent, the
// assembly a first chunk stages, the modification time a write or truncate
// moves, writes past the end, truncation, and a mutation identifier shared by
// a truncate and a write.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedWriteAssemblyScopeBinding.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkAck.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityWrites/TrustedNativeUnifiedProtectedCoreAuthorityWritesTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_writes_tests {

// A write of two full chunks and a tail is sent in order. The first two requests get chunk
// acknowledgements, and only the third gets a write reply with a receipt and a new scope. One
// request of each kind is then resent, to show that the answer comes back with the same payload
// and the replayed flag set.
TEST(NativeAuthorityWrites, EachChunkIsAcknowledgedAndTheFinalOneCommitsTheWholeContent) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    // The extra 100 bytes make a short third chunk, so indexes 0 and 1 are not final and index 2
    // is.
    const std::string content = patterned(2 * kChunkBytes + 100);
    const auto requests = writeRequests(volume, session, kAlphaID, content, "write-1");
    ASSERT_EQ(requests.size(), 3u);

    for (std::int64_t index = 0; index < 2; ++index) {
        const Reply ack = volume.send(session, requests[static_cast<std::size_t>(index)]);
        EXPECT_TRUE(ack.ok());
        EXPECT_FALSE(ack.fields().replayed);
        EXPECT_EQ(ack.message(), "overlay.write");
        EXPECT_EQ(TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteChunkAck>(ack.payload()),
                  trusted_ipc::TrustedWriteChunkAck{index});
    }
    // A resent chunk is answered from its journalled acknowledgement.
    const Reply first = volume.send(session, requests[1]);
    // The loop already sent this chunk once, so both sends here are repeats, and equal payloads
    // show that the replayed answer is stable.
    const Reply again = volume.send(session, requests[1]);
    EXPECT_TRUE(again.fields().replayed);
    EXPECT_EQ(again.payload(), first.payload());
    EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents") << "nothing is written before the final chunk";

    const Reply final = volume.send(session, requests[2]);
    ASSERT_TRUE(final.ok());
    EXPECT_FALSE(final.fields().replayed);
    EXPECT_EQ(final.message(), "overlay.write");
    const auto written = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(final.payload());
    EXPECT_EQ(written.receipt.bytesWritten, static_cast<std::int64_t>(content.size()));
    // An assertion rather than an expectation, because the checks below dereference the optional
    // node.
    ASSERT_TRUE(written.receipt.mutation.node);
    EXPECT_EQ(written.receipt.mutation.node->handleID, kAlphaID);
    EXPECT_EQ(written.receipt.mutation.node->size, content.size());
    EXPECT_GT(written.receipt.mutation.node->modifiedMilliseconds, 0);
    EXPECT_EQ(written.receipt.mutation.directoryVerifiers.count(kDocsID), 1u) << "the file's directory";
    // The reply's scope names the view the commit published. A client has to carry that scope into
    // its next request, as the later tests do.
    EXPECT_EQ(written.scope.viewHash, volume.store().publishedView().viewHash);
    EXPECT_EQ(publishedContent(volume, kAlphaID), content);
    // The two chunk acknowledgements are journalled decisions too, but they are not counted here:
    // three requests leave one mutation.
    EXPECT_EQ(mutationDecisions(volume).size(), 1u);

    // The final chunk resent gets the committed reply, and writes nothing more.
    const Reply replayed = volume.send(session, requests[2]);
    EXPECT_TRUE(replayed.fields().replayed);
    EXPECT_EQ(replayed.payload(), final.payload());
    EXPECT_EQ(mutationDecisions(volume).size(), 1u);
}

// The journal's decision named `id`.
std::optional<TrustedUnifiedDecision> writesDecisionNamed(const NativeAuthorityVolume& volume, const std::string& id) {
    // Goes through the journal in the order its sequences are listed and returns a copy of the
    // first match. The record lives only for one pass of the loop, so a pointer into it could not
    // be handed out.
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
        // The payload is a variant. For an event of another kind get_if gives null, and the record
        // is skipped.
        if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
            if (decision->decisionID == id) return *decision;
        }
    }
    return std::nullopt;
}

// A chunk's acknowledgement is a control decision of its own: under the
// chunk's replay key, kept until acknowledged, changing no open pin (even
// through an open) and publishing nothing.
TEST(NativeAuthorityWrites, AChunkAcknowledgementIsRecordedUnderTheChunksOwnReplayKey) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    // The open comes before the view is captured, so the comparison at the end covers the chunks
    // alone.
    const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
    const auto before = volume.store().publishedView();
    // Exactly three chunks, of which only 0 and 1 are sent. The final one is held back, so the
    // write stays uncommitted throughout.
    const auto requests = writeRequests(volume, session, kAlphaID, patterned(3 * kChunkBytes), "acked", open);
    for (std::int64_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        const Request& request = requests[static_cast<std::size_t>(index)];
        const Reply ack = volume.send(session, request);
        // An acknowledgement's decision is named after the request identifier, while a mutation's
        // decision is named after the mutation identifier. Chunks of one mutation therefore get
        // separate names.
        const auto decision = writesDecisionNamed(volume, "xpc-overlay.write-" + request.requestID());
        ASSERT_TRUE(decision);
        ASSERT_TRUE(decision->replayKey);
        // The key joins the peer's recovery identity, the operation, the mutation identifier and
        // the chunk index. Both chunks share "acked", so only the index, 0 or 1, tells their keys
        // apart.
        EXPECT_EQ(*decision->replayKey, (TrustedUnifiedReplayKey{session.peer.recoveryIdentityHash, "overlay.write",
                                                                 "acked", index}));
        EXPECT_EQ(decision->replayRetention, TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
        ASSERT_TRUE(decision->replayResult);
        EXPECT_TRUE(decision->replayResult->ok);
        // The decision stores the very payload that was sent, which is what lets a resend be
        // answered with the same bytes.
        EXPECT_EQ(decision->replayResult->payload, ack.payload());
        EXPECT_TRUE(decision->openPinChanges.empty());
        EXPECT_FALSE(decision->projection);
    }
    EXPECT_EQ(volume.store().publishedView(), before);
}

// What the view store holds of a write after its first chunk: the
// assembly is bound to the request's scope and connection, its mount and
// lease, the base view, the file as read there and the open it came through,
// and lives five minutes from the operation time.
TEST(NativeAuthorityWrites, AStagedChunkBindsItsAssemblyToTheScopeTheFileAndTheOpen) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
    // The clock moves on after the mount and the open, so the creation time checked below can only
    // match if it was taken when the chunk was sent.
    volume.now += 1234;
    // Chunk 0 carries two bytes of a declared five and is not marked final, so the assembly stays
    // staged on disk where the test can read it.
    const Reply ack = volume.send(session, writeChunk(volume, session, kAlphaID, 0, "xy", 5, "bound", 0, false, open));
    ASSERT_TRUE(ack.ok());

    // The state is read straight from the view store's directory: each assembly has a directory of
    // its own under this one, with its state file inside.
    const fs::path area = volume.stores().viewRoot() / "write-assemblies";
    const auto names = test_support::namesIn(area);
    ASSERT_EQ(names.size(), 1u);
    const auto state = trusted_core::TrustedCanonical::decode<trusted_core::internal::TrustedWriteAssemblyState>(
        test_support::readFile(area / names.front() / trusted_core::internal::TrustedWriteAssemblyState::fileName));
    const auto& identity = state.identity;

    // The expected binding is rebuilt from the session's scope and connection hash. Comparing
    // digests then checks these nine fields at once against what the store recorded.
    TrustedUnifiedWriteAssemblyScopeBinding binding;
    binding.accountID = session.scope.accountID;
    binding.checkoutID = session.scope.checkoutID;
    binding.namespaceID = session.scope.namespaceID;
    binding.mountID = session.scope.mountID;
    binding.mountIncarnationID = session.scope.mountIncarnationID;
    binding.leaseID = session.scope.leaseID;
    binding.viewHash = session.scope.viewHash;
    binding.generationID = session.scope.generationID;
    binding.peerSessionBindingHash = session.peerSessionBindingHash;
    // A staged chunk publishes nothing, so the published view is still the base view the write
    // started from, and the file's attributes are read there.
    const Coordinate published = unified_projection_coordinator_test_support::coordinateOfPublished(
        volume.store().publishedView());
    const auto file = volume.view().projectionAttributes(published, kAlphaID);

    EXPECT_EQ(identity.recoveryIdentityHash, session.peer.recoveryIdentityHash);
    EXPECT_EQ(identity.scopeBindingHash, binding.digest());
    EXPECT_EQ(identity.ownerMountID, session.scope.mountID);
    EXPECT_EQ(identity.ownerLeaseID, session.scope.leaseID);
    EXPECT_EQ(identity.createdAtMilliseconds, volume.now.load());
    EXPECT_EQ(identity.expiresAtMilliseconds, volume.now.load() + 300000);
    EXPECT_EQ(identity.view, published);
    EXPECT_EQ(identity.mutationID, "bound");
    EXPECT_EQ(identity.logicalID, kAlphaID);
    EXPECT_EQ(identity.handleID, kAlphaID);
    EXPECT_EQ(identity.openID, open.openID);
    EXPECT_EQ(identity.inode, kAlphaInode);
    EXPECT_EQ(identity.baseItemVersion, file.itemVersion);
    // The total is the declared size of the whole write, not the two bytes staged so far.
    EXPECT_EQ(identity.totalBytes, 5);
    // Chunk 0 is in, so the assembly waits for chunk 1.
    EXPECT_EQ(identity.nextChunkIndex, 1);
}

// A write and a truncate keep the file's inode, mode and creation time; the
// modification time moves to the operation time, and past the previous one
// when the clock has not moved on.
TEST(NativeAuthorityWrites, AWriteOrTruncateMovesOnlyTheModificationTimeForward) {
    for (const bool truncate : {false, true}) {
        SCOPED_TRACE(truncate ? "truncate" : "write");
        NativeAuthorityVolume volume;
        NativeAuthoritySession session = volume.mountSession();
        std::vector<std::int64_t> modified;
        // The two mutations need different identifiers, since a repeated one would be answered as
        // a replay. The clock is not moved between them.
        for (const char* mutation : {"first", "second"}) {
            const Reply reply = truncate ? volume.send(session, truncateRequest(volume, session, kAlphaID, 3, mutation))
                                         : writeWhole(volume, session, kAlphaID, "abc", mutation);
            ASSERT_TRUE(reply.ok());
            trusted_ipc::TrustedDurableMutationReceipt receipt;
            if (truncate) {
                const auto answer = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(reply.payload());
                receipt = answer.receipt;
                // Each mutation publishes a new view, so the session takes the reply's scope
                // before the second request is built.
                session.scope = answer.scope;
            } else {
                const auto answer = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(reply.payload());
                receipt = answer.receipt.mutation;
                session.scope = answer.scope;
            }
            ASSERT_TRUE(receipt.node);
            // The file's record in the view it now has.
            const auto record = volume.view().projectionAttributes(
                unified_projection_coordinator_test_support::coordinateOfPublished(volume.store().publishedView()),
                kAlphaID);
            EXPECT_EQ(record.metadata.inode, kAlphaInode);
            EXPECT_EQ(record.metadata.mode, 0644u);
            EXPECT_EQ(record.metadata.createdMilliseconds, 1000);
            EXPECT_EQ(record.metadata.modifiedMilliseconds, receipt.node->modifiedMilliseconds);
            modified.push_back(receipt.node->modifiedMilliseconds);
        }
        // The first change takes the operation time. The second runs at the same clock value,
        // which would repeat that time, so it is recorded one millisecond later.
        EXPECT_EQ(modified, (std::vector<std::int64_t>{kAuthorityNow, kAuthorityNow + 1}));
    }
}

TEST(NativeAuthorityWrites, AWriteBeyondTheEndKeepsTheHeadAndAZeroByteWriteKeepsTheFile) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::string bytes;
        std::string expected;
    };
    // The file starts with the 14 bytes "alpha contents". Writing at offset 0 replaces the first
    // five and keeps the rest. Writing one byte at offset 16 leaves a gap at 14 and 15, filled
    // with zeros, for 17 bytes in all.
    const std::vector<Case> cases = {
        {"over the start", 0, "ALPHA", "ALPHA contents"},
        {"past the end", 16, "!", std::string("alpha contents") + std::string(2, '\0') + "!"},
        {"nothing", 0, "", "alpha contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        // A single chunk with index 0 that is also final, so it is staged and committed by one
        // request, even when it has no bytes.
        const Reply reply = volume.send(session, writeChunk(volume, session, kAlphaID, c.offset, c.bytes,
                                                            static_cast<std::int64_t>(c.bytes.size()), "w", 0, true));
        const auto written = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(reply.payload());
        // The count is of bytes sent, not of the resulting size: the write past the end reports 1
        // although the file grows from 14 bytes to 17.
        EXPECT_EQ(written.receipt.bytesWritten, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_EQ(publishedContent(volume, kAlphaID), c.expected);
    }
}

TEST(NativeAuthorityWrites, ATruncateAnswersAMutationReplyAndCutsOrExtendsTheFile) {
    // Against 14 bytes of content, 5 cuts the tail, 0 empties the file and 16 adds two zero bytes.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {5, "alpha"}, {0, ""}, {16, std::string("alpha contents") + std::string(2, '\0')}};
    for (const auto& [size, expected] : cases) {
        SCOPED_TRACE(size);
        // A fresh volume for each size, so every truncate starts from the original content and may
        // reuse the identifier "t".
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const Reply reply = volume.send(session, truncateRequest(volume, session, kAlphaID, size, "t"));
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.message(), "overlay.truncate");
        const auto mutation = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(reply.payload());
        ASSERT_TRUE(mutation.receipt.node);
        EXPECT_EQ(mutation.receipt.node->size, size);
        EXPECT_EQ(mutation.receipt.node->inode, kAlphaInode);
        EXPECT_EQ(publishedContent(volume, kAlphaID), expected);
    }
}

// One mutation identifier under both operations: two mutations, each with
// its own projection transaction, and a restart still composes.
TEST(NativeAuthorityWrites, ATruncateAndAWriteMayShareAMutationIdentifier) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const Reply truncated = volume.send(session, truncateRequest(volume, session, kAlphaID, 5, "shared"));
    // The truncate published a new view, so the write goes out under the scope from its reply. The
    // original session is left as it was.
    NativeAuthoritySession next = session;
    next.scope = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(truncated.payload()).scope;
    const Reply written = writeWhole(volume, next, kAlphaID, "ALPHA!", "shared");
    // The operation is part of the replay key, so the truncate's stored reply does not answer the
    // write that shares its identifier.
    EXPECT_FALSE(written.fields().replayed);
    EXPECT_EQ(publishedContent(volume, kAlphaID), "ALPHA!");
    EXPECT_EQ(mutationDecisions(volume),
              (std::vector<std::string>{"xpc-overlay.truncate-shared", "xpc-overlay.write-shared"}));

    // Both decisions are now read back from disk, where a clash between their projection
    // transactions would show in the restart or the preflight.
    volume.reopen();
    EXPECT_EQ(publishedContent(volume, kAlphaID), "ALPHA!");
    EXPECT_NO_THROW(volume.store().preflight());
}

}  // namespace native_authority_writes_tests
}  // namespace orvel::trusted_core_service
