#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "NativeAuthorityTestSupport.hpp"
#include "TestSupport/TableSample.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedWriteAssemblyScopeBinding.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkAck.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"

// Chunked writes and truncation through the composed mutation frame: chunk
// acknowledgements and their replay, the final chunk's commit, the refusals
// of both builders, writes through an open that is tied to its file, a full
// 1 MiB write without acknowledgements, and crashes of a final chunk and of
// a truncate at every fault point of both stores.
namespace orvel::trusted_core_service {
namespace native_authority_writes_tests {

using namespace native_authority_test_support;
using trusted_ipc::TrustedVolumeOpenHandle;
using trusted_ipc::TrustedVolumeOpenMode;
using trusted_ipc::TrustedXPCVolumeWireCodec;
using ChunkPayload = trusted_ipc::TrustedWriteChunkPayload;
using TruncatePayload = trusted_ipc::TrustedTruncatePayload;

constexpr std::size_t kChunkBytes = 2048;

// A chunk of a write of `total` bytes to `handleID`, through `open` when given.
Request writeChunk(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                   const std::string& handleID, std::uint64_t offset, const std::string& bytes, std::int64_t total,
                   const std::string& mutationID, std::int64_t chunkIndex, bool finalChunk,
                   const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    ChunkPayload payload;
    payload.handleID = handleID;
    payload.open = open;
    payload.offset = offset;
    payload.bytes = bytesOf(bytes);
    payload.totalBytes = total;
    std::optional<std::string> openID;
    if (open) openID = open->openID;
    return volume.request(session, Operation::write, TrustedXPCVolumeWireCodec::encode(payload),
                          mutationID + "-chunk-" + std::to_string(chunkIndex), openID, mutationID, chunkIndex,
                          finalChunk);
}

Request truncateRequest(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                        const std::string& handleID, std::uint64_t size, const std::string& mutationID,
                        const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    TruncatePayload payload;
    payload.handleID = handleID;
    payload.open = open;
    payload.size = size;
    std::optional<std::string> openID;
    if (open) openID = open->openID;
    return volume.request(session, Operation::truncate, TrustedXPCVolumeWireCodec::encode(payload),
                          mutationID + "-truncate", openID, mutationID);
}

// The requests of a whole write of `content` at offset 0, in chunks of `chunkBytes`.
std::vector<Request> writeRequests(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                                   const std::string& handleID, const std::string& content,
                                   const std::string& mutationID,
                                   const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt,
                                   std::size_t chunkBytes = kChunkBytes) {
    std::vector<Request> requests;
    const auto total = static_cast<std::int64_t>(content.size());
    std::size_t offset = 0;
    std::int64_t index = 0;
    do {
        const std::size_t count = std::min(chunkBytes, content.size() - offset);
        const bool last = offset + count == content.size();
        requests.push_back(writeChunk(volume, session, handleID, offset, content.substr(offset, count), total,
                                      mutationID, index++, last, open));
        offset += count;
    } while (offset < content.size());
    return requests;
}

// Sends every chunk of the write and answers the final chunk's reply.
Reply writeWhole(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                 const std::string& handleID, const std::string& content, const std::string& mutationID,
                 const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    const auto requests = writeRequests(volume, session, handleID, content, mutationID, open);
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) volume.send(session, requests[i]);
    return volume.send(session, requests.back());
}

// Opens `handleID` in `mode` on the session's lease.
TrustedVolumeOpenHandle openFile(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                                 const std::string& handleID, std::uint64_t inode, TrustedVolumeOpenMode mode,
                                 const std::string& seed) {
    trusted_ipc::TrustedOpenPayload payload;
    payload.inode = inode;
    payload.handleID = handleID;
    payload.mode = mode;
    const Reply reply = volume.send(session, volume.request(session, Operation::openFile, payload, seed));
    return TrustedXPCVolumeWireCodec::decode<TrustedVolumeOpenHandle>(reply.payload());
}

// The content of `logicalID` in the published view, read from the view store.
std::string publishedContent(const NativeAuthorityVolume& volume, const std::string& logicalID) {
    const Coordinate published = unified_projection_coordinator_test_support::coordinateOfPublished(
        volume.store().publishedView());
    const auto record = volume.view().projectionAttributes(published, logicalID);
    if (record.size == 0) return {};
    return textOf(volume.view().projectionRead(published, logicalID, 0, record.size));
}

// The decisions of committed mutations ("xpc-overlay.<operation>-<mutation>");
// the acknowledgements of write chunks are named after their requests instead.
std::vector<std::string> mutationDecisions(const NativeAuthorityVolume& volume) {
    std::vector<std::string> found;
    for (const auto& id : volume.decisionIDs()) {
        if (id.starts_with("xpc-overlay.") && !id.starts_with("xpc-overlay.write-request-")) found.push_back(id);
    }
    return found;
}

// What the view store holds of unfinished work: staged write assemblies and
// prepared transactions, by name.
std::vector<std::vector<std::string>> viewStoreWork(const NativeAuthorityVolume& volume) {
    std::vector<std::vector<std::string>> work;
    for (const char* area : {"write-assemblies", "transactions", "transactions/pending"}) {
        const fs::path directory = volume.stores().viewRoot() / area;
        work.push_back(fs::exists(directory) ? test_support::namesIn(directory) : std::vector<std::string>{});
    }
    return work;
}

std::string patterned(std::size_t size, char seed = 'a') {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return text;
}

// --- Chunks, their acknowledgements and the final commit

TEST(NativeAuthorityWrites, EachChunkIsAcknowledgedAndTheFinalOneCommitsTheWholeContent) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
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
    ASSERT_TRUE(written.receipt.mutation.node);
    EXPECT_EQ(written.receipt.mutation.node->handleID, kAlphaID);
    EXPECT_EQ(written.receipt.mutation.node->size, content.size());
    EXPECT_GT(written.receipt.mutation.node->modifiedMilliseconds, 0);
    EXPECT_EQ(written.receipt.mutation.directoryVerifiers.count(kDocsID), 1u) << "the file's directory";
    EXPECT_EQ(written.scope.viewHash, volume.store().publishedView().viewHash);
    EXPECT_EQ(publishedContent(volume, kAlphaID), content);
    EXPECT_EQ(mutationDecisions(volume).size(), 1u);

