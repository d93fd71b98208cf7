// What the frame answers without committing anything new: a retried
// mutation answered from its replay entry, requests it cannot serve refused
// before anything is written, the longest decision identifier that commits,
// the bound view judged by all three of its fields, and the mutations of a
// read-only mount.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestAccess.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityMutation/TrustedNativeUnifiedProtectedCoreAuthorityMutationTesting.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgeReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_mutation_tests {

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

}  // namespace native_authority_mutation_tests
}  // namespace orvel::trusted_core_service
