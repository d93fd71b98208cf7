// The create, remove and rename builders' refusals in the namespace, and
// directories removed and replaced only when they are empty.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestAccess.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityMutation/TrustedNativeUnifiedProtectedCoreAuthorityMutationTesting.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_mutation_tests {

// Sends mutation requests through a mounted volume and checks how the refused ones fail. The first
// test runs a table of refusals on one volume and one session, and proves after each row that
// view, decisions and pending candidates are as they were. The second commits a chain of creates,
// renames and removes in which each reply supplies the session for the next request, so its steps
// depend on their order. Between those steps it tries two renames that must fail, sent without
// advancing the session.
TEST(NativeAuthorityMutationBuilders, NamespaceRefusals) {
    struct Row {
        const char* label;
        // A function and not a finished request, because the table is built before the volume and
        // session that a request is made from exist.
        std::function<Request(const NativeAuthorityVolume&, const NativeAuthoritySession&)> request;
        ErrorCode code;
    };
    using V = const NativeAuthorityVolume&;
    using S = const NativeAuthoritySession&;
    // A remove names the parent, the node and its name. A rename names the node, its parent and
    // name, the new parent and name, and optionally the node it replaces. The rows assume docs and
    // readme.txt under the root and alpha.txt under docs. All of them share the mutation
    // identifier "m", which works because no row commits a decision under it.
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
             // The last argument is the node to be replaced. Since docs holds alpha.txt it could
             // also be refused as not empty, but the mismatch of kinds is what gets reported.
             return mutationOf(v, s, renameOf(kReadmeID, kRootID, "readme.txt", kRootID, "docs", kDocsID), "m");
         },
         ErrorCode::invalidArgument},
        {"rename: a directory over a file",
         [](V v, S s) {
             // The target is named correctly by parent, name and handle, so only its kind is at
             // odds with the moved directory.
             return mutationOf(v, s, renameOf(kDocsID, kRootID, "docs", kRootID, "readme.txt", kReadmeID), "m");
         },
         ErrorCode::invalidArgument},
        {"rename: a replaced node in another directory",
         [](V v, S s) {
             // Both nodes are files, so kind is not the reason: alpha.txt lives in docs, while the
             // request places it under the root.
             return mutationOf(v, s, renameOf(kReadmeID, kRootID, "readme.txt", kRootID, "alpha.txt", kAlphaID), "m");
         },
         ErrorCode::invalidArgument},
        {"rename: a replaced node under another name",
         [](V v, S s) {
             // Here the directory is not in dispute, only the name: the handle given for the
             // replaced node must belong to the target name.
             return mutationOf(v, s, renameOf(kAlphaID, kDocsID, "alpha.txt", kDocsID, "other.txt", kBetaID), "m");
         },
         ErrorCode::invalidArgument},
    };
    // Shared by all rows, so a row that committed by mistake would also change the tree that later
    // rows rely on.
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Taken anew for each row, so that a change is reported under the label of the row that
        // caused it.
        const auto published = volume.store().publishedView();
        const auto decisions = volume.decisionIDs();
        const auto failure = dataPlaneFailure([&] { volume.send(session, row.request(volume, session)); });
        // Stops the whole test, remaining rows included, because the failure is dereferenced next.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), row.code);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(volume.store().publishedView(), published);
        EXPECT_EQ(volume.decisionIDs(), decisions);
        // A preparation that was never decided would be listed here, so an empty list shows that
        // the refusal left none behind.
        EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
    }
}

// Directories: an empty one is removed, and a directory renamed over a
// non-empty one is refused while over an empty one it replaces it.
TEST(NativeAuthorityMutationBuilders, DirectoriesAreRemovedAndReplacedOnlyWhenEmpty) {
    NativeAuthorityVolume volume;
    auto session = volume.mountSession();
    // A copy, because the session is reassigned at each step while the identifiers of created
    // nodes go on being derived from this one hash.
    const auto peer = session.peer.recoveryIdentityHash;
    // The argument is built from the current session before the call, and the session then moves
    // on to the reply's lease and view. Sending outside this helper leaves the session where it
    // was.
    const auto step = [&](const Request& request) {
        const auto reply = volume.send(session, request);
        session = advanced(session, reply);
        return reply;
    };
    step(mutationOf(volume, session, createIn(kRootID, "empty", Kind::directory), "d-1"));
    step(mutationOf(volume, session, createIn(kRootID, "full", Kind::directory), "d-2"));
    // Computed from peer and mutation identifier, so the node's handle is known without reading
    // the create's reply.
    const std::string empty = Access::createdLogicalID(peer, "d-1");
    const std::string full = Access::createdLogicalID(peer, "d-2");
    // This child is what makes "full" non-empty until step d-6 removes it.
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
    // Unlike a directory moved directly into itself, which the table above expects as
    // invalidArgument.
    EXPECT_EQ(cycle->code(), ErrorCode::replayConflict);
    EXPECT_EQ(volume.store().publishedView(), published);
    // Cleared away so that "child" is the only entry left in "full"; otherwise the removal in d-7
    // would still find it occupied.
    step(mutationOf(volume, session,
                    TrustedRemovePayload{full, Access::createdLogicalID(peer, "d-3b"), "inner"}, "d-3d"));

    const auto overFull = dataPlaneFailure(
        [&] {
            volume.send(session,
                        mutationOf(volume, session, renameOf(empty, kRootID, "empty", kRootID, "full", full), "d-4"));
        });
    ASSERT_TRUE(overFull);
    // Both nodes are directories and the target is named correctly, so the child is the only
    // reason to refuse.
    EXPECT_EQ(overFull->code(), ErrorCode::directoryNotEmpty);

    // Only the replaced directory has to be empty: docs still holds alpha.txt when it moves.
    const auto replaced =
        step(mutationOf(volume, session, renameOf(kDocsID, kRootID, "docs", kRootID, "empty", empty), "d-5"));
    EXPECT_EQ(mutationReplyOf(replaced).receipt.node->name, "empty");
    // The moved directory keeps its own handle under the new name; it does not take over that of
    // the directory it replaced.
    EXPECT_EQ(mutationReplyOf(replaced).receipt.node->handleID, kDocsID);

    step(mutationOf(volume, session, TrustedRemovePayload{full, Access::createdLogicalID(peer, "d-3"), "child"},
                    "d-6"));
    // Succeeds only after d-6, since a directory with children is refused.
    const auto removed = step(mutationOf(volume, session, TrustedRemovePayload{kRootID, full, "full"}, "d-7"));
    EXPECT_TRUE(removed.ok());
    // A missing name makes the lookup throw and not return an empty result.
    EXPECT_THROW(static_cast<void>(volume.view().projectionLookup(publishedCoordinate(volume), kRootID, "full")),
                 trusted_core::TrustedViewStoreError);
    expectComposesAfterRestart(volume);
}

}  // namespace native_authority_mutation_tests
}  // namespace orvel::trusted_core_service
