#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestAccess.hpp"
#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgeReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"

// The composed mutation frame and its create, remove and rename builders:
// replies, journal decisions, refusals, replays, races and restarts.
namespace orvel::trusted_core_service {
namespace native_authority_mutation_tests {

using namespace native_authority_test_support;
using Access = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
using trusted_ipc::TrustedCreatePayload;
using trusted_ipc::TrustedMutationReply;
using trusted_ipc::TrustedRemovePayload;
using trusted_ipc::TrustedRenamePayload;
using trusted_ipc::TrustedVolumeNodeKind;
using trusted_ipc::TrustedVolumeOpenHandle;
using trusted_ipc::TrustedVolumeOpenMode;
using trusted_ipc::TrustedXPCVolumeWireCodec;
using Kind = TrustedVolumeNodeKind;

TrustedCreatePayload createIn(const std::string& parent, const std::string& name, Kind kind = Kind::file,
                              std::uint32_t mode = 0644) {
    return TrustedCreatePayload{parent, name, kind, mode};
}

TrustedRenamePayload renameOf(const std::string& handle, const std::string& sourceParent, const std::string& sourceName,
                              const std::string& destinationParent, const std::string& destinationName,
                              std::optional<std::string> replaced = std::nullopt) {
    return TrustedRenamePayload{handle, sourceParent, sourceName, destinationParent, destinationName,
                                std::move(replaced)};
}

// A mutation request of `session` carrying `payload` under `mutationID`.
template <typename Payload>
Request mutationRequest(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                        Operation operation, const Payload& payload, const std::string& mutationID,
                        const std::string& seed) {
    return volume.request(session, operation, TrustedXPCVolumeWireCodec::encode(payload), seed, std::nullopt,
                          mutationID);
}

Request mutationOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                   const TrustedCreatePayload& payload, const std::string& mutationID, const std::string& seed = "m") {
    return mutationRequest(volume, session, Operation::create, payload, mutationID, seed + "-" + mutationID);
}
Request mutationOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                   const TrustedRemovePayload& payload, const std::string& mutationID, const std::string& seed = "m") {
    return mutationRequest(volume, session, Operation::remove, payload, mutationID, seed + "-" + mutationID);
}
Request mutationOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                   const TrustedRenamePayload& payload, const std::string& mutationID, const std::string& seed = "m") {
    return mutationRequest(volume, session, Operation::rename, payload, mutationID, seed + "-" + mutationID);
}

// One chunk `index` of a write of `total` bytes at `offset` of `handleID`
// under `mutationID`, through `open` when given (request and payload alike).
Request writeChunkOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                     const std::string& handleID, std::uint64_t offset, const std::string& bytes, std::int64_t total,
                     const std::string& mutationID, std::int64_t index, bool finalChunk,
                     const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    trusted_ipc::TrustedWriteChunkPayload payload;
    payload.handleID = handleID;
    payload.open = open;
    payload.offset = offset;
    payload.bytes = bytesOf(bytes);
    payload.totalBytes = total;
    return volume.request(session, Operation::write, TrustedXPCVolumeWireCodec::encode(payload),
                          mutationID + "-chunk-" + std::to_string(index),
                          open ? std::optional<std::string>(open->openID) : std::nullopt, mutationID, index,
                          finalChunk);
}

Request truncateOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                   const std::string& handleID, std::uint64_t size, const std::string& mutationID,
                   const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    return volume.request(session, Operation::truncate,
                          TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedTruncatePayload{handleID, open, size}),
                          mutationID + "-truncate", open ? std::optional<std::string>(open->openID) : std::nullopt,
                          mutationID);
}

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

// The write assemblies the view store holds are all gone.
bool noWriteAssemblies(const NativeAuthorityVolume& volume) {
    const fs::path area = volume.stores().viewRoot() / "write-assemblies";
    return !fs::exists(area) || fs::is_empty(area);
}

// A session of a read-only mount: a cartridge prepared read-only by the
// connection 'b' of the peer '1' and committed, with the lease its commit
// acquired on the published view.
NativeAuthoritySession readOnlySession(const NativeAuthorityVolume& volume) {
    NativeAuthoritySession session;
    session.peerSessionBindingHash = repeated('b');
    session.peer = mountAdapterPeer('1');
    const Reply prepared = volume.authority().dataPlane(
        cartridgeRequest(volume, Operation::prepareCartridge, "ro-prepare", "ro-1",
                         openCartridgePayload(enrolledCartridge(volume), true)),
        session.peer);
    const auto provisional = prepared.provisionalAccess().value();
    const Request commit =
        cartridgeRequest(volume, Operation::commitCartridge, "ro-commit", "ro-1", {}, provisional);
    EXPECT_TRUE(volume.authority().dataPlane(commit, session.peer).ok());
    session.scope = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(prepared.payload()).scope;
    session.leaseID = session.scope.leaseID;
    return session;
}

