// One mutation identifier, many mutations: under other operations and from
// other peers it never shares a transaction, and another peer's mutation
// under an identifier already committed is refused with nothing left
// pending.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestAccess.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityMutation/TrustedNativeUnifiedProtectedCoreAuthorityMutationTesting.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_mutation_tests {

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

}  // namespace native_authority_mutation_tests
}  // namespace orvel::trusted_core_service
