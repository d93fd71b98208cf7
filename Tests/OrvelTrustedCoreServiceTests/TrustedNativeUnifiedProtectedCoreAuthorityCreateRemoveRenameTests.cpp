/*
 * Encodes create, remove and rename payloads into wire requests and runs them against an authority
 * built by the NativeAuthorityVolume fixture. One test stops at the prepared plan and compares it,
 * and the event behind it, with a table of expectations; the others send the request and look at
 * the reply or the failure. The refusal tests take the published view and the decision list before
 * each request and compare them afterwards, because a refused change must leave neither a decision
 * nor a pending candidate. Later requests in a session depend on the scope and lease ID they
 * carry, so these are taken from the latest reply that gave them.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestAccess.hpp"
#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgeReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"

// The create, remove and rename builders: the one view store request each
// hands over and the plan it hands the commit tail, the identifiers of
// created nodes, refusals of nodes the view does not hold, and refusals on
// a read-only mount.
namespace orvel::trusted_core_service {
namespace native_authority_create_remove_rename_tests {

using namespace native_authority_test_support;
using Access = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
using Internals = trusted_core::TrustedProtectedViewStoreInternals;
using trusted_core::TrustedItemPrecondition;
using trusted_core::TrustedMutationKind;
using trusted_core::TrustedNodeMetadata;
using trusted_ipc::TrustedCreatePayload;
using trusted_ipc::TrustedMutationReply;
using trusted_ipc::TrustedRemovePayload;
using trusted_ipc::TrustedRenamePayload;
using trusted_ipc::TrustedXPCVolumeWireCodec;
using Kind = trusted_ipc::TrustedVolumeNodeKind;

// The first five arguments are all strings, so the compiler accepts them in a wrong order: node,
// source parent, source name, destination parent, destination name. Leaving out `replaced` means
// that the rename expects to overwrite nothing.
TrustedRenamePayload renameOf(const std::string& handle, const std::string& sourceParent, const std::string& sourceName,
                              const std::string& destinationParent, const std::string& destinationName,
                              std::optional<std::string> replaced = std::nullopt) {
    return TrustedRenamePayload{handle, sourceParent, sourceName, destinationParent, destinationName,
                                std::move(replaced)};
}

// A create, remove or rename request of `session` under `mutationID`.
Request mutationOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session, Operation operation,
                   const Bytes& payload, const std::string& mutationID) {
    // The seed of the request ID comes from the mutation ID, so "m-1" gives "crr-m-1" and requests
    // with different mutation IDs do not share a seed. The nullopt is the open identifier, which
    // these operations do not use.
    return volume.request(session, operation, payload, "crr-" + mutationID, std::nullopt, mutationID);
}
// Builds the request without sending it. The session passed in decides which scope and lease it
// carries, so a second create needs a session updated from the first reply.
Request createOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                 const TrustedCreatePayload& payload, const std::string& mutationID) {
    return mutationOf(volume, session, Operation::create, TrustedXPCVolumeWireCodec::encode(payload), mutationID);
}
Request removeOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                 const TrustedRemovePayload& payload, const std::string& mutationID) {
    return mutationOf(volume, session, Operation::remove, TrustedXPCVolumeWireCodec::encode(payload), mutationID);
}
Request renameRequestOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                        const TrustedRenamePayload& payload, const std::string& mutationID) {
    return mutationOf(volume, session, Operation::rename, TrustedXPCVolumeWireCodec::encode(payload), mutationID);
}

// Reads the version from the genesis view, not from the latest one. It therefore fits as an
// expected precondition only while the volume has published no change to that node.
std::string itemVersionOf(const NativeAuthorityVolume& volume, const std::string& logicalID) {
    return volume.view().projectionAttributes(volume.genesis(), logicalID).itemVersion;
}

// The tables list preconditions by role (the node, then its parent, then a replaced node), while
// the recorded operation holds them in order of logical ID. The list is taken by value, so the
// row's own copy keeps its order.
std::vector<TrustedItemPrecondition> sortedByLogicalID(std::vector<TrustedItemPrecondition> preconditions) {
    std::stable_sort(preconditions.begin(), preconditions.end(),
                     [](const auto& a, const auto& b) { return a.logicalID < b.logicalID; });
    return preconditions;
}

// --- The request each builder hands the view store, and its plan.

TEST(NativeAuthorityCreateRemoveRename, EachBuilderPreparesOneRequestAndHandsBackItsPlan) {
    // The rows fill this aggregate by position, so a field added or moved here has to be moved in
    // every row too. An empty optional is itself an expectation: the recorded operation or plan
    // must then hold no value.
    struct Expected {
        TrustedMutationKind kind;
        std::string logicalID;
        std::optional<std::string> parentLogicalID;
        std::optional<std::string> name;
        // Set in the row that renames over a file, and there it names the node being overwritten,
        // not the one that moves.
        std::optional<std::string> replacedLogicalID;
        bool content;  // a content digest and a size of 0 bytes
        // Pairs a logical ID with the version it must still have. The node a create is about to
        // make has no version yet, so its entry carries nullopt.
        std::vector<TrustedItemPrecondition> preconditions;
        // Inode, mode and two times. A create sets both times to kAuthorityNow, while a rename
        // keeps the first one (1000) and changes only the second.
        std::optional<TrustedNodeMetadata> metadata;
        std::optional<std::string> target;
        // The parent directories whose listing changes. As a set it holds a directory once, even
        // when it is both source and destination.
        std::set<std::string> touched;
        // Filled for creates only, because removes and renames give out no new inode.
        std::optional<TrustedUnifiedNodeBinding> allocation;
    };
    // The payload and the expectation are functions because they run later: the expectation needs
    // the volume, the created ID and the inode candidate, and these exist only once the loop has
    // built that row's volume.
    struct Row {
        const char* label;
        Operation operation;
        std::function<Bytes()> payload;
        // The expectation, given the volume, the created logical ID and the inode candidate.
        std::function<Expected(const NativeAuthorityVolume&, const std::string&, std::uint64_t)> expected;
    };
    const std::vector<Row> rows{
        {"create a file", Operation::create,
         [] { return TrustedXPCVolumeWireCodec::encode(TrustedCreatePayload{kDocsID, "new", Kind::file, 0640}); },
         [](const NativeAuthorityVolume& v, const std::string& created, std::uint64_t inode) {
             // The created ID appears as the node, as the precondition without a version, as the
             // target and in both identifier fields of the binding. The parent carries its genesis
             // version, so a create prepared against a changed parent would not match.
             return Expected{TrustedMutationKind::createFile,
                             created,
                             kDocsID,
                             "new",
                             std::nullopt,
                             true,
                             {{created, std::nullopt}, {kDocsID, itemVersionOf(v, kDocsID)}},
                             TrustedNodeMetadata{inode, 0640, kAuthorityNow, kAuthorityNow},
                             created,
                             {kDocsID},
                             TrustedUnifiedNodeBinding{created, inode, created, 0640, kAuthorityNow, kAuthorityNow,
                                                       std::string(64, '0'), std::nullopt}};
         }},
        {"create a directory", Operation::create,
         [] { return TrustedXPCVolumeWireCodec::encode(TrustedCreatePayload{kRootID, "new", Kind::directory, 0700}); },
         [](const NativeAuthorityVolume& v, const std::string& created, std::uint64_t inode) {
             // Differs from the file row in having no content: a directory records neither a
             // digest nor a size, not even a size of 0.
             return Expected{TrustedMutationKind::createDirectory,
                             created,
                             kRootID,
                             "new",
                             std::nullopt,
                             false,
                             {{created, std::nullopt}, {kRootID, itemVersionOf(v, kRootID)}},
                             TrustedNodeMetadata{inode, 0700, kAuthorityNow, kAuthorityNow},
                             created,
                             {kRootID},
                             TrustedUnifiedNodeBinding{created, inode, created, 0700, kAuthorityNow, kAuthorityNow,
                                                       std::string(64, '0'), std::nullopt}};
         }},
        {"remove a file", Operation::remove,
         [] { return TrustedXPCVolumeWireCodec::encode(TrustedRemovePayload{kDocsID, kBetaID, "beta.txt"}); },
         [](const NativeAuthorityVolume& v, const std::string&, std::uint64_t) {
             // Only the removed node is a precondition; its parent is touched but carries none.
             // The parent and name from the payload do not reach the recorded operation, and with
             // the node gone the plan has no target.
             return Expected{TrustedMutationKind::delete_,
                             kBetaID,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             false,
                             {{kBetaID, itemVersionOf(v, kBetaID)}},
                             std::nullopt,
                             std::nullopt,
                             {kDocsID},
                             std::nullopt};
         }},
        {"rename into another directory", Operation::rename,
         [] {
             return TrustedXPCVolumeWireCodec::encode(renameOf(kReadmeID, kRootID, "readme.txt", kDocsID, "moved"));
         },
         [](const NativeAuthorityVolume& v, const std::string&, std::uint64_t) {
             // Both parents are touched, but only the destination is a precondition beside the
             // moved node. Inode, mode and the first time stay those of readme.txt, so the node
             // keeps its identity and only its second time advances.
             return Expected{TrustedMutationKind::rename,
                             kReadmeID,
                             kDocsID,
                             "moved",
                             std::nullopt,
                             false,
                             {{kReadmeID, itemVersionOf(v, kReadmeID)}, {kDocsID, itemVersionOf(v, kDocsID)}},
                             TrustedNodeMetadata{kReadmeInode, 0644, 1000, kAuthorityNow},
                             kReadmeID,
                             {kRootID, kDocsID},
                             std::nullopt};
         }},
        {"rename over a file", Operation::rename,
         [] {
             return TrustedXPCVolumeWireCodec::encode(
                 renameOf(kAlphaID, kDocsID, "alpha.txt", kDocsID, "beta.txt", kBetaID));
         },
         [](const NativeAuthorityVolume& v, const std::string&, std::uint64_t) {
             // The overwritten node adds a third precondition, so a change to beta.txt would count
             // against the rename as well. Source and destination parent are the same directory
             // here, which leaves one touched entry.
             return Expected{TrustedMutationKind::rename,
                             kAlphaID,
                             kDocsID,
                             "beta.txt",
                             kBetaID,
                             false,
                             {{kAlphaID, itemVersionOf(v, kAlphaID)},
                              {kDocsID, itemVersionOf(v, kDocsID)},
                              {kBetaID, itemVersionOf(v, kBetaID)}},
                             TrustedNodeMetadata{kAlphaInode, 0644, 1000, kAuthorityNow},
                             kAlphaID,
                             {kDocsID},
                             std::nullopt};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A new volume for each row keeps the genesis view and the inode candidate untouched by
        // the rows before it.
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        // Read before the mutation is prepared, since it is the number that a create is then
        // expected to take.
        const std::uint64_t candidate = volume.store().nextInodeCandidate();
        // Worked out for every row, though only the two create rows use it; the other expectations
        // ignore the argument.
        const std::string created = Access::createdLogicalID(session.peer.recoveryIdentityHash, "m-1");
        const Expected expected = row.expected(volume, created, candidate);
        const auto request = mutationOf(volume, session, row.operation, row.payload(), "m-1");

        // Prepares the mutation directly instead of sending it, so the plan can be examined on its
        // own. The object is named because the references below are reached through it.
        const Access::PreparedMutation prepared(volume.authority(), request, session.peer);
        const auto& plan = prepared.plan();
        const auto& publication = plan.prepared.candidate.publication;
        // The view store's request ID derives from the recovery identity, the operation and the
        // mutation ID, not from the wire request ID, so a retry of "m-1" under another request ID
        // leads to the same preparation.
        EXPECT_EQ(publication.requestID,
                  Access::preparationRequestID(session.peer.recoveryIdentityHash, request.operation(), "m-1"));
        // The candidate builds on the genesis view, the same view from which itemVersionOf takes
        // the expected versions.
        EXPECT_EQ(publication.oldViewHash, volume.genesis().viewHash);

        // The prepared event carries the request as the view store recorded it.
        const auto events = Internals::readAndVerifyOverlay(volume.view(), publication.newRoute.overlay);
        // The overlay may hold more than one event, so the plan's own is picked by its sequence.
        // The cast lets the comparison run on unsigned values.
        const auto event = std::find_if(events.begin(), events.end(), [&](const auto& candidateEvent) {
            return static_cast<std::uint64_t>(candidateEvent.sequence) == plan.prepared.eventSequence;
        });
        // Has to stop the test here, because the lines below dereference the iterator.
        ASSERT_NE(event, events.end());
        EXPECT_EQ(event->eventHash, plan.prepared.eventHash);
        const auto& operation = event->operation;
        EXPECT_EQ(operation.kind, expected.kind);
        EXPECT_EQ(operation.logicalID, expected.logicalID);
        EXPECT_EQ(operation.parentLogicalID, expected.parentLogicalID);
        EXPECT_EQ(operation.name, expected.name);
        EXPECT_EQ(operation.replacedLogicalID, expected.replacedLogicalID);
        EXPECT_EQ(operation.contentDigest.has_value(), expected.content);
        // A size of 0 and no size are different results: an empty file must record 0, and the
        // other rows must record nothing.
        EXPECT_EQ(operation.size, expected.content ? std::optional<std::int64_t>(0) : std::nullopt);
        EXPECT_EQ(operation.preconditions, sortedByLogicalID(expected.preconditions));
        EXPECT_EQ(operation.metadata, expected.metadata);

        EXPECT_EQ(plan.targetLogicalID, expected.target);
        EXPECT_EQ(plan.touchedDirectories, expected.touched);
        EXPECT_EQ(plan.inodeAllocation, expected.allocation);
        // None of these operations writes file data, so the count must be absent and not merely
        // zero.
        EXPECT_FALSE(plan.bytesWritten.has_value());
    }
}

// --- Created logical identifiers.

// The created node is named by the whole SHA-256 of recovery identity, ":"
// and mutation: the same pair names the same node in any volume, another
// mutation another node.
TEST(NativeAuthorityCreateRemoveRename, CreatedNodeIsNamedByRecoveryIdentityAndMutation) {
    // The digests below hold for this peer's recovery identity together with "m-1" and "m-2";
    // another digit here or another mutation ID would change them.
    const auto peer = mountAdapterPeer('1');
    // Written out instead of computed with the authority's own helper, so a change in how the
    // identifier is derived shows up as a failure.
    const std::string firstDigest = "364fc2d74c945f4d1b1a16f96320ffd1f55cdf5f1f04b78efc4392f2b20fba19";
    const std::string secondDigest = "b4794aac6771ea5a8bbf7caf30502f846d831bb6272fc03f5cc568235a8b834a";
    std::vector<std::string> firsts;
    // The node kind is not part of the identifier: a file and a directory, each created in its own
    // volume under "m-1", must get the same ID.
    for (const Kind kind : {Kind::file, Kind::directory}) {
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession('b', peer);
        const auto reply =
            volume.send(session, createOf(volume, session, TrustedCreatePayload{kDocsID, "new", kind, 0644}, "m-1"));
        const auto answer = TrustedXPCVolumeWireCodec::decode<TrustedMutationReply>(reply.payload());
        ASSERT_TRUE(answer.receipt.node.has_value());
        firsts.push_back(answer.receipt.node->handleID);

        // The first create has published a new view, so the second one goes out under the scope
        // and lease ID from the first reply. The original session stays as it was, since `next` is
        // a copy.
        auto next = session;
        next.scope = answer.scope;
        next.leaseID = answer.scope.leaseID;
        const auto other =
            volume.send(next, createOf(volume, next, TrustedCreatePayload{kDocsID, "other", kind, 0644}, "m-2"));
        const auto otherAnswer = TrustedXPCVolumeWireCodec::decode<TrustedMutationReply>(other.payload());
        ASSERT_TRUE(otherAnswer.receipt.node.has_value());
        EXPECT_EQ(otherAnswer.receipt.node->handleID, secondDigest);
        EXPECT_NE(otherAnswer.receipt.node->handleID, answer.receipt.node->handleID);
    }
    // Comparing whole vectors also proves that both kinds got as far as adding an entry.
    EXPECT_EQ(firsts, (std::vector<std::string>{firstDigest, firstDigest}));
}

// --- Refusals the fixture's shared table does not hold.

TEST(NativeAuthorityCreateRemoveRename, RefusalsOfNamesAndNodesTheViewDoesNotAdmit) {
    struct Row {
        const char* label;
        Operation operation;
        std::function<Bytes()> payload;
        ErrorCode code;
    };
    // The row lambdas hold this by reference, so it has to be declared before the table and
    // outlive it.
    const auto encoded = [](const auto& payload) { return TrustedXPCVolumeWireCodec::encode(payload); };
    // Several rows break two rules at once, and the expected code then fixes which check comes
    // first. Renaming alpha.txt under the wrong name "beta.txt" into readme.txt, a file, could
    // fail on either ground; noEntry shows that the source is checked before the destination.
    const std::vector<Row> rows{
        {"create: a directory where a file of that name exists", Operation::create,
         [&] { return encoded(TrustedCreatePayload{kDocsID, "alpha.txt", Kind::directory, 0755}); },
         ErrorCode::alreadyExists},
        {"create: a directory where a directory of that name exists", Operation::create,
         [&] { return encoded(TrustedCreatePayload{kRootID, "docs", Kind::directory, 0755}); },
         ErrorCode::alreadyExists},
        {"create: under a file, whatever the name", Operation::create,
         [&] { return encoded(TrustedCreatePayload{kReadmeID, "readme.txt", Kind::directory, 0755}); },
         ErrorCode::notDirectory},
        {"remove: a node the view does not hold", Operation::remove,
         [&] { return encoded(TrustedRemovePayload{kDocsID, repeated('e'), "alpha.txt"}); }, ErrorCode::noEntry},
        {"remove: a directory with children under a wrong name", Operation::remove,
         [&] { return encoded(TrustedRemovePayload{kRootID, kDocsID, "other"}); }, ErrorCode::noEntry},
        {"rename: a node the view does not hold", Operation::rename,
         [&] { return encoded(renameOf(repeated('e'), kDocsID, "alpha.txt", kRootID, "x")); }, ErrorCode::noEntry},
        {"rename: a destination parent the view does not hold", Operation::rename,
         [&] { return encoded(renameOf(kAlphaID, kDocsID, "alpha.txt", repeated('e'), "x")); }, ErrorCode::noEntry},
        {"rename: a replaced node the view does not hold", Operation::rename,
         [&] { return encoded(renameOf(kAlphaID, kDocsID, "alpha.txt", kDocsID, "beta.txt", repeated('e'))); },
         ErrorCode::noEntry},
        {"rename: the root as the replaced node", Operation::rename,
         [&] { return encoded(renameOf(kAlphaID, kDocsID, "alpha.txt", kDocsID, "beta.txt", kRootID)); },
         ErrorCode::invalidArgument},
        {"rename: a wrong source name checked before the destination", Operation::rename,
         [&] { return encoded(renameOf(kAlphaID, kDocsID, "beta.txt", kReadmeID, "x")); }, ErrorCode::noEntry},
        {"rename: a file destination checked before the replaced node", Operation::rename,
         [&] { return encoded(renameOf(kAlphaID, kDocsID, "alpha.txt", kReadmeID, "x", kDocsID)); },
         ErrorCode::notDirectory},
    };
    // All rows share one volume, which works only because a refusal changes nothing; a row that
    // left a trace would disturb the rows after it.
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto published = volume.store().publishedView();
        const auto decisions = volume.decisionIDs();
        // A new mutation ID for each row, so that no row can be taken for a repeat of an earlier
        // one.
        const std::string mutationID = "r-" + std::to_string(++n);
        const auto failure = dataPlaneFailure(
            [&] { volume.send(session, mutationOf(volume, session, row.operation, row.payload(), mutationID)); });
        // The failure is empty when the request passed, so this must stop before the code is read.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), row.code);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(volume.store().publishedView(), published);
        EXPECT_EQ(volume.decisionIDs(), decisions);
        // The view and decisions could match even if a candidate had been prepared and left
        // behind, so pending candidates are checked separately.
        EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
    }
}

// --- A read-only mount.

// A session on a mount opened read-only through "cartridge.prepare" and
// "cartridge.commit".
NativeAuthoritySession readOnlySession(const NativeAuthorityVolume& volume) {
    // Opening takes two steps, and the session is put together from both replies. The checks use
    // EXPECT because the ASSERT macros return without a value, which a function with a result
    // cannot do.
    NativeAuthoritySession session;
    session.peerSessionBindingHash = repeated('b');
    session.peer = mountAdapterPeer('7');
    const Reply prepared = volume.authority().dataPlane(
        cartridgeRequest(volume, Operation::prepareCartridge, "ro-prepare", "ro-1",
                         openCartridgePayload(enrolledCartridge(volume), true)),
        session.peer);
    EXPECT_TRUE(prepared.ok());
    // The provisional access from the prepare reply has to go back with the commit; without it the
    // commit would not say which prepared mount it means.
    const auto provisional = prepared.provisionalAccess().value();
    const auto opened =
        TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(prepared.payload());
    EXPECT_TRUE(opened.session.readOnly);
    // Uses the mutation ID of the prepare, "ro-1", under a request seed of its own, and carries no
    // payload.
    const Reply committed = volume.authority().dataPlane(
        cartridgeRequest(volume, Operation::commitCartridge, "ro-commit", "ro-1", {}, provisional), session.peer);
    EXPECT_TRUE(committed.ok());
    // The final mount access comes from the commit reply, while the scope and lease ID come from
    // the payload of the prepare reply.
    session.mount = committed.mountAccess().value();
    session.scope = opened.scope;
    session.leaseID = opened.scope.leaseID;
    return session;
}

// The mount refuses every change with the translation of the store's
// readOnly, never as a stale lease, and nothing is prepared or decided;
// the same session still reads.
TEST(NativeAuthorityCreateRemoveRename, ReadOnlyMountRefusesCreateRemoveAndRename) {
    struct Row {
        const char* label;
        Operation operation;
        std::function<Bytes()> payload;
    };
    const auto encoded = [](const auto& payload) { return TrustedXPCVolumeWireCodec::encode(payload); };
    // The remove payload is the one that the plan test above prepares successfully, so it is the
    // mount, not the payload, that gets it refused.
    const std::vector<Row> rows{
        {"rename", Operation::rename,
         [&] { return encoded(renameOf(kAlphaID, kDocsID, "alpha.txt", kRootID, "gamma.txt")); }},
        {"create", Operation::create,
         [&] { return encoded(TrustedCreatePayload{kDocsID, "new", Kind::file, 0644}); }},
        {"remove", Operation::remove, [&] { return encoded(TrustedRemovePayload{kDocsID, kBetaID, "beta.txt"}); }},
    };
    NativeAuthorityVolume volume;
    const auto session = readOnlySession(volume);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto published = volume.store().publishedView();
        const auto decisions = volume.decisionIDs();
        const std::string mutationID = "ro-m-" + std::to_string(++n);
        const auto failure = dataPlaneFailure(
            [&] { volume.send(session, mutationOf(volume, session, row.operation, row.payload(), mutationID)); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::permissionDenied);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(volume.store().publishedView(), published);
        EXPECT_EQ(volume.decisionIDs(), decisions);
        EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
    }
    // A successful read through the same session shows that its scope and lease were still live,
    // so the refusals above came from the mount being read-only.
    const auto read = volume.send(session, volume.request(session, Operation::lookup,
                                                          trusted_ipc::TrustedLookupPayload{kDocsID, "alpha.txt"},
                                                          "ro-lookup"));
    EXPECT_TRUE(read.ok());
}

}  // namespace native_authority_create_remove_rename_tests
}  // namespace orvel::trusted_core_service