TrustedMutationReply mutationReplyOf(const Reply& reply) {
    return TrustedXPCVolumeWireCodec::decode<TrustedMutationReply>(reply.payload());
}

// The session after a committed mutation: its scope names the successor lease.
NativeAuthoritySession advanced(NativeAuthoritySession session, const Reply& reply) {
    session.scope = mutationReplyOf(reply).scope;
    session.leaseID = session.scope.leaseID;
    return session;
}

std::optional<TrustedUnifiedDecision> decisionNamed(const NativeAuthorityVolume& volume, const std::string& id) {
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
        if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
            if (decision->decisionID == id) return *decision;
        }
    }
    return std::nullopt;
}

Coordinate publishedCoordinate(const NativeAuthorityVolume& volume) {
    const auto published = volume.store().publishedView();
    return Coordinate{published.viewHash, published.generationID, published.routeHash};
}

// The daemon's state after a restart: it composes, nothing is pending, the
// gate passes and a lookup of a fresh session is served.
void expectComposesAfterRestart(NativeAuthorityVolume& volume) {
    ASSERT_NO_THROW(volume.reopen());
    volume.now += 1;
    EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
    EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
    EXPECT_NO_THROW(static_cast<void>(volume.store().preflight()));
    EXPECT_TRUE(volume.authority().preflightReceipt().has_value());
    const auto session =
        volume.mountSession('f', mountAdapterPeer(), "instance-restart-" + std::to_string(volume.now.load()));
    const auto reply = volume.send(session, volume.request(session, Operation::lookup,
                                                           trusted_ipc::TrustedLookupPayload{kRootID, "readme.txt"},
                                                           "lookup-after-restart"));
    EXPECT_TRUE(reply.ok());
}

// --- The frame: a committed create, its reply and its decision.