    // The final chunk resent gets the committed reply, and writes nothing more.
    const Reply replayed = volume.send(session, requests[2]);
    EXPECT_TRUE(replayed.fields().replayed);
    EXPECT_EQ(replayed.payload(), final.payload());
    EXPECT_EQ(mutationDecisions(volume).size(), 1u);
}

// The journal's decision named `id`.
std::optional<TrustedUnifiedDecision> writesDecisionNamed(const NativeAuthorityVolume& volume, const std::string& id) {
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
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
    const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
    const auto before = volume.store().publishedView();
    const auto requests = writeRequests(volume, session, kAlphaID, patterned(3 * kChunkBytes), "acked", open);
    for (std::int64_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        const Request& request = requests[static_cast<std::size_t>(index)];
        const Reply ack = volume.send(session, request);
        const auto decision = writesDecisionNamed(volume, "xpc-overlay.write-" + request.requestID());
        ASSERT_TRUE(decision);
        ASSERT_TRUE(decision->replayKey);
        EXPECT_EQ(*decision->replayKey, (TrustedUnifiedReplayKey{session.peer.recoveryIdentityHash, "overlay.write",
                                                                 "acked", index}));
        EXPECT_EQ(decision->replayRetention, TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
        ASSERT_TRUE(decision->replayResult);
        EXPECT_TRUE(decision->replayResult->ok);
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
    volume.now += 1234;
    const Reply ack = volume.send(session, writeChunk(volume, session, kAlphaID, 0, "xy", 5, "bound", 0, false, open));
    ASSERT_TRUE(ack.ok());

    const fs::path area = volume.stores().viewRoot() / "write-assemblies";
    const auto names = test_support::namesIn(area);
    ASSERT_EQ(names.size(), 1u);
    const auto state = trusted_core::TrustedCanonical::decode<trusted_core::internal::TrustedWriteAssemblyState>(
        test_support::readFile(area / names.front() / trusted_core::internal::TrustedWriteAssemblyState::fileName));
    const auto& identity = state.identity;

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
    EXPECT_EQ(identity.totalBytes, 5);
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
        for (const char* mutation : {"first", "second"}) {
            const Reply reply = truncate ? volume.send(session, truncateRequest(volume, session, kAlphaID, 3, mutation))
                                         : writeWhole(volume, session, kAlphaID, "abc", mutation);
            ASSERT_TRUE(reply.ok());
            trusted_ipc::TrustedDurableMutationReceipt receipt;
            if (truncate) {
                const auto answer = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(reply.payload());
                receipt = answer.receipt;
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
    const std::vector<Case> cases = {
        {"over the start", 0, "ALPHA", "ALPHA contents"},
        {"past the end", 16, "!", std::string("alpha contents") + std::string(2, '\0') + "!"},
        {"nothing", 0, "", "alpha contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const Reply reply = volume.send(session, writeChunk(volume, session, kAlphaID, c.offset, c.bytes,
                                                            static_cast<std::int64_t>(c.bytes.size()), "w", 0, true));
        const auto written = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(reply.payload());
        EXPECT_EQ(written.receipt.bytesWritten, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_EQ(publishedContent(volume, kAlphaID), c.expected);
    }
}

TEST(NativeAuthorityWrites, ATruncateAnswersAMutationReplyAndCutsOrExtendsTheFile) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {5, "alpha"}, {0, ""}, {16, std::string("alpha contents") + std::string(2, '\0')}};
    for (const auto& [size, expected] : cases) {
        SCOPED_TRACE(size);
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
    NativeAuthoritySession next = session;
    next.scope = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(truncated.payload()).scope;
    const Reply written = writeWhole(volume, next, kAlphaID, "ALPHA!", "shared");
    EXPECT_FALSE(written.fields().replayed);
    EXPECT_EQ(publishedContent(volume, kAlphaID), "ALPHA!");
    EXPECT_EQ(mutationDecisions(volume),
              (std::vector<std::string>{"xpc-overlay.truncate-shared", "xpc-overlay.write-shared"}));

    volume.reopen();
    EXPECT_EQ(publishedContent(volume, kAlphaID), "ALPHA!");
    EXPECT_NO_THROW(volume.store().preflight());
}

// --- Refusals

TEST(NativeAuthorityWritesRefusals, EachRefusalLeavesTheVolumeAsItWas) {
    using Build = std::function<Request(const NativeAuthorityVolume&, const NativeAuthoritySession&,
                                        const TrustedVolumeOpenHandle& alphaOpen)>;
    struct Case {
        const char* name;
        Build build;
        ErrorCode code;
    };
    const auto maximum = static_cast<std::uint64_t>(trusted_core::TrustedViewStoreLimits::fixedD3MaximumObjectBytes);
    // The open of /docs/alpha.txt presented for another file.
    const auto forBeta = [](TrustedVolumeOpenHandle open, std::uint64_t inode) {
        open.handleID = kBetaID;
        open.inode = inode;
        return open;
    };
    const std::vector<Case> cases = {
        {"a write to a directory",
         [](const auto& v, const auto& s, const auto&) { return writeChunk(v, s, kDocsID, 0, "x", 1, "m", 0, true); },
         ErrorCode::isDirectory},
        {"a truncate of a directory",
         [](const auto& v, const auto& s, const auto&) { return truncateRequest(v, s, kDocsID, 0, "m"); },
         ErrorCode::isDirectory},
        // The directory is refused before the open is looked at.
        {"a write to a directory through an open",
         [](const auto& v, const auto& s, auto open) {
             open.handleID = kDocsID;
             open.inode = kDocsInode;
             return writeChunk(v, s, kDocsID, 0, "x", 1, "m", 0, true, open);
         },
         ErrorCode::isDirectory},
        {"a truncate of a directory through an open",
         [](const auto& v, const auto& s, auto open) {
             open.handleID = kDocsID;
             open.inode = kDocsInode;
             return truncateRequest(v, s, kDocsID, 0, "m", open);
         },
         ErrorCode::isDirectory},
        {"a truncate one byte over the object limit",
         [=](const auto& v, const auto& s, const auto& open) {
             return truncateRequest(v, s, kBetaID, maximum + 1, "m", forBeta(open, kBetaInode));
         },
         ErrorCode::noSpace},
        {"a truncate at the object limit passes that check",
         [=](const auto& v, const auto& s, const auto& open) {
             return truncateRequest(v, s, kBetaID, maximum, "m", forBeta(open, kBetaInode));
         },
         ErrorCode::badFileDescriptor},
        {"a write through the open of another file",
         [=](const auto& v, const auto& s, const auto& open) {
             return writeChunk(v, s, kBetaID, 0, "x", 1, "m", 0, true, forBeta(open, kBetaInode));
         },
         ErrorCode::badFileDescriptor},
        {"a write through an open naming another file's inode",
         [=](const auto& v, const auto& s, const auto& open) {
             return writeChunk(v, s, kBetaID, 0, "x", 1, "m", 0, true, forBeta(open, kAlphaInode));
         },
         ErrorCode::badFileDescriptor},
        {"a truncate through the open of another file",
         [=](const auto& v, const auto& s, const auto& open) {
             return truncateRequest(v, s, kBetaID, 1, "m", forBeta(open, kBetaInode));
         },
         ErrorCode::badFileDescriptor},
        {"a write through the open with another inode",
         [](const auto& v, const auto& s, auto open) {
             open.inode = kBetaInode;
             return writeChunk(v, s, kAlphaID, 0, "x", 1, "m", 0, true, open);
         },
         ErrorCode::badFileDescriptor},
        // The view store itself refuses a final flag that disagrees with
        // what the chunk completes.
        {"a chunk that completes the write but is not final",
         [](const auto& v, const auto& s, const auto&) { return writeChunk(v, s, kAlphaID, 0, "xy", 2, "m", 0, false); },
         ErrorCode::replayConflict},
        {"a final chunk that leaves the write incomplete",
         [](const auto& v, const auto& s, const auto&) { return writeChunk(v, s, kAlphaID, 0, "x", 2, "m", 0, true); },
         ErrorCode::replayConflict},
        {"a first chunk that is not chunk 0",
         [](const auto& v, const auto& s, const auto&) { return writeChunk(v, s, kAlphaID, 0, "x", 2, "m", 1, false); },
         ErrorCode::replayConflict},
        {"a write of a file that is not there",
         [](const auto& v, const auto& s, const auto&) {
             return writeChunk(v, s, trusted_core::protected_view_store_test_support::idOf("missing"), 0, "x", 1, "m",
                               0, true);
         },
         ErrorCode::noEntry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const auto alphaOpen = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
        const auto before = volume.store().publishedView();
        const auto failure = dataPlaneFailure([&] { volume.send(session, c.build(volume, session, alphaOpen)); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), c.code);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(volume.store().publishedView(), before);
        EXPECT_TRUE(mutationDecisions(volume).empty());
        EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents");
        EXPECT_EQ(publishedContent(volume, kBetaID), "beta");
    }
}

TEST(NativeAuthorityWritesRefusals, AWriteThroughAReadOpenIsRefusedAsStale) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::read, "open");
    const auto failure =
        dataPlaneFailure([&] { volume.send(session, writeChunk(volume, session, kAlphaID, 0, "x", 1, "m", 0, true, open)); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::staleLease);
    EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents");
}

// --- Writes through an open after the lease expired

TEST(NativeAuthorityWritesPinned, AnOpenCarriesItsOwnFilePastAnExpiredLease) {
    for (const bool truncate : {false, true}) {
        SCOPED_TRACE(truncate ? "truncate" : "write");
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
        volume.now += 60001;  // the session's lease has expired
        const Reply reply = truncate ? volume.send(session, truncateRequest(volume, session, kAlphaID, 5, "m", open))
                                     : writeWhole(volume, session, kAlphaID, "ALPHA", "m", open);
        ASSERT_TRUE(reply.ok());
        const auto receipt =
            truncate ? TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(reply.payload()).receipt
                     : TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(reply.payload())
                           .receipt.mutation;
        ASSERT_TRUE(receipt.reboundOpen);
        EXPECT_EQ(receipt.reboundOpen->openID, open.openID);
        EXPECT_EQ(receipt.reboundOpen->handleID, kAlphaID);
        EXPECT_EQ(receipt.reboundOpen->inode, kAlphaInode);
        EXPECT_EQ(publishedContent(volume, kAlphaID), truncate ? "alpha" : "ALPHA contents");
    }
}

TEST(NativeAuthorityWritesPinned, AnOpenOfOneFileNeverWritesOrTruncatesAnother) {
    struct Case {
        const char* name;
        bool truncate;
        std::uint64_t inode;  // the inode the payload's open names
    };
    const std::vector<Case> cases = {
        {"write, the other file's inode", false, kBetaInode},
        {"write, the pinned file's inode", false, kAlphaInode},
        {"truncate, the other file's inode", true, kBetaInode},
        {"truncate, the pinned file's inode", true, kAlphaInode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
        volume.now += 60001;
        const auto before = volume.store().publishedView();
        open.handleID = kBetaID;  // the open of /docs/alpha.txt, presented for /docs/beta.txt
        open.inode = c.inode;
        const Request request = c.truncate ? truncateRequest(volume, session, kBetaID, 1, "m", open)
                                           : writeChunk(volume, session, kBetaID, 0, "B", 1, "m", 0, true, open);
        const auto work = viewStoreWork(volume);
        const auto failure = dataPlaneFailure([&] { volume.send(session, request); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::badFileDescriptor);
        EXPECT_EQ(viewStoreWork(volume), work) << "refused before anything is staged or prepared";
        EXPECT_EQ(volume.store().publishedView(), before);
        EXPECT_TRUE(mutationDecisions(volume).empty());
        EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents");
        EXPECT_EQ(publishedContent(volume, kBetaID), "beta");
    }
}

TEST(NativeAuthorityWritesPinned, AClockWithoutFiveMinutesLeftStagesNothing) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto open = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open");
    volume.now = std::numeric_limits<std::int64_t>::max() - 1000;  // no assembly expiry fits
    const auto failure = dataPlaneFailure(
        [&] { volume.send(session, writeChunk(volume, session, kAlphaID, 0, "xy", 4, "m", 0, false, open)); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::noSpace);
    const fs::path area = volume.stores().viewRoot() / "write-assemblies";
    EXPECT_TRUE(!fs::exists(area) || fs::is_empty(area)) << "no assembly was staged";
}

TEST(NativeAuthorityWritesPinned, APayloadOpenOtherThanTheRequestsOpenIsAnInvalidArgument) {
    // The pinned path follows the request's open, and the payload's open
    // must be that one: the payload check refuses the pair ("openID-payload")
    // before a builder reads or stages anything.
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto alpha = openFile(volume, session, kAlphaID, kAlphaInode, TrustedVolumeOpenMode::write, "open-a");
    const auto beta = openFile(volume, session, kBetaID, kBetaInode, TrustedVolumeOpenMode::write, "open-b");
    volume.now += 60001;
    ChunkPayload payload;
    payload.handleID = kBetaID;
    payload.open = beta;
    payload.bytes = bytesOf("B");
    payload.totalBytes = 1;
    const Request request = volume.request(session, Operation::write, TrustedXPCVolumeWireCodec::encode(payload),
                                           "w", alpha.openID, std::string("m"));
    const auto failure = dataPlaneFailure([&] { volume.send(session, request); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
    EXPECT_EQ(failure->message(), "openID-payload");
    EXPECT_EQ(publishedContent(volume, kBetaID), "beta");
}

// --- A full-size write

TEST(NativeAuthorityWritesFullSize, A1MiBWriteWithoutAcknowledgementsCompletesAndTheVolumeStaysReadable) {
    NativeAuthorityOptions options;
    options.viewLimits = trusted_core::TrustedViewStoreLimits::canonicalVector();
    options.viewLimits->maximumOverlayOperations = 1024;  // room for 512 chunks
    NativeAuthorityVolume volume(options);
    const auto session = volume.mountSession();
    const std::string content = patterned(1048576, 'A');
    const auto requests = writeRequests(volume, session, kAlphaID, content, "big-write");
    ASSERT_EQ(requests.size(), 512u);
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        try {
            const Reply ack = volume.send(session, requests[i]);
            ASSERT_TRUE(ack.ok()) << i;
        } catch (const Failure& failure) {
            FAIL() << "chunk " << i << ": " << failure.what() << " " << failure.message();
        }
    }
    const Reply final = volume.send(session, requests.back());
    ASSERT_TRUE(final.ok());
    const auto written = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteReply>(final.payload());
    EXPECT_EQ(written.receipt.bytesWritten, 1048576);
    EXPECT_EQ(publishedContent(volume, kAlphaID), content);

    // The next scope serves reads: the replay table still has room.
    NativeAuthoritySession next = session;
    next.scope = written.scope;
    trusted_ipc::TrustedLookupPayload lookup{kDocsID, "alpha.txt"};
    const Reply found = volume.send(next, volume.request(next, Operation::lookup, lookup, "lookup"));
    const auto node = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedVolumeNode>(found.payload());
    EXPECT_EQ(node.size, 1048576u);
    EXPECT_EQ(node.inode, kAlphaInode);
}

// --- Crashes

// Where a child stops: at the `occurrence`-th pass of a fault point of either store.
struct WritesCrashPlan {
    bool armed = false;
    bool counting = false;
    bool journalOnly = false;  // the view store's points pass uncounted
    int stopAt = 0;
    int passes = 0;
    std::vector<std::string> trace;

    void pass(const std::string& name) {
        if (!armed || (journalOnly && !name.starts_with("journal "))) return;
        ++passes;
        if (counting) trace.push_back(name);
        if (!counting && passes == stopAt) ::_exit(test_support::kCrashedStatus);
    }
};

// The journal's fault points and every point of the view store. The
// authority lock's acquire and release and the descriptor closes write
// nothing and are left out.
bool writesCrashCounts(TrustedUnifiedAuthorityFailpoint point) {
    using P = TrustedUnifiedAuthorityFailpoint;
    switch (point) {
        case P::beforeAuthorityLockAcquire:
        case P::beforeScopedUnlock:
        case P::beforeRootDescriptorClose:
        case P::beforeJournalDescriptorClose:
        case P::beforeLockDescriptorClose:
            return false;
        default:
            return true;
    }
}

NativeAuthorityOptions crashOptions(const std::shared_ptr<WritesCrashPlan>& plan) {
    NativeAuthorityOptions options;
    options.authorityFaults = [plan](TrustedUnifiedAuthorityFailpoint point) {
        if (writesCrashCounts(point)) plan->pass("journal " + std::to_string(static_cast<int>(point)));
    };
    options.viewFaults = [plan](trusted_core::TrustedViewStoreFailpoint point) {
        plan->pass("view " + std::string(trusted_core::rawValue(point)));
    };
    return options;
}

// The request a crash interrupts, and what the file holds once the write is done.
struct CrashedMutation {
    const char* name;
    // Sends what comes before the interrupted request and answers that request.
    std::function<Request(const NativeAuthorityVolume&, const NativeAuthoritySession&)> prepare;
    std::string expected;
    // Sends what comes after it; nothing when the interrupted request ends the write.
    std::function<void(const NativeAuthorityVolume&, const NativeAuthoritySession&)> finish;
};

// Whether the journal holds the decision that answers `request`: the
// mutation's own, or a chunk's acknowledgement.
bool writesRequestDecided(const NativeAuthorityVolume& volume, const Request& request) {
    const std::string prefix = "xpc-" + request.operation() + "-";
    const auto ids = volume.decisionIDs();
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return id == prefix + *request.fields().mutationID || id == prefix + request.requestID();
    });
}

void runCrashes(const CrashedMutation& mutation) {
    // Which fault points the request passes, in order.
    std::vector<std::string> trace;
    {
        const auto plan = std::make_shared<WritesCrashPlan>();
        NativeAuthorityVolume volume(crashOptions(plan));
        const auto session = volume.mountSession();
        const Request request = mutation.prepare(volume, session);
        plan->armed = plan->counting = true;
        volume.send(session, request);
        trace = plan->trace;
    }
    ASSERT_FALSE(trace.empty());

    std::vector<int> stops;
    for (int stopAt = 1; stopAt <= static_cast<int>(trace.size()); ++stopAt) stops.push_back(stopAt);
    for (const int stopAt : test_support::sampledRows(stops)) {
        SCOPED_TRACE(std::string(mutation.name) + ", stop " + std::to_string(stopAt) + " at " +
                     trace[static_cast<std::size_t>(stopAt - 1)]);
        const auto plan = std::make_shared<WritesCrashPlan>();
        NativeAuthorityVolume volume(crashOptions(plan));
        const auto session = volume.mountSession();
        const Request request = mutation.prepare(volume, session);
        const int status = test_support::runInCrashingChild([&] {
            plan->armed = true;
            plan->stopAt = stopAt;
            volume.send(session, request);
        });
        ASSERT_EQ(status, test_support::kCrashedStatus);

        // A restarted daemon: both stores reopened, the coordinator recovered.
        try {
            volume.reopen();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the restart failed: " << error.what();
            continue;
        }
        const bool decided = writesRequestDecided(volume, request);
        std::optional<Reply> answered;
        try {
            answered = volume.send(session, request);
            if (mutation.finish) mutation.finish(volume, session);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the retry failed: " << error.what();
            continue;
        }
        const Reply& retried = *answered;
        EXPECT_TRUE(retried.ok());
        EXPECT_EQ(retried.fields().replayed, decided);
        EXPECT_EQ(publishedContent(volume, kAlphaID), mutation.expected);
        EXPECT_EQ(mutationDecisions(volume).size(), 1u) << "performed once";
        EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
        EXPECT_NO_THROW(volume.store().preflight());

        // And once more: the committed reply.
        const Reply again = volume.send(session, request);
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(again.payload(), retried.payload());
    }
}

TEST(NativeAuthorityWritesCrash, AFinalChunkInterruptedAnywhereIsPerformedOnce) {
    const std::string content = patterned(kChunkBytes + 10);
    runCrashes({"final write chunk",
                [content](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
                    const auto requests = writeRequests(volume, session, kAlphaID, content, "crash-write");
                    volume.send(session, requests.front());
                    return requests.back();
                },
                content,
                {}});
}

TEST(NativeAuthorityWritesCrash, AFirstChunkInterruptedAnywhereIsStagedAgainAndTheWriteCompletes) {
    const std::string content = patterned(kChunkBytes + 10);
    runCrashes({"first write chunk",
                [content](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
                    return writeRequests(volume, session, kAlphaID, content, "crash-first").front();
                },
                content,
                [content](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
                    volume.send(session, writeRequests(volume, session, kAlphaID, content, "crash-first").back());
                }});
}

TEST(NativeAuthorityWritesCrash, ATruncateInterruptedAnywhereIsPerformedOnce) {
    runCrashes({"truncate",
                [](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
                    return truncateRequest(volume, session, kAlphaID, 5, "crash-truncate");
                },
                "alpha",
                {}});
}

// A chunk whose acknowledgement was never journalled is staged again when it
// is resent, and the view store's answer is held against the request: while
// the assembly has gone no further it is acknowledged as before; once a later
// chunk is staged the answer names that chunk, and once the final chunk is
// staged (its commit interrupted too) the answer is of a complete write where
// the request's chunk is not final; either resend is refused. The write still
// completes with its final chunk.
TEST(NativeAuthorityWritesCrash, AChunkWhoseAcknowledgementWasLostIsStagedAgainAndItsReceiptChecked) {
    enum class After { nothing, laterChunkStaged, finalChunkStaged };
    struct Case {
        const char* name;
        After after;
    };
    const std::vector<Case> cases = {{"nothing further", After::nothing},
                                     {"a later chunk staged", After::laterChunkStaged},
                                     {"the final chunk staged, its commit interrupted", After::finalChunkStaged}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = std::make_shared<WritesCrashPlan>();
        NativeAuthorityVolume volume(crashOptions(plan));
        const auto session = volume.mountSession();
        const std::string content =
            patterned(c.after == After::finalChunkStaged ? kChunkBytes + 10 : 3 * kChunkBytes);
        const auto requests = writeRequests(volume, session, kAlphaID, content, "lost-ack");
        // A child sends `request` and stops at the first journal write it makes:
        // after staging the chunk (and preparing a final one), before any decision.
        const auto crashAtFirstJournalWrite = [&](const Request& request) {
            const int status = test_support::runInCrashingChild([&] {
                plan->armed = plan->journalOnly = true;
                plan->stopAt = 1;
                volume.send(session, request);
            });
            ASSERT_EQ(status, test_support::kCrashedStatus);
            volume.reopen();
            for (const auto& id : volume.decisionIDs()) EXPECT_FALSE(id.starts_with("xpc-overlay.write-")) << id;
        };
        crashAtFirstJournalWrite(requests[0]);

        if (c.after == After::nothing) {
            const Reply ack = volume.send(session, requests[0]);
            EXPECT_FALSE(ack.fields().replayed);
            EXPECT_EQ(TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteChunkAck>(ack.payload()),
                      trusted_ipc::TrustedWriteChunkAck{0});
            continue;
        }
        if (c.after == After::laterChunkStaged) {
            volume.send(session, requests[1]);
        } else {
            crashAtFirstJournalWrite(requests.back());
            EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
        }
        const auto failure = dataPlaneFailure([&] { volume.send(session, requests[0]); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::integrityFailure);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents");
        EXPECT_TRUE(mutationDecisions(volume).empty());

        for (std::size_t i = c.after == After::laterChunkStaged ? 2 : requests.size() - 1; i < requests.size(); ++i) {
            volume.send(session, requests[i]);
        }
        EXPECT_EQ(publishedContent(volume, kAlphaID), content);
        EXPECT_EQ(mutationDecisions(volume).size(), 1u);
    }
}

}  // namespace native_authority_writes_tests
}  // namespace orvel::trusted_core_service