TEST(NativeAuthorityMutationFrame, CreateCommitsOneDecisionAndAnswersTheNextScopeSessionAndNode) {
    struct Row {
        const char* label;
        Kind kind;
        std::uint32_t wireMode;
    };
    for (const Row& row : {Row{"file", Kind::file, 0600}, Row{"directory", Kind::directory, 0700}}) {
        SCOPED_TRACE(row.label);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const auto before = volume.store().publishedView();
        const auto reply = volume.send(session, mutationOf(volume, session, createIn(kDocsID, "new", row.kind), "m-1"));

        EXPECT_TRUE(reply.ok());
        EXPECT_FALSE(reply.error().has_value());
        EXPECT_EQ(reply.message(), "overlay.create");
        EXPECT_FALSE(reply.fields().replayed);
        const auto answer = mutationReplyOf(reply);
        const auto published = volume.store().publishedView();
        ASSERT_NE(published.viewHash, before.viewHash);

        // The created node carries the whole digest of recovery identity and mutation.
        const std::string created =
            trusted_ipc::TrustedIPCSHA256::hex(session.peer.recoveryIdentityHash + ":" + "m-1");
        ASSERT_TRUE(answer.receipt.node.has_value());
        const auto& node = *answer.receipt.node;
        EXPECT_EQ(node.handleID, created);
        EXPECT_EQ(node.handleID.size(), 64u);
        EXPECT_EQ(node.kind, row.kind);
        EXPECT_EQ(node.mode, row.wireMode);
        EXPECT_EQ(node.name, "new");
        EXPECT_EQ(node.parentHandleID, kDocsID);
        EXPECT_EQ(node.parentInode, kDocsInode);
        EXPECT_EQ(node.createdMilliseconds, kAuthorityNow);
        EXPECT_EQ(node.size, 0u);
        EXPECT_FALSE(answer.receipt.reboundOpen.has_value());

        // Node, root and session name the successor lease on the next view.
        EXPECT_EQ(answer.receipt.mutationID, "m-1");
        EXPECT_EQ(answer.scope.viewHash, published.viewHash);
        EXPECT_EQ(answer.scope.generationID, published.generationID);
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
        EXPECT_EQ(next.root.parentInode, kRootInode);
        EXPECT_EQ(next.root.leaseID, answer.scope.leaseID);
        EXPECT_EQ(next.volumeUUID, volume.enrollment().cartridgeVolumeUUID);
        EXPECT_EQ(next.namespaceDigest, volume.enrollment().namespaceDigest);
        EXPECT_FALSE(next.readOnly);
        const std::map<std::string, std::uint64_t> verifiers{
            {kDocsID, Authority::directoryVerifier(published.viewHash, kDocsID)}};
        EXPECT_EQ(answer.receipt.directoryVerifiers, verifiers);

        // One decision: the projection, the inode allocation read back from
        // the node, the lease's move for five minutes and the replay entry.
        const auto decision = decisionNamed(volume, "xpc-overlay.create-m-1");
        ASSERT_TRUE(decision.has_value());
        EXPECT_EQ(decision->expectedViewHash, before.viewHash);
        ASSERT_TRUE(decision->nextView.has_value());
        EXPECT_EQ(decision->nextView->viewHash, published.viewHash);
        ASSERT_TRUE(decision->inodeAllocation.has_value());
        const TrustedUnifiedNodeBinding allocated{created,          node.inode,         created,
                                                  row.wireMode,     kAuthorityNow,      kAuthorityNow,
                                                  node.itemVersion, node.contentDigest};
        EXPECT_EQ(*decision->inodeAllocation, allocated);
        ASSERT_EQ(decision->leaseViewAdvances.size(), 1u);
        const auto& advance = decision->leaseViewAdvances.front();
        EXPECT_EQ(advance.leaseID, session.leaseID);
        EXPECT_EQ(advance.successorLeaseID, answer.scope.leaseID);
        EXPECT_EQ(advance.successorExpiresAtMilliseconds, kAuthorityNow + 300000);
        EXPECT_EQ(advance.oldViewHash, before.viewHash);
        EXPECT_EQ(advance.newViewHash, published.viewHash);
        EXPECT_TRUE(decision->openPinChanges.empty());
        ASSERT_TRUE(decision->replayKey.has_value());
        EXPECT_EQ(decision->replayKey->stableID, "m-1");
        EXPECT_EQ(decision->replayKey->operation, "overlay.create");
        EXPECT_EQ(decision->replayRetention, TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
        ASSERT_TRUE(decision->replayResult.has_value());
        EXPECT_EQ(decision->replayResult->payload, reply.payload());

        // The projection holds the node.
        const auto record = volume.view().projectionAttributes(publishedCoordinate(volume), created);
        EXPECT_EQ(record.name, "new");
        EXPECT_EQ(record.metadata.inode, node.inode);
    }
}

TEST(NativeAuthorityMutationFrame, RemoveAnswersNoNodeAndRenameTheMovedNode) {
    NativeAuthorityVolume volume;
    auto session = volume.mountSession();
    const auto renamed = volume.send(
        session, mutationOf(volume, session, renameOf(kAlphaID, kDocsID, "alpha.txt", kRootID, "gamma.txt"), "m-r"));
    const auto moved = mutationReplyOf(renamed);
    ASSERT_TRUE(moved.receipt.node.has_value());
    EXPECT_EQ(moved.receipt.node->handleID, kAlphaID);
    EXPECT_EQ(moved.receipt.node->inode, kAlphaInode);
    EXPECT_EQ(moved.receipt.node->name, "gamma.txt");
    EXPECT_EQ(moved.receipt.node->parentHandleID, kRootID);
    EXPECT_EQ(moved.receipt.directoryVerifiers.size(), 2u);
    EXPECT_TRUE(moved.receipt.directoryVerifiers.contains(kDocsID));
    EXPECT_TRUE(moved.receipt.directoryVerifiers.contains(kRootID));
    EXPECT_FALSE(decisionNamed(volume, "xpc-overlay.rename-m-r")->inodeAllocation.has_value());

    session = advanced(session, renamed);
    const auto removed =
        volume.send(session, mutationOf(volume, session, TrustedRemovePayload{kRootID, kAlphaID, "gamma.txt"}, "m-d"));
    EXPECT_EQ(removed.message(), "overlay.remove");
    const auto gone = mutationReplyOf(removed);
    EXPECT_FALSE(gone.receipt.node.has_value());
    EXPECT_EQ(gone.receipt.directoryVerifiers.size(), 1u);
    EXPECT_TRUE(gone.receipt.directoryVerifiers.contains(kRootID));
    EXPECT_FALSE(decisionNamed(volume, "xpc-overlay.remove-m-d")->inodeAllocation.has_value());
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
    EXPECT_EQ(mutationReplyOf(first).receipt.node->modifiedMilliseconds, kAuthorityNow);
    EXPECT_EQ(mutationReplyOf(first).receipt.node->createdMilliseconds, 1000);
    session = advanced(session, first);
    const auto second = volume.send(
        session, mutationOf(volume, session, renameOf(kAlphaID, kDocsID, "one.txt", kDocsID, "two.txt"), "m-2"));
    EXPECT_EQ(mutationReplyOf(second).receipt.node->modifiedMilliseconds, kAuthorityNow + 1);
}

// --- The frame's refusals and replays.

TEST(NativeAuthorityMutationFrame, RetriedMutationIsAnsweredFromItsReplayEntryAndChangesNothing) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const auto request = mutationOf(volume, session, createIn(kDocsID, "new"), "m-1");
    const auto first = volume.send(session, request);
    const auto published = volume.store().publishedView();
    const auto decisions = volume.decisionIDs();

    // The same request again, although its lease has moved on since.
    volume.now += 1000;
    const auto again = volume.send(session, request);
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(again.fields().replayed);
    EXPECT_EQ(again.message(), "overlay.create");
    EXPECT_EQ(again.payload(), first.payload());
    EXPECT_EQ(volume.store().publishedView(), published);
    EXPECT_EQ(volume.decisionIDs(), decisions);

    // The same mutation with other content: the store's replay conflict.
    const auto other = mutationOf(volume, session, createIn(kDocsID, "other"), "m-1");
    const auto conflict = dataPlaneFailure([&] { volume.send(session, other); });
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->code(), ErrorCode::replayConflict);
    EXPECT_EQ(conflict->message(), "");
}

TEST(NativeAuthorityMutationFrame, RequestsTheFrameCannotServeAreRefusedBeforeAnythingIsWritten) {
    struct Row {
        const char* label;
        std::function<std::optional<Failure>(NativeAuthorityVolume&)> attempt;
        ErrorCode code;
    };
    const std::vector<Row> rows{
        {"no projection",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             // A backend over the same authority store, without a projection.
             Authority bare(volume.storePointer(), nullptr, [&volume] { return volume.now.load(); },
                            [](const TrustedUnifiedCommitPreflightReceipt&) {});
             return dataPlaneFailure([&] {
                 bare.dataPlane(mutationOf(volume, session, createIn(kDocsID, "new"), "m-1"), session.peer);
             });
         },
         ErrorCode::unavailable},
        // Request validation refuses a mutation without a scope before it
        // reaches the frame.
        {"no scope",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             const auto request = volume.request(std::nullopt, Operation::create,
                                                 TrustedXPCVolumeWireCodec::encode(createIn(kDocsID, "new")), "ns",
                                                 std::nullopt, std::string("m-1"));
             return dataPlaneFailure([&] { volume.send(session, request); });
         },
         ErrorCode::staleLease},
        {"lease older than the published view",
         [](NativeAuthorityVolume& volume) {
             const auto stale = volume.mountSession('c', mountAdapterPeer(), "instance-2");
             const auto writer = volume.mountSession();
             volume.send(writer, mutationOf(volume, writer, createIn(kDocsID, "first"), "m-0"));
             return dataPlaneFailure(
                 [&] { volume.send(stale, mutationOf(volume, stale, createIn(kDocsID, "new"), "m-1")); });
         },
         ErrorCode::staleLease},
        {"expired lease",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             volume.now += 60001;
             return dataPlaneFailure(
                 [&] { volume.send(session, mutationOf(volume, session, createIn(kDocsID, "new"), "m-1")); });
         },
         ErrorCode::staleLease},
        {"another peer's session",
         [](NativeAuthorityVolume& volume) {
             auto session = volume.mountSession();
             const auto request = mutationOf(volume, session, createIn(kDocsID, "new"), "m-1");
             session.peer = mountAdapterPeer('8');
             return dataPlaneFailure([&] { volume.send(session, request); });
         },
         ErrorCode::staleLease},
        // "xpc-overlay.create-" and 110 characters: one more than the view
        // store finalises.
        {"decision identifier over 128 characters",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             return dataPlaneFailure([&] {
                 volume.send(session, mutationOf(volume, session, createIn(kDocsID, "new"), std::string(110, 'a')));
             });
         },
         ErrorCode::invalidArgument},
        // "xpc-overlay.write-" and 111 characters: a first chunk, refused
        // before it is staged.
        {"write decision identifier over 128 characters",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             return dataPlaneFailure([&] {
                 volume.send(session,
                             writeChunkOf(volume, session, kAlphaID, 0, "xy", 4, std::string(111, 'a'), 0, false));
             });
         },
         ErrorCode::invalidArgument},
        // "xpc-overlay.truncate-" and 108 characters.
        {"truncate decision identifier over 128 characters",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             return dataPlaneFailure(
                 [&] { volume.send(session, truncateOf(volume, session, kAlphaID, 1, std::string(108, 'a'))); });
         },
         ErrorCode::invalidArgument},
        // The frame's own entry refusals, for requests the dispatcher
        // refuses or routes elsewhere before they reach it.
        {"no scope, at the frame",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             const auto request = volume.request(std::nullopt, Operation::create,
                                                 TrustedXPCVolumeWireCodec::encode(createIn(kDocsID, "new")), "ns",
                                                 std::nullopt, std::string("m-1"));
             return dataPlaneFailure(
                 [&] { Access::composedMutation(volume.authority(), request, Operation::create, session.peer); });
         },
         ErrorCode::unavailable},
        {"no mutation identifier, at the frame",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             const auto request = volume.request(session, Operation::create, createIn(kDocsID, "new"), "nm");
             return dataPlaneFailure(
                 [&] { Access::composedMutation(volume.authority(), request, Operation::create, session.peer); });
         },
         ErrorCode::unavailable},
        {"an operation other than the five, at the frame",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             trusted_ipc::TrustedOpenPayload open;
             open.inode = kAlphaInode;
             open.handleID = kAlphaID;
             const auto request = volume.request(session, Operation::openFile, TrustedXPCVolumeWireCodec::encode(open),
                                                 "op", std::nullopt, std::string("m-1"));
             return dataPlaneFailure(
                 [&] { Access::composedMutation(volume.authority(), request, Operation::openFile, session.peer); });
         },
         ErrorCode::unsupported},
        {"rename decision identifier over 128 characters",
         [](NativeAuthorityVolume& volume) {
             const auto session = volume.mountSession();
             return dataPlaneFailure([&] {
                 volume.send(session,
                             mutationOf(volume, session, renameOf(kAlphaID, kDocsID, "alpha.txt", kDocsID, "b.txt"),
                                        std::string(110, 'a')));
             });
         },
         ErrorCode::invalidArgument},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        NativeAuthorityVolume volume;
        const auto attempt = row.attempt(volume);
        const auto published = volume.store().publishedView();
        const auto decisions = volume.decisionIDs();
        ASSERT_TRUE(attempt.has_value());
        EXPECT_EQ(attempt->code(), row.code);
        EXPECT_EQ(attempt->message(), "");
        EXPECT_EQ(volume.store().publishedView(), published);
        EXPECT_EQ(volume.decisionIDs(), decisions);
        EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
        EXPECT_TRUE(noWriteAssemblies(volume));
        expectComposesAfterRestart(volume);
    }
}

// The longest decision identifier the stores finalise passes, and the
// daemon still composes afterwards.
TEST(NativeAuthorityMutationFrame, DecisionIdentifierOf128CharactersCommitsAndTheDaemonComposes) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const std::string mutationID(109, 'a');
    const auto reply = volume.send(session, mutationOf(volume, session, createIn(kDocsID, "new"), mutationID));
    EXPECT_TRUE(reply.ok());
    ASSERT_TRUE(decisionNamed(volume, "xpc-overlay.create-" + mutationID).has_value());
    EXPECT_EQ(("xpc-overlay.create-" + mutationID).size(), 128u);
    expectComposesAfterRestart(volume);
}

// --- One mutation identifier, many mutations.

// The view store request identifier of a preparation names the peer, the
// operation and the mutation: the same mutation identifier under another
// operation, or from another peer, is another projection transaction, and
// the daemon composes after each.
TEST(NativeAuthorityMutationFrame, OneMutationIdentifierUnderOtherOperationsAndPeersNeverSharesATransaction) {
    NativeAuthorityVolume volume;
    auto first = volume.mountSession('b', mountAdapterPeer('7'), "instance-1");
    const std::string created = Access::createdLogicalID(first.peer.recoveryIdentityHash, "m-1");

    // A rename under "m-1" prepared and never decided, as after a lost race:
    // its candidate is pending while the create under "m-1" commits.
    const auto undecided =
        mutationOf(volume, first, renameOf(kReadmeID, kRootID, "readme.txt", kRootID, "later.txt"), "m-1", "orphan");
    const Access::PreparedMutation orphan(volume.authority(), undecided, first.peer);
    ASSERT_EQ(volume.view().pendingProjectionCandidates().size(), 1u);
    const auto create = volume.send(first, mutationOf(volume, first, createIn(kDocsID, "new"), "m-1"));
    ASSERT_TRUE(create.ok());
    expectComposesAfterRestart(volume);

    first = volume.mountSession('d', mountAdapterPeer('7'), "instance-2");
    const auto rename =
        volume.send(first, mutationOf(volume, first, renameOf(created, kDocsID, "new", kRootID, "moved"), "m-1"));
    ASSERT_TRUE(rename.ok());
    expectComposesAfterRestart(volume);

    first = volume.mountSession('e', mountAdapterPeer('7'), "instance-3");
    const auto remove =
        volume.send(first, mutationOf(volume, first, TrustedRemovePayload{kRootID, created, "moved"}, "m-1"));
    ASSERT_TRUE(remove.ok());
    expectComposesAfterRestart(volume);

    // Another peer picks the same mutation identifier for its own create.
    // Its preparation is a transaction of its own, but the decision
    // identifier names only the operation and the mutation, so the journal
    // refuses it as a replay conflict; the daemon still composes, and the
    // peer's create under another mutation identifier commits.
    auto second = volume.mountSession('c', mountAdapterPeer('8'), "instance-4");
    const auto clash = dataPlaneFailure(
        [&] { volume.send(second, mutationOf(volume, second, createIn(kDocsID, "new"), "m-1")); });
    ASSERT_TRUE(clash);
    EXPECT_EQ(clash->code(), ErrorCode::replayConflict);
    expectComposesAfterRestart(volume);
    second = volume.mountSession('a', mountAdapterPeer('8'), "instance-5");
    const auto theirs = volume.send(second, mutationOf(volume, second, createIn(kDocsID, "new"), "m-8"));
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(mutationReplyOf(theirs).receipt.node->handleID,
              Access::createdLogicalID(second.peer.recoveryIdentityHash, "m-8"));
    expectComposesAfterRestart(volume);

    for (const char* id : {"xpc-overlay.create-m-1", "xpc-overlay.rename-m-1", "xpc-overlay.remove-m-1"}) {
        EXPECT_TRUE(decisionNamed(volume, id).has_value()) << id;
    }
    // Four distinct request identifiers.
    std::set<std::string> requestIDs;
    for (const auto& [peer, operation] : std::vector<std::pair<char, std::string>>{
             {'7', "overlay.create"}, {'7', "overlay.rename"}, {'7', "overlay.remove"}, {'8', "overlay.create"}}) {
        const std::string id = Access::preparationRequestID(repeated(peer), operation, "m-1");
        EXPECT_EQ(id, "xpc-" + operation + "-" +
                          trusted_ipc::TrustedIPCSHA256::hex(repeated(peer) + ":" + operation + ":m-1"));
        requestIDs.insert(id);
    }
    EXPECT_EQ(requestIDs.size(), 4u);
}

// Another peer choosing a mutation identifier already committed under the
// same operation names the same decision: the journal refuses it as a
// replay conflict. Its preparation is a transaction of its own, so nothing
// is left that cannot be finalised: no receipt is pending, the daemon
// serves on at once, the first peer's retry is still answered, the second
// peer's other mutations commit, and a restart composes.
TEST(NativeAuthorityMutationFrame, AnotherPeersMutationUnderACommittedIdentifierIsRefusedAndNothingStaysPending) {
    NativeAuthorityVolume volume;
    const auto first = volume.mountSession('b', mountAdapterPeer('7'), "instance-1");
    const auto mine = mutationOf(volume, first, createIn(kDocsID, "mine"), "m-1");
    const auto committed = volume.send(first, mine);
    ASSERT_TRUE(committed.ok());

    auto second = volume.mountSession('c', mountAdapterPeer('8'), "instance-2");
    const auto clashes = [&](const std::string& seed) {
        const auto published = volume.store().publishedView();
        const auto clash = dataPlaneFailure(
            [&] { volume.send(second, mutationOf(volume, second, createIn(kDocsID, "clash-" + seed), "m-1", seed)); });
        ASSERT_TRUE(clash);
        EXPECT_EQ(clash->code(), ErrorCode::replayConflict);
        EXPECT_EQ(clash->message(), "");
        EXPECT_EQ(volume.store().publishedView(), published);
        EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
        EXPECT_NO_THROW(static_cast<void>(volume.store().preflight()));
    };
    clashes("first");

    // Served on without a restart.
    const auto again = volume.send(first, mine);
    EXPECT_TRUE(again.fields().replayed);
    EXPECT_EQ(again.payload(), committed.payload());
    const auto theirs = volume.send(second, mutationOf(volume, second, createIn(kDocsID, "theirs"), "m-2"));
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(mutationReplyOf(theirs).receipt.node->handleID,
              Access::createdLogicalID(second.peer.recoveryIdentityHash, "m-2"));

    // The clash retried from the next view, where its earlier preparation
    // is still pending under the same transaction, and again after a restart.
    second = advanced(second, theirs);
    clashes("retry");
    expectComposesAfterRestart(volume);
    second = volume.mountSession('d', mountAdapterPeer('8'), "instance-3");
    clashes("after-restart");
    expectComposesAfterRestart(volume);
    EXPECT_TRUE(volume.send(first, mine).fields().replayed);
}

// A bound view is the published one only when view hash, generation and
// route hash all agree; any one of them differing alone is a stale lease.
TEST(NativeAuthorityMutationFrame, ABoundViewIsPublishedOnlyWhenAllThreeFieldsAgree) {
    const TrustedUnifiedPublishedView published{repeated('1'), "generation-1", repeated('2')};
    struct Row {
        const char* label;
        TrustedUnifiedPublishedView bound;
        bool expected;
    };
    const std::vector<Row> rows{
        {"the same view", published, true},
        {"another view hash", {repeated('3'), "generation-1", repeated('2')}, false},
        {"another generation", {repeated('1'), "generation-2", repeated('2')}, false},
        {"another route hash alone", {repeated('1'), "generation-1", repeated('4')}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(Access::boundViewIsPublished(row.bound, published), row.expected);
    }
}

// A read-only mount refuses every mutation with the store's readOnly,
// translated, before the lease is judged: also once the lease expired.
TEST(NativeAuthorityMutationFrame, MutationsOfAReadOnlyMountAreRefusedAsReadOnlyNotAsStale) {
    struct Row {
        const char* label;
        std::int64_t later;  // milliseconds after the mount
        std::function<Request(const NativeAuthorityVolume&, const NativeAuthoritySession&)> request;
    };
    using V = const NativeAuthorityVolume&;
    using S = const NativeAuthoritySession&;
    const std::vector<Row> rows{
        {"rename", 0,
         [](V v, S s) { return mutationOf(v, s, renameOf(kAlphaID, kDocsID, "alpha.txt", kRootID, "a.txt"), "m"); }},
        {"rename after the lease expired", 300001,
         [](V v, S s) { return mutationOf(v, s, renameOf(kAlphaID, kDocsID, "alpha.txt", kRootID, "a.txt"), "m"); }},
        {"create", 0, [](V v, S s) { return mutationOf(v, s, createIn(kDocsID, "new"), "m"); }},
        {"remove", 0,
         [](V v, S s) { return mutationOf(v, s, TrustedRemovePayload{kDocsID, kAlphaID, "alpha.txt"}, "m"); }},
        {"write", 0, [](V v, S s) { return writeChunkOf(v, s, kAlphaID, 0, "x", 1, "m", 0, true); }},
        {"truncate", 0, [](V v, S s) { return truncateOf(v, s, kAlphaID, 1, "m"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        NativeAuthorityVolume volume;
        const auto session = readOnlySession(volume);
        volume.now += row.later;
        const auto published = volume.store().publishedView();
        const auto decisions = volume.decisionIDs();
        const auto failure = dataPlaneFailure([&] { volume.send(session, row.request(volume, session)); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::permissionDenied);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(volume.store().publishedView(), published);
        EXPECT_EQ(volume.decisionIDs(), decisions);
        EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
        EXPECT_TRUE(noWriteAssemblies(volume));
    }
}

// --- The pinned-write path.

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

// --- Races on one parent.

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

// --- The builders' refusals.

TEST(NativeAuthorityMutationBuilders, NamespaceRefusals) {
    struct Row {
        const char* label;
        std::function<Request(const NativeAuthorityVolume&, const NativeAuthoritySession&)> request;
        ErrorCode code;
    };
    using V = const NativeAuthorityVolume&;
    using S = const NativeAuthoritySession&;
    const std::vector<Row> rows{
        {"create: a file's name exists", [](V v, S s) { return mutationOf(v, s, createIn(kDocsID, "alpha.txt"), "m"); },
         ErrorCode::alreadyExists},
        {"create: a directory's name exists as another kind",
         [](V v, S s) { return mutationOf(v, s, createIn(kRootID, "docs", Kind::file), "m"); },
         ErrorCode::alreadyExists},
        {"create: under a file", [](V v, S s) { return mutationOf(v, s, createIn(kAlphaID, "x"), "m"); },
         ErrorCode::notDirectory},
        {"create: under no node", [](V v, S s) { return mutationOf(v, s, createIn(repeated('e'), "x"), "m"); },
         ErrorCode::noEntry},
        {"remove: the root",
         [](V v, S s) { return mutationOf(v, s, TrustedRemovePayload{kRootID, kRootID, "root"}, "m"); },
         ErrorCode::noEntry},
        {"remove: under a wrong parent",
         [](V v, S s) { return mutationOf(v, s, TrustedRemovePayload{kRootID, kAlphaID, "alpha.txt"}, "m"); },
         ErrorCode::noEntry},
        {"remove: with a wrong name",
         [](V v, S s) { return mutationOf(v, s, TrustedRemovePayload{kDocsID, kAlphaID, "beta.txt"}, "m"); },
         ErrorCode::noEntry},
        {"remove: a directory with children",
         [](V v, S s) { return mutationOf(v, s, TrustedRemovePayload{kRootID, kDocsID, "docs"}, "m"); },
         ErrorCode::directoryNotEmpty},
        {"rename: a wrong source name",
         [](V v, S s) { return mutationOf(v, s, renameOf(kAlphaID, kDocsID, "beta.txt", kDocsID, "x"), "m"); },
         ErrorCode::noEntry},
        {"rename: a wrong source parent",
         [](V v, S s) { return mutationOf(v, s, renameOf(kAlphaID, kRootID, "alpha.txt", kDocsID, "x"), "m"); },
         ErrorCode::noEntry},
        {"rename: the root",
         [](V v, S s) { return mutationOf(v, s, renameOf(kRootID, kRootID, "root", kDocsID, "x"), "m"); },
         ErrorCode::noEntry},
        // The view store refuses a directory as its own parent.
        {"rename: a directory into itself",
         [](V v, S s) { return mutationOf(v, s, renameOf(kDocsID, kRootID, "docs", kDocsID, "x"), "m"); },
         ErrorCode::invalidArgument},
        {"rename: into a file",
         [](V v, S s) { return mutationOf(v, s, renameOf(kAlphaID, kDocsID, "alpha.txt", kReadmeID, "x"), "m"); },
         ErrorCode::notDirectory},
        {"rename: a file over a directory",
         [](V v, S s) {
             return mutationOf(v, s, renameOf(kReadmeID, kRootID, "readme.txt", kRootID, "docs", kDocsID), "m");
         },
         ErrorCode::invalidArgument},
        {"rename: a directory over a file",
         [](V v, S s) {
             return mutationOf(v, s, renameOf(kDocsID, kRootID, "docs", kRootID, "readme.txt", kReadmeID), "m");
         },
         ErrorCode::invalidArgument},
        {"rename: a replaced node in another directory",
         [](V v, S s) {
             return mutationOf(v, s, renameOf(kReadmeID, kRootID, "readme.txt", kRootID, "alpha.txt", kAlphaID), "m");
         },
         ErrorCode::invalidArgument},
        {"rename: a replaced node under another name",
         [](V v, S s) {
             return mutationOf(v, s, renameOf(kAlphaID, kDocsID, "alpha.txt", kDocsID, "other.txt", kBetaID), "m");
         },
         ErrorCode::invalidArgument},
    };
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto published = volume.store().publishedView();
        const auto decisions = volume.decisionIDs();
        const auto failure = dataPlaneFailure([&] { volume.send(session, row.request(volume, session)); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), row.code);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(volume.store().publishedView(), published);
        EXPECT_EQ(volume.decisionIDs(), decisions);
        EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
    }
}

// Directories: an empty one is removed, and a directory renamed over a
// non-empty one is refused while over an empty one it replaces it.
TEST(NativeAuthorityMutationBuilders, DirectoriesAreRemovedAndReplacedOnlyWhenEmpty) {
    NativeAuthorityVolume volume;
    auto session = volume.mountSession();
    const auto peer = session.peer.recoveryIdentityHash;
    const auto step = [&](const Request& request) {
        const auto reply = volume.send(session, request);
        session = advanced(session, reply);
        return reply;
    };
    step(mutationOf(volume, session, createIn(kRootID, "empty", Kind::directory), "d-1"));
    step(mutationOf(volume, session, createIn(kRootID, "full", Kind::directory), "d-2"));
    const std::string empty = Access::createdLogicalID(peer, "d-1");
    const std::string full = Access::createdLogicalID(peer, "d-2");
    step(mutationOf(volume, session, createIn(full, "child"), "d-3"));

    // A directory moved below its own child: the view store's cycle
    // refusal, a conflict, reaches the peer through the translation.
    step(mutationOf(volume, session, createIn(full, "inner", Kind::directory), "d-3b"));
    const auto published = volume.store().publishedView();
    const auto cycle = dataPlaneFailure([&] {
        volume.send(session, mutationOf(volume, session,
                                        renameOf(full, kRootID, "full", Access::createdLogicalID(peer, "d-3b"), "full"),
                                        "d-3c"));
    });
    ASSERT_TRUE(cycle);
    EXPECT_EQ(cycle->code(), ErrorCode::replayConflict);
    EXPECT_EQ(volume.store().publishedView(), published);
    step(mutationOf(volume, session,
                    TrustedRemovePayload{full, Access::createdLogicalID(peer, "d-3b"), "inner"}, "d-3d"));

    const auto overFull = dataPlaneFailure(
        [&] {
            volume.send(session,
                        mutationOf(volume, session, renameOf(empty, kRootID, "empty", kRootID, "full", full), "d-4"));
        });
    ASSERT_TRUE(overFull);
    EXPECT_EQ(overFull->code(), ErrorCode::directoryNotEmpty);

    const auto replaced =
        step(mutationOf(volume, session, renameOf(kDocsID, kRootID, "docs", kRootID, "empty", empty), "d-5"));
    EXPECT_EQ(mutationReplyOf(replaced).receipt.node->name, "empty");
    EXPECT_EQ(mutationReplyOf(replaced).receipt.node->handleID, kDocsID);

    step(mutationOf(volume, session, TrustedRemovePayload{full, Access::createdLogicalID(peer, "d-3"), "child"},
                    "d-6"));
    const auto removed = step(mutationOf(volume, session, TrustedRemovePayload{kRootID, full, "full"}, "d-7"));
    EXPECT_TRUE(removed.ok());
    EXPECT_THROW(static_cast<void>(volume.view().projectionLookup(publishedCoordinate(volume), kRootID, "full")),
                 trusted_core::TrustedViewStoreError);
    expectComposesAfterRestart(volume);
}

}  // namespace native_authority_mutation_tests
}  // namespace orvel::trusted_core_service
