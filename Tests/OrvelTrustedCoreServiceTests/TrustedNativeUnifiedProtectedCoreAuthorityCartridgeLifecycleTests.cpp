/*
 * Runs cartridge requests against a backend and checks three things for each: the reply, the
 * store's recovered state and the decision written to the journal. A prepare yields a provisional
 * access that a later commit or abort must present, while a recover starts from the cartridge
 * descriptor and an existing mount. Requests normally go through sendAs and the data plane; cases
 * that the dispatcher screens out call the lifecycle handler directly. A refusal arrives as an
 * exception that dataPlaneFailure turns into a value, and an unchanged count of applied decisions
 * then shows that nothing was written. The tests build their own volumes and share only the
 * constant peer.
 */
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestAccess.hpp"
#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAttributesPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgeReply.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"

// "cartridge.prepare", "cartridge.commit", "cartridge.abort" and
// "cartridge.recover" through the data plane of a composed backend over a
// small enrolled volume.
namespace orvel::trusted_core_service {
namespace native_authority_cartridge_lifecycle_tests {

using namespace native_authority_test_support;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using trusted_ipc::TrustedXPCProvisionalMountAccess;
using LifecycleKind = TrustedUnifiedLifecycleSuccessor::Kind;
using ProvisionalKind = TrustedUnifiedProvisionalMountChange::Kind;
using BackendAccess = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
using trusted_ipc::TrustedOpenCartridgeReply;
using trusted_ipc::TrustedXPCVolumeWireCodec;

// The peer whose recovery identity is 64 "1"s.
const trusted_ipc::TrustedXPCPeerAuthorityContext& onesPeer() {
    // Built once and returned by reference, so it can serve as a default argument. The seed '1'
    // enters the digests written out in the tests below; another seed would make those literals
    // wrong.
    static const auto peer = mountAdapterPeer('1');
    return peer;
}

// Hands out a reference into the store, so what it shows can change with the next request. Tests
// that compare before and after therefore copy the member they need, as with provisionalMounts.
const TrustedUnifiedRecoveredState& stateOf(const NativeAuthorityVolume& volume) {
    return Access::state(volume.store());
}

// The journal's decision named `decisionID`, if any.
std::optional<TrustedUnifiedDecision> decisionNamed(const NativeAuthorityVolume& volume,
                                                    const std::string& decisionID) {
    // Walks the journal in the order of its sequences and stops at the first decision with the
    // name. Events that hold something other than a decision give a null pointer from std::get_if
    // and are passed over.
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
        if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
            // The pointer leads into the record local to this iteration, so the decision is
            // returned as a copy.
            if (decision->decisionID == decisionID) return *decision;
        }
    }
    return std::nullopt;
}

// A refusal leaves this function as an exception. Callers that expect one wrap the call in
// dataPlaneFailure; elsewhere it ends the test.
Reply sendAs(const NativeAuthorityVolume& volume, const Request& request,
             const trusted_ipc::TrustedXPCPeerAuthorityContext& peer = onesPeer()) {
    return volume.authority().dataPlane(request, peer);
}

// Prepares mutation `mutationID` for the connection `binding` and answers its provisional access.
TrustedXPCProvisionalMountAccess prepare(const NativeAuthorityVolume& volume, const std::string& mutationID = "m-1",
                                         const std::string& binding = repeated('b'), bool readOnly = false) {
    // The request is seeded with "prepare-" and the mutation, so prepare(volume, "m-2") sends the
    // request seeded "prepare-m-2". A test can build the same request again by hand to get a
    // replay.
    const Reply reply = sendAs(volume, cartridgeRequest(volume, Operation::prepareCartridge, "prepare-" + mutationID,
                                                        mutationID, openCartridgePayload(enrolledCartridge(volume),
                                                                                         readOnly),
                                                        std::nullopt, binding));
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. A failed check is recorded here and the function goes on.
    EXPECT_TRUE(reply.ok());
    const auto access = reply.provisionalAccess();
    EXPECT_TRUE(access.has_value());
    // Without an access an empty one is returned, so a failed prepare shows up as failed
    // expectations and not as a bad optional access.
    return access.value_or(TrustedXPCProvisionalMountAccess{});
}

// `fields` as a request whose digests are recomputed over them.
Request withDigests(Request::Fields fields) {
    // A request altered after it was built still carries the digests of its former fields. Both
    // are computed from one draft of the altered fields and then stored, so that a test reaches
    // the check it is after and not a digest mismatch.
    const Request draft = Request::fromStoredFields(fields);
    fields.replayDigest = draft.computedReplayDigest();
    fields.requestDigest = draft.computedRequestDigest();
    return Request::fromStoredFields(std::move(fields));
}

// --- Prepare

// The provisional mount is named by the recovery identity and the mutation
// alone; the session answered already names the lease a commit acquires.
TEST(NativeAuthorityCartridgeLifecyclePrepare, RecordsTheProvisionalMountAndAnswersItsSession) {
    NativeAuthorityVolume volume;
    // The mutation "m-1" is fixed because the two digests expected below are taken over it.
    const Request request = cartridgeRequest(volume, Operation::prepareCartridge, "prepare", "m-1",
                                             openCartridgePayload(enrolledCartridge(volume)));
    const Reply reply = sendAs(volume, request);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.code(), "ok");  // the wire text of no code
    EXPECT_EQ(reply.message(), "cartridge.prepare");
    EXPECT_FALSE(reply.fields().replayed);
    EXPECT_FALSE(reply.mountAccess().has_value());

    const auto access = reply.provisionalAccess();
    ASSERT_TRUE(access);
    // "provisional-" and the first 44 hex digits of SHA-256(64 "1"s + ":m-1").
    EXPECT_EQ(access->provisionalID, "provisional-364fc2d74c945f4d1b1a16f96320ffd1f55cdf5f1f04");
    // The prefix has 12 characters, and 12 + 44 = 56.
    EXPECT_EQ(access->provisionalID.size(), 56u);
    // The mount minted from SHA-256("cartridge:" + 64 "1"s + ":m-1").
    EXPECT_EQ(access->mountID,
              trusted_ipc::TrustedWireMountID::minted(
                  "8836a2a1ca7138d6316316fd879cdf4abfd1bfdd6040aa4cddcb6424ca1134a2")
                  .rawValue());
    // The provisional mount lives for 300000 ms from the volume's clock, which has not been moved
    // here.
    EXPECT_EQ(access->expiresAtMilliseconds, kAuthorityNow + 300000);
    EXPECT_EQ(access->activePeerSessionBindingHash, repeated('b'));
    // Equal capabilities would let the holder of one do the work of the other, and the swapped
    // rows of the refusal test would change nothing.
    EXPECT_NE(access->commitCapability, access->abortCapability);

    const auto& provisional = stateOf(volume).provisionalMounts.at(access->provisionalID);
    EXPECT_EQ(provisional.mountID, access->mountID);
    EXPECT_EQ(provisional.commitCapability, access->commitCapability);
    // Until a commit the mount exists only among the provisional ones, although its final
    // identifier has already been answered.
    EXPECT_FALSE(stateOf(volume).mounts.contains(access->mountID));

    const auto answered =
        trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(reply.payload());
    // The access in the reply, the session in its payload and the stored provisional mount are
    // three copies of one result. They are checked against each other because the client uses the
    // first for the commit and the second for its later requests.
    EXPECT_EQ(answered.session.access.mountID, access->mountID);
    EXPECT_EQ(answered.session.access.leaseID, provisional.leaseID);
    EXPECT_EQ(answered.session.access.viewHash, volume.genesis().viewHash);
    EXPECT_EQ(answered.scope.mountIncarnationID, access->mountIncarnationID);
    EXPECT_EQ(answered.scope.leaseID, provisional.leaseID);
    EXPECT_EQ(answered.scope.accountID, volume.enrollment().accountID);
    EXPECT_EQ(answered.session.volumeUUID, volume.enrollment().cartridgeVolumeUUID);
    EXPECT_EQ(answered.session.root.inode, kRootInode);
    // The session already names a lease that nobody holds yet. The commit acquires it under this
    // same identifier, so the client needs no second session.
    EXPECT_FALSE(stateOf(volume).leases.contains(provisional.leaseID));

    // The decision identifier is "xpc-cartridge-prepare-" followed by the mutation identifier,
    // which is how the tests find a decision in the journal.
    const auto decision = decisionNamed(volume, "xpc-cartridge-prepare-m-1");
    ASSERT_TRUE(decision);
    // A prepare touches neither mounts nor leases, so its single change is the provisional one.
    EXPECT_TRUE(decision->lifecycles.empty());
    ASSERT_EQ(decision->provisionalMountChanges.size(), 1u);
    EXPECT_EQ(decision->provisionalMountChanges[0].kind, TrustedUnifiedProvisionalMountChange::Kind::prepare);
}

// The same request again is answered from the replay table with the same
// provisional mount; the same mutation under a new request makes the same
// decision identifier with other content, which the store refuses.
TEST(NativeAuthorityCartridgeLifecyclePrepare, RepeatIsReplayedAndAReusedMutationIsRefused) {
    NativeAuthorityVolume volume;
    const Request request = cartridgeRequest(volume, Operation::prepareCartridge, "prepare", "m-1",
                                             openCartridgePayload(enrolledCartridge(volume)));
    const Reply first = sendAs(volume, request);
    ASSERT_TRUE(first.ok());
    // Taken after the first prepare, so neither the replay nor the refused reuse may add to it.
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();

    const Reply again = sendAs(volume, request);
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(again.fields().replayed);
    // The same access, capabilities included, must come back. Newly minted capabilities would not
    // fit the provisional mount that the store already holds.
    EXPECT_EQ(again.provisionalAccess(), first.provisionalAccess());
    EXPECT_EQ(again.payload(), first.payload());
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);

    // A copy, since the comparison after the refusal would otherwise hold the live map against
    // itself.
    const auto provisional = stateOf(volume).provisionalMounts;
    const auto failure = dataPlaneFailure([&] {
        // The new seed makes this another request, so the replay table does not answer it. The
        // unchanged mutation leads again to the decision "xpc-cartridge-prepare-m-1", which is
        // already taken by the first request.
        sendAs(volume, cartridgeRequest(volume, Operation::prepareCartridge, "prepare-again", "m-1",
                                        openCartridgePayload(enrolledCartridge(volume))));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::replayConflict);
    EXPECT_EQ(stateOf(volume).provisionalMounts, provisional);
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// A descriptor that names another cartridge than the enrolment's is refused
// and changes nothing.
TEST(NativeAuthorityCartridgeLifecyclePrepare, RefusesAnotherCartridge) {
    NativeAuthorityVolume volume;
    const TrustedUnifiedEnrollment enrolled = volume.enrollment();
    const auto otherUUID = platform::crypto::Uuid::fromBytes({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    struct Row {
        const char* name;
        trusted_ipc::TrustedCartridgeDescriptor cartridge;
    };
    // Each row changes one of the descriptor's three fields and keeps the other two as enrolled,
    // so a comparison left out for any one field would let its row through.
    const std::vector<Row> rows{
        {"volume", {otherUUID, enrolled.namespaceDigest, enrolled.genesisViewHash}},
        {"namespace", {enrolled.cartridgeVolumeUUID, repeated('c'), enrolled.genesisViewHash}},
        {"view", {enrolled.cartridgeVolumeUUID, enrolled.namespaceDigest, repeated('c')}},
    };
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    // These are the two operations whose payload is a cartridge descriptor. The volume has no
    // mount, so a recover that looked for one first would answer noEntry; permissionDenied shows
    // that the descriptor is judged before that.
    for (const auto operation : {Operation::prepareCartridge, Operation::recoverCartridge}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(trusted_ipc::wireText(operation)) + " " + row.name);
            const auto failure = dataPlaneFailure([&] {
                sendAs(volume,
                       cartridgeRequest(volume, operation, row.name, "m-1", openCartridgePayload(row.cartridge)));
            });
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code(), ErrorCode::permissionDenied);
            EXPECT_EQ(failure->message(), "");
        }
    }
    EXPECT_TRUE(stateOf(volume).provisionalMounts.empty());
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// --- Commit and abort

// A commit makes the mount bound to the connection recorded at prepare and
// acquires the lease the prepared session names, expiring 300000 ms after
// the commit; the prepared session then serves.
TEST(NativeAuthorityCartridgeLifecycleCommit, MountsAndAcquiresThePreparedLease) {
    NativeAuthorityVolume volume;
    const Request prepared = cartridgeRequest(volume, Operation::prepareCartridge, "prepare", "m-1",
                                              openCartridgePayload(enrolledCartridge(volume)));
    const Reply prepareReply = sendAs(volume, prepared);
    // An absent access makes value() throw, which ends the test here, before a commit without its
    // credentials is tried.
    const auto provisional = prepareReply.provisionalAccess().value();
    const auto opened =
        trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(prepareReply.payload());

    // Moving the clock between prepare and commit separates the two possible starting points of
    // the lease: counted from the prepare it would end at 300000, counted from the commit at
    // 305000.
    volume.now += 5000;
    const Reply reply =
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.message(), "cartridge.commit");
    EXPECT_FALSE(reply.fields().replayed);
    // A commit answers no session of its own. The one from the prepare reply stays in use, which
    // the attributes request below relies on.
    EXPECT_TRUE(reply.payload().empty());
    EXPECT_FALSE(reply.provisionalAccess().has_value());
    const auto mount = reply.mountAccess();
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mountID, provisional.mountID);
    EXPECT_EQ(mount->mountIncarnationID, provisional.mountIncarnationID);
    EXPECT_EQ(mount->activePeerSessionBindingHash, repeated('b'));
    EXPECT_EQ(mount->rebindCapability.size(), 64u);

    const auto& state = stateOf(volume);
    // The commit uses the provisional mount up: the entry is gone in the same state in which the
    // mount appears.
    EXPECT_FALSE(state.provisionalMounts.contains(provisional.provisionalID));
    EXPECT_EQ(state.mounts.at(mount->mountID).activePeerSessionBindingHash, repeated('b'));
    // Looked up under the lease named in the prepare reply; at() throws if the commit acquired
    // some other lease.
    const auto& lease = state.leases.at(opened.session.access.leaseID);
    EXPECT_EQ(lease.mountID, mount->mountID);
    EXPECT_EQ(lease.expiresAtMilliseconds, kAuthorityNow + 5000 + 300000);

    const auto decision = decisionNamed(volume, "xpc-cartridge-commit-m-1");
    ASSERT_TRUE(decision);
    ASSERT_EQ(decision->lifecycles.size(), 2u);
    // The order matters as well as the number: the acquire refers to the mount that the successor
    // before it creates.
    EXPECT_EQ(decision->lifecycles[0].kind, LifecycleKind::mount);
    EXPECT_EQ(decision->lifecycles[1].kind, LifecycleKind::acquire);
    EXPECT_EQ(decision->lifecycles[1].leaseID, opened.session.access.leaseID);

    // The prepared session's scope is live.
    NativeAuthoritySession session;
    // The session is put together by hand from the prepare reply alone, to show that the scope
    // handed out before the commit is the one that works after it.
    session.peerSessionBindingHash = repeated('b');
    session.peer = onesPeer();
    session.scope = opened.scope;
    const trusted_ipc::TrustedAttributesPayload rootAttributes{kRootID};
    const Reply root = volume.send(session, volume.request(session, Operation::attributes, rootAttributes, "root"));
    EXPECT_TRUE(root.ok());

    // A repeated commit is answered from the replay table.
    const Reply again =
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional));
    // The arguments are those of the first commit, so the request is the same. Its provisional
    // mount is already gone, so only the recorded answer can make this succeed.
    EXPECT_TRUE(again.fields().replayed);
    EXPECT_EQ(again.mountAccess(), mount);
}

// An abort drops the provisional mount; no mount is made and a commit
// afterwards finds nothing to commit.
TEST(NativeAuthorityCartridgeLifecycleCommit, AbortDropsTheProvisionalMount) {
    NativeAuthorityVolume volume;
    const auto provisional = prepare(volume);
    const Reply reply =
        sendAs(volume, cartridgeRequest(volume, Operation::abortCartridge, "abort", "m-1", {}, provisional));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.message(), "cartridge.abort");
    EXPECT_TRUE(reply.payload().empty());
    EXPECT_FALSE(reply.mountAccess().has_value());
    EXPECT_FALSE(reply.provisionalAccess().has_value());
    EXPECT_TRUE(stateOf(volume).provisionalMounts.empty());
    EXPECT_FALSE(stateOf(volume).mounts.contains(provisional.mountID));
    // An abort is journaled under its own prefix, so it does not collide with the prepare decision
    // for the same mutation "m-1".
    EXPECT_TRUE(decisionNamed(volume, "xpc-cartridge-abort-m-1").has_value());

    // Any refusal will do here, as the code is not compared; what counts is that the commit does
    // not go through and, below, that no mount appears.
    EXPECT_TRUE(dataPlaneFailure([&] {
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional));
    }));
    EXPECT_FALSE(stateOf(volume).mounts.contains(provisional.mountID));
}

// Each refusal of a commit or abort leaves the provisional mount as it was.
TEST(NativeAuthorityCartridgeLifecycleCommit, RefusesTheWrongCapabilityMountOrConnection) {
    // A row says how the presented access is altered, who sends it and when. The last two members
    // have defaults, so most rows describe the preparing peer at the time of the prepare.
    struct Row {
        const char* name;
        Operation operation;
        void (*change)(TrustedXPCProvisionalMountAccess&);
        std::string binding;
        ErrorCode code;
        char recoverySeed = '1';     // the presenting peer's recovery identity
        std::int64_t later = 0;      // how long after the prepare it is sent
    };
    // Exchanging both capabilities lets one function serve the commit row and the abort row: each
    // operation then finds the other's capability in its place.
    const auto swap = [](TrustedXPCProvisionalMountAccess& a) { std::swap(a.commitCapability, a.abortCapability); };
    const auto otherMount = [](TrustedXPCProvisionalMountAccess& a) { a.mountID = repeated('d'); };
    const auto otherIncarnation = [](TrustedXPCProvisionalMountAccess& a) { a.mountIncarnationID = repeated('d'); };
    const auto same = [](TrustedXPCProvisionalMountAccess&) {};
    // The codes fall into two groups. A capability, mount or incarnation that does not match is
    // permissionDenied; another connection, another recovery identity or a time past the life of
    // the provisional mount is staleLease.
    const std::vector<Row> rows{
        {"commit with the abort capability", Operation::commitCartridge, swap, repeated('b'),
         ErrorCode::permissionDenied},
        {"abort with the commit capability", Operation::abortCartridge, swap, repeated('b'),
         ErrorCode::permissionDenied},
        {"commit of another mount", Operation::commitCartridge, otherMount, repeated('b'),
         ErrorCode::permissionDenied},
        {"abort of another incarnation", Operation::abortCartridge, otherIncarnation, repeated('b'),
         ErrorCode::permissionDenied},
        {"commit from another connection", Operation::commitCartridge, same, repeated('c'), ErrorCode::staleLease},
        // The store holds the provisional mount for the recovery identity
        // that prepared it, and only until its expiry.
        {"commit by another recovery identity", Operation::commitCartridge, same, repeated('b'),
         ErrorCode::staleLease, '2'},
        {"abort by another recovery identity", Operation::abortCartridge, same, repeated('b'), ErrorCode::staleLease,
         '2'},
        {"commit at the expiry", Operation::commitCartridge, same, repeated('b'), ErrorCode::staleLease, '1', 300000},
        {"abort at the expiry", Operation::abortCartridge, same, repeated('b'), ErrorCode::staleLease, '1', 300000},
    };
    // All rows share one volume and one provisional mount. This works only because a refusal
    // leaves the mount alone; a row that went through would take it away from the rows after it.
    NativeAuthorityVolume volume;
    const auto provisional = prepare(volume);
    const auto before = stateOf(volume).provisionalMounts;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Altered on a copy, so the change of one row does not carry over to the next.
        auto presented = provisional;
        row.change(presented);
        // With 300000 added the clock stands exactly at the expiry, and the request is already
        // refused: the last millisecond that would serve is 299999 after the prepare.
        volume.now += row.later;
        const auto failure = dataPlaneFailure([&] {
            sendAs(volume, cartridgeRequest(volume, row.operation, row.name, "m-1", {}, presented, row.binding),
                   mountAdapterPeer(row.recoverySeed));
        });
        // The clock is put back before any assertion and before the next row, which would
        // otherwise find the provisional mount expired whatever it is meant to test.
        volume.now -= row.later;
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), row.code);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(stateOf(volume).provisionalMounts, before);
    }

    // Without a capability the request is refused before the store is asked.
    for (const auto operation : {Operation::commitCartridge, Operation::abortCartridge}) {
        SCOPED_TRACE(trusted_ipc::wireText(operation));
        auto fields = cartridgeRequest(volume, operation, "no-capability", "m-1", {}, provisional).fields();
        fields.provisionalCapability.reset();
        // The digests are made anew after the capability is removed, so the refusal is for the
        // missing field and not for a digest that no longer fits.
        const auto failure = dataPlaneFailure([&] { sendAs(volume, withDigests(std::move(fields))); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
        EXPECT_EQ(stateOf(volume).provisionalMounts, before);
    }

    // The request check refuses three of the four fields as a broken group;
    // the handler itself refuses any one missing, with no message.
    using Field = std::optional<std::string> Request::Fields::*;
    // Pointers to members let one loop clear each field in turn. All four are optional strings, so
    // a single pointer type covers them.
    const std::vector<std::pair<const char*, Field>> fields{
        {"provisionalID", &Request::Fields::provisionalID},
        {"provisionalMountID", &Request::Fields::provisionalMountID},
        {"provisionalMountIncarnationID", &Request::Fields::provisionalMountIncarnationID},
        {"provisionalCapability", &Request::Fields::provisionalCapability},
    };
    // The calls below bypass the data plane, so the count shows that the handler too stops before
    // it writes.
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    for (const auto operation : {Operation::commitCartridge, Operation::abortCartridge}) {
        for (const auto& [name, field] : fields) {
            SCOPED_TRACE(std::string(trusted_ipc::wireText(operation)) + " without " + name);
            auto stored = cartridgeRequest(volume, operation, std::string("without-") + name, "m-1", {}, provisional)
                              .fields();
            (stored.*field).reset();
            const Request request = withDigests(std::move(stored));
            // Going through sendAs would end at the request check. The direct call is what puts an
            // incomplete group of fields before the handler.
            const auto failure = dataPlaneFailure(
                [&] { BackendAccess::cartridgeLifecycle(volume.authority(), request, operation, onesPeer()); });
            ASSERT_TRUE(failure);
            // The whole failure is compared with one built from the code alone, so an added
            // message would fail the check too.
            EXPECT_EQ(*failure, Failure(ErrorCode::invalidArgument));
        }
    }
    EXPECT_EQ(stateOf(volume).provisionalMounts, before);
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// --- Recover

struct RecoverRow {
    const char* name;
    bool detached;       // the connection went before the recover
    bool leaseExpired;   // the mount's lease ran out before the recover
    // The lifecycle changes expected in the decision, in journal order. Empty means that the
    // recover still writes a decision but changes neither mount nor lease.
    std::vector<LifecycleKind> successors;
};

// A recover rebinds only a detached mount and acquires only when the mount
// has no live lease; it answers the session on the lease it ends with.
TEST(NativeAuthorityCartridgeLifecycleRecover, AddsRebindAndAcquireOnlyWhenNeeded) {
    // Two conditions, each present or absent, give four rows, and each condition adds its own
    // successor independently. With both present the rebind comes before the acquire, so the lease
    // is acquired on the connection just bound.
    const std::vector<RecoverRow> rows{
        {"bound, leased", false, false, {}},
        {"detached, leased", true, false, {LifecycleKind::rebind}},
        {"bound, lease expired", false, true, {LifecycleKind::acquire}},
        {"detached, lease expired", true, true, {LifecycleKind::rebind, LifecycleKind::acquire}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession('b', onesPeer());
        // Enough for the lease from mountSession to end; its life is shorter than the 300000 ms a
        // recover grants, which is why 120000 suffices.
        if (row.leaseExpired) volume.now += 120000;
        // Ends the connection on the backend's side, which leaves the mount detached but still
        // recoverable. The clock has been moved before this in the row that has both conditions.
        if (row.detached) volume.authority().connectionInvalidated(trusted_ipc::TrustedXPCRole::mountAdapter,
                                                                   session.peerSessionBindingHash);
        // The recover of a detached mount comes over a new connection. The bound rows keep the old
        // one, since a recover from there must not produce a rebind.
        const std::string binding = row.detached ? repeated('c') : session.peerSessionBindingHash;

        const Request request =
            cartridgeRequest(volume, Operation::recoverCartridge, "recover", "r-1",
                             openCartridgePayload(enrolledCartridge(volume)), std::nullopt, binding);
        const Reply reply = sendAs(volume, request);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.message(), "cartridge.recover");
        EXPECT_FALSE(reply.provisionalAccess().has_value());
        const auto mount = reply.mountAccess();
        ASSERT_TRUE(mount);
        EXPECT_EQ(mount->mountID, session.mount.mountID);
        EXPECT_EQ(mount->mountIncarnationID, session.mount.mountIncarnationID);
        // The client's existing rebind capability stays valid through a recover, with or without a
        // rebind.
        EXPECT_EQ(mount->rebindCapability, session.mount.rebindCapability);
        EXPECT_EQ(mount->activePeerSessionBindingHash, binding);

        // The decision is required in every row, also in the one without successors: the journal
        // entry is what makes the recover repeatable.
        const auto decision = decisionNamed(volume, "xpc-cartridge-recover-r-1");
        ASSERT_TRUE(decision);
        std::vector<LifecycleKind> kinds;
        for (const auto& successor : decision->lifecycles) kinds.push_back(successor.kind);
        EXPECT_EQ(kinds, row.successors);

        const auto answered =
            trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(reply.payload());
        EXPECT_EQ(answered.scope.mountID, session.mount.mountID);
        // A lease that has run out is not extended but replaced, under a new identifier that ends
        // 300000 ms after the current clock. A live lease is answered as it is.
        if (row.leaseExpired) {
            EXPECT_NE(answered.scope.leaseID, session.leaseID);
            EXPECT_EQ(stateOf(volume).leases.at(answered.scope.leaseID).expiresAtMilliseconds,
                      volume.now.load() + 300000);
        } else {
            EXPECT_EQ(answered.scope.leaseID, session.leaseID);
        }
        // The reply alone could name a binding that was never stored, so the mount in the state is
        // checked too.
        EXPECT_EQ(stateOf(volume).mounts.at(session.mount.mountID).activePeerSessionBindingHash, binding);
    }
}

TEST(NativeAuthorityCartridgeLifecycleRecover, RefusesWithoutARecoverableMount) {
    NativeAuthorityVolume volume;
    const auto failure = dataPlaneFailure([&] {
        sendAs(volume, cartridgeRequest(volume, Operation::recoverCartridge, "recover", "r-1",
                                        openCartridgePayload(enrolledCartridge(volume))));
    });
    ASSERT_TRUE(failure);
    // The descriptor passes, because it is the enrolled one, and the refusal comes from the search
    // for a mount. This keeps "no such mount" apart from "not this cartridge".
    EXPECT_EQ(failure->code(), ErrorCode::noEntry);
}

// A recoverable mount the store answers though it cannot be recovered: one
// with neither an active nor a detached connection, and one whose stored
// identifier is not a mount identifier. Each is refused and nothing is
// decided.
TEST(NativeAuthorityCartridgeLifecycleRecover, RefusesAMountWithoutConnectionsOrWithAnUnreadableIdentifier) {
    struct Row {
        const char* name;
        void (*change)(TrustedUnifiedRecoveredState&, const std::string& mountID);
        ErrorCode code;
    };
    // The two rows differ in their codes: unavailable for a mount with no connection on record,
    // invalidArgument for an identifier that cannot be read.
    const std::vector<Row> rows{
        {"neither binding",
         [](TrustedUnifiedRecoveredState& state, const std::string& mountID) {
             // With both bindings cleared the mount is neither bound nor detached, so the recover
             // can neither keep a connection nor tell which one to rebind from.
             auto& mount = state.mounts.at(mountID);
             mount.activePeerSessionBindingHash.reset();
             mount.detachedPeerSessionBindingHash.reset();
         },
         ErrorCode::unavailable},
        // Upper-case hex: no lease names it, so the recover would mint one.
        {"unreadable identifier",
         [](TrustedUnifiedRecoveredState& state, const std::string& mountID) {
             // Copied by value, because the erase on the next line destroys the stored element.
             // The altered mount is then stored under its own new identifier, as the map expects.
             auto mount = state.mounts.at(mountID);
             state.mounts.erase(mountID);
             // Going through unsigned char keeps the argument of std::toupper within the range for
             // which it is defined.
             for (auto& c : mount.mountID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             state.mounts.emplace(mount.mountID, mount);
         },
         ErrorCode::invalidArgument},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession('b', onesPeer());
        // stateOf gives a constant reference, so the edit is made on a copy that
        // setJournalPosition then puts in place.
        auto state = stateOf(volume);
        row.change(state, session.mount.mountID);
        // Only the state is replaced; head and last checkpoint sequence are read back from the
        // store and handed in as they were.
        Access::setJournalPosition(volume.store(), std::move(state), Access::head(volume.store()),
                                   Access::lastCheckpointSequence(volume.store()));
        const auto decisions = stateOf(volume).appliedDecisionHashes.size();

        const auto failure = dataPlaneFailure([&] {
            sendAs(volume, cartridgeRequest(volume, Operation::recoverCartridge, "recover", "r-1",
                                            openCartridgePayload(enrolledCartridge(volume))));
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, Failure(row.code));
        EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
        // The count could stay the same through some other route, so the journal is searched for
        // the recover's own decision as well.
        EXPECT_FALSE(decisionNamed(volume, "xpc-cartridge-recover-r-1").has_value());
    }
}

// --- Refusals common to the four operations

// A backend clock before 1970 refuses every operation after the replay
// lookup, so a repeated commit is still answered.
TEST(NativeAuthorityCartridgeLifecycle, ClockBefore1970RefusesNewWorkButAnswersRepeats) {
    NativeAuthorityVolume volume;
    // The order of these steps matters: "m-1" is committed so that the recover has a mount, "m-2"
    // stays provisional for the late requests, and "m-4" is prepared only to be aborted. Commit,
    // abort and recover thus each leave a recorded answer to repeat.
    const auto provisional = prepare(volume);
    const Request commit = cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional);
    ASSERT_TRUE(sendAs(volume, commit).ok());
    const auto second = prepare(volume, "m-2");
    const Request abort =
        cartridgeRequest(volume, Operation::abortCartridge, "abort", "m-4", {}, prepare(volume, "m-4"));
    ASSERT_TRUE(sendAs(volume, abort).ok());
    const Request recover = cartridgeRequest(volume, Operation::recoverCartridge, "recover", "r-0",
                                             openCartridgePayload(enrolledCartridge(volume)));
    ASSERT_TRUE(sendAs(volume, recover).ok());
    // The same request that prepare(volume, "m-2") sent above: same seed "prepare-m-2", mutation
    // and payload. It is therefore a repeat and not a new prepare.
    const Request preparedSecond = cartridgeRequest(volume, Operation::prepareCartridge, "prepare-m-2", "m-2",
                                                    openCartridgePayload(enrolledCartridge(volume)));

    // A second backend over the same stores whose own clock reads -1.
    const auto store = volume.storePointer();
    const auto view = volume.viewPointer();
    // The clock of this backend is its own, so the volume's clock and its backend stay at the
    // ordinary time. The callback captures both pointers by value and so does not depend on the
    // locals around it.
    Authority early(
        store, view, [] { return std::int64_t{-1}; }, nullptr,
        [store, view](const TrustedUnifiedCommitPreflightReceipt& receipt) {
            TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *view);
        });
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    // None of these has been sent before, so the replay table has no answer. Mutation "m-2" is
    // still provisional and a mount exists, so the clock is what is left to refuse them.
    const std::vector<Request> fresh{
        cartridgeRequest(volume, Operation::prepareCartridge, "late-prepare", "m-3",
                         openCartridgePayload(enrolledCartridge(volume))),
        cartridgeRequest(volume, Operation::commitCartridge, "late-commit", "m-2", {}, second),
        cartridgeRequest(volume, Operation::abortCartridge, "late-abort", "m-2", {}, second),
        cartridgeRequest(volume, Operation::recoverCartridge, "late-recover", "r-1",
                         openCartridgePayload(enrolledCartridge(volume))),
    };
    for (const auto& request : fresh) {
        SCOPED_TRACE(request.operation());
        const auto failure = dataPlaneFailure([&] { early.dataPlane(request, onesPeer()); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::unavailable);
    }
    // Commit and abort both name "m-2"; had one of them been decided, the count would have grown.
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);

    // The same request objects as before, so their answers come from the replay table, which is
    // consulted before the clock is judged.
    for (const Request* sent : {&commit, &abort, &recover}) {
        SCOPED_TRACE(sent->operation());
        const Reply again = early.dataPlane(*sent, onesPeer());
        EXPECT_TRUE(again.ok());
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(again.message(), sent->operation());
    }
    // The replayed recover still carries its mount access, since that access does not depend on
    // the time as a provisional one does.
    EXPECT_TRUE(early.dataPlane(recover, onesPeer()).mountAccess().has_value());

    // A repeated prepare hands its provisional mount out only while the
    // store holds it at the backend's time, which no time before 1970 is.
    const auto failure = dataPlaneFailure([&] { early.dataPlane(preparedSecond, onesPeer()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, Failure(ErrorCode::staleLease));
    // Through the volume's own backend the very same request is replayed, so the refusal above
    // came from the time and not from a lost entry.
    EXPECT_TRUE(sendAs(volume, preparedSecond).fields().replayed);
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// A mutation identifier that would make a decision identifier longer than
// the store takes is refused before anything is written.
TEST(NativeAuthorityCartridgeLifecycle, RefusesOverlongMutationIdentifiers) {
    NativeAuthorityVolume volume;
    const auto provisional = prepare(volume);
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    // Even the shortest prefix, "xpc-cartridge-abort-" with 20 characters, brings this to 260,
    // over the limit of 255, so all four operations must refuse it.
    const std::string overlong = "m-" + std::string(238, '7');  // 240 characters: an identifier
    const std::vector<Request> requests{
        cartridgeRequest(volume, Operation::prepareCartridge, "long-prepare", overlong,
                         openCartridgePayload(enrolledCartridge(volume))),
        cartridgeRequest(volume, Operation::commitCartridge, "long-commit", overlong, {}, provisional),
        cartridgeRequest(volume, Operation::abortCartridge, "long-abort", overlong, {}, provisional),
        cartridgeRequest(volume, Operation::recoverCartridge, "long-recover", overlong,
                         openCartridgePayload(enrolledCartridge(volume))),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.operation());
        const auto failure = dataPlaneFailure([&] { sendAs(volume, request); });
        ASSERT_TRUE(failure);
        // For commit and abort the provisional access is a valid one, so the length of the
        // mutation identifier is the only thing wrong with the request.
        EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
        EXPECT_EQ(failure->message(), "");
    }
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
    // The one entry left is "m-1" from the start of the test: the prepare added none, and neither
    // commit nor abort took it away.
    EXPECT_EQ(stateOf(volume).provisionalMounts.size(), 1u);
}

// --- The decisions

// The decision a cartridge `request` of the ones peer makes under `prefix`
// against the genesis view, before its operation's changes are added.
TrustedUnifiedDecision expectedCartridgeDecision(const NativeAuthorityVolume& volume, const Request& request,
                                                 const std::string& prefix, TrustedUnifiedReplayResult result) {
    // Fields not set here keep their defaults. As the tests compare whole decisions, a field the
    // backend fills beyond these and the operation's own changes makes the comparison fail.
    TrustedUnifiedDecision decision;
    // With the prefix "xpc-cartridge-commit-" and mutation "m-1" this gives
    // "xpc-cartridge-commit-m-1". value() throws for a request without a mutation identifier.
    decision.decisionID = prefix + request.fields().mutationID.value();
    // The genesis hash is expected for all four operations, one after the other, so none of them
    // may move the published view.
    decision.expectedViewHash = volume.genesis().viewHash;
    // The key joins identity, operation and request, so the same request identifier under another
    // operation or from another peer is a different entry.
    decision.replayKey = TrustedUnifiedReplayKey{onesPeer().recoveryIdentityHash, request.operation(),
                                                 request.requestID(), 0};
    decision.replayCursorRequestID = request.requestID();
    decision.replayDigest = request.replayDigest();
    decision.replayResult = std::move(result);
    decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    return decision;
}

// Sets only what the successful answers have in common. The caller adds mount or provisional
// fields, and those it leaves alone are thereby expected to be empty.
TrustedUnifiedReplayResult okResult(const std::string& message, Bytes payload = {}) {
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = message;
    result.payload = std::move(payload);
    return result;
}

// For a first answer only: a replayed one would fail the last check. The message of a success is
// the operation's own wire text.
void expectPlainSuccess(const Reply& reply, const Request& request) {
    EXPECT_TRUE(reply.ok());
    EXPECT_FALSE(reply.error().has_value());
    EXPECT_EQ(reply.code(), "ok");  // the wire text of no code
    EXPECT_EQ(reply.message(), request.operation());
    EXPECT_FALSE(reply.fields().replayed);
}

// Each operation journals one decision holding exactly its changes and its
// replayable answer, keyed by the request, against the published view; a
// read-only prepare makes a read-only mount.
TEST(NativeAuthorityCartridgeLifecycle, EachOperationJournalsExactlyItsChangesAndItsAnswer) {
    // The four operations run in one volume and build on each other: the commit needs the first
    // prepare, and the recover needs the mount the commit made.
    NativeAuthorityVolume volume;
    const std::string recoveryIdentity = onesPeer().recoveryIdentityHash;
    const std::string binding = repeated('b');

    // Prepare.
    const Request prepared = cartridgeRequest(volume, Operation::prepareCartridge, "prepare", "m-1",
                                              openCartridgePayload(enrolledCartridge(volume), true));
    const Reply prepareReply = sendAs(volume, prepared);
    expectPlainSuccess(prepareReply, prepared);
    const auto provisional = prepareReply.provisionalAccess().value();
    const auto opened = TrustedXPCVolumeWireCodec::decode<TrustedOpenCartridgeReply>(prepareReply.payload());
    EXPECT_TRUE(opened.session.readOnly);
    // The lease identifier follows from the prepare request, the mount and its incarnation, so it
    // can be computed again here and compared with the one answered.
    EXPECT_EQ(opened.session.access.leaseID,
              BackendAccess::wireLeaseID(prepared, trusted_ipc::TrustedWireMountID::validating(provisional.mountID),
                                         provisional.mountIncarnationID)
                  .rawValue());

    // The expected change is built from the reply, then reused for the commit below. The
    // capabilities are taken from the reply because the test does not derive them itself.
    TrustedUnifiedProvisionalMountChange change;
    change.kind = ProvisionalKind::prepare;
    change.provisionalID = provisional.provisionalID;
    change.mountID = provisional.mountID;
    change.mountIncarnationID = provisional.mountIncarnationID;
    change.recoveryIdentityHash = recoveryIdentity;
    change.peerSessionBindingHash = binding;
    change.commitCapability = provisional.commitCapability;
    change.abortCapability = provisional.abortCapability;
    change.leaseID = opened.session.access.leaseID;
    change.expiresAtMilliseconds = kAuthorityNow + 300000;
    change.readOnly = true;
    {
        // The encoded session is part of the recorded result, so a repeat can return the same
        // payload without building it again.
        auto result = okResult("cartridge.prepare", prepareReply.payload());
        result.provisionalID = provisional.provisionalID;
        result.provisionalMountID = provisional.mountID;
        result.provisionalMountIncarnationID = provisional.mountIncarnationID;
        result.provisionalCommitCapability = provisional.commitCapability;
        result.provisionalAbortCapability = provisional.abortCapability;
        result.provisionalExpiresAtMilliseconds = kAuthorityNow + 300000;
        auto expected = expectedCartridgeDecision(volume, prepared, "xpc-cartridge-prepare-", std::move(result));
        expected.provisionalMountChanges = {change};
        // Equality of the whole decision covers what the single checks elsewhere do not, such as a
        // stray lifecycle change or a wrong replay digest.
        EXPECT_EQ(decisionNamed(volume, expected.decisionID), std::optional(expected));
    }

    // Commit, 5 s later: the mount, then the lease the prepare named.
    volume.now += 5000;
    const Request committed =
        cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional);
    const Reply commitReply = sendAs(volume, committed);
    expectPlainSuccess(commitReply, committed);
    const auto mount = commitReply.mountAccess().value();
    {
        // No payload and no provisional fields: the recorded answer of a commit consists of the
        // mount access alone.
        auto result = okResult("cartridge.commit");
        result.mountID = provisional.mountID;
        result.mountIncarnationID = provisional.mountIncarnationID;
        result.rebindCapability = mount.rebindCapability;
        result.activePeerSessionBindingHash = binding;
        auto expected = expectedCartridgeDecision(volume, committed, "xpc-cartridge-commit-", std::move(result));
        TrustedUnifiedLifecycleSuccessor mounted;
        mounted.kind = LifecycleKind::mount;
        mounted.mountID = provisional.mountID;
        mounted.mountIncarnationID = provisional.mountIncarnationID;
        mounted.peerSessionBindingHash = binding;
        mounted.recoveryIdentityHash = recoveryIdentity;
        mounted.rebindCapability = mount.rebindCapability;
        // The commit request does not say read-only; the value comes from the provisional mount,
        // where the prepare recorded it.
        mounted.readOnly = true;
        TrustedUnifiedLifecycleSuccessor acquired;
        acquired.kind = LifecycleKind::acquire;
        acquired.mountID = provisional.mountID;
        acquired.mountIncarnationID = provisional.mountIncarnationID;
        acquired.peerSessionBindingHash = binding;
        acquired.leaseID = change.leaseID;
        // The lease ends 305000 ms after the prepare, because its 300000 ms start at the commit,
        // 5000 later.
        acquired.leaseExpiresAtMilliseconds = kAuthorityNow + 5000 + 300000;
        expected.lifecycles = {mounted, acquired};
        // The commit's change repeats the prepared one except for its kind. Its expiry therefore
        // stays at 300000 after the prepare and does not follow the lease.
        auto commitChange = change;
        commitChange.kind = ProvisionalKind::commit;
        expected.provisionalMountChanges = {commitChange};
        EXPECT_EQ(decisionNamed(volume, expected.decisionID), std::optional(expected));
    }
    EXPECT_TRUE(stateOf(volume).mounts.at(provisional.mountID).readOnly);

    // Abort of a second prepare: its own change, under the abort kind.
    const auto second = prepare(volume, "m-2");
    const Request aborted = cartridgeRequest(volume, Operation::abortCartridge, "abort", "m-2", {}, second);
    // prepare() gives back only the access, without the lease and the other recorded fields, so
    // the change is read from the journal. The variable holds a copy, as the decision it comes
    // from is a temporary.
    const auto secondChange = decisionNamed(volume, "xpc-cartridge-prepare-m-2").value().provisionalMountChanges.at(0);
    const Reply abortReply = sendAs(volume, aborted);
    expectPlainSuccess(abortReply, aborted);
    {
        // An abort records a bare success: with no mount made, there is no access to replay.
        auto expected = expectedCartridgeDecision(volume, aborted, "xpc-cartridge-abort-", okResult("cartridge.abort"));
        auto abortChange = secondChange;
        abortChange.kind = ProvisionalKind::abort;
        expected.provisionalMountChanges = {abortChange};
        EXPECT_EQ(decisionNamed(volume, expected.decisionID), std::optional(expected));
    }

    // Recover of the committed mount, still bound and leased: no successors,
    // and the session on the lease the commit acquired.
    const Request recovered = cartridgeRequest(volume, Operation::recoverCartridge, "recover", "r-1",
                                               openCartridgePayload(enrolledCartridge(volume), true));
    const Reply recoverReply = sendAs(volume, recovered);
    expectPlainSuccess(recoverReply, recovered);
    // Equal to the access the commit answered, including the rebind capability: recovering a bound
    // and leased mount changes nothing the client holds.
    EXPECT_EQ(recoverReply.mountAccess(), std::optional(mount));
    const auto reopened = TrustedXPCVolumeWireCodec::decode<TrustedOpenCartridgeReply>(recoverReply.payload());
    EXPECT_EQ(reopened.session.access.leaseID, change.leaseID);
    EXPECT_TRUE(reopened.session.readOnly);
    {
        auto result = okResult("cartridge.recover", recoverReply.payload());
        result.mountID = mount.mountID;
        result.mountIncarnationID = mount.mountIncarnationID;
        result.rebindCapability = mount.rebindCapability;
        result.activePeerSessionBindingHash = binding;
        // No lifecycles are added, so the comparison also proves that the decision has none, nor
        // any provisional change.
        const auto expected =
            expectedCartridgeDecision(volume, recovered, "xpc-cartridge-recover-", std::move(result));
        EXPECT_EQ(decisionNamed(volume, expected.decisionID), std::optional(expected));
    }
}

// The digest of recovery identity and mutation names the provisional mount
// by its first 44 digits, and the node a create under the same mutation
// makes on the committed mount by all 64.
TEST(NativeAuthorityCartridgeLifecycle, OneDigestNamesTheProvisionalMountAndTheNodeCreatedUnderTheMutation) {
    // SHA-256 of 64 "1"s + ":m-1".
    const std::string digest = "364fc2d74c945f4d1b1a16f96320ffd1f55cdf5f1f04b78efc4392f2b20fba19";
    NativeAuthorityVolume volume;
    // The identity of the ones peer and the mutation "m-1" together form the digest's input, so
    // both have to stay as they are for the literal above to hold.
    const Reply prepareReply = sendAs(volume, cartridgeRequest(volume, Operation::prepareCartridge, "prepare", "m-1",
                                                               openCartridgePayload(enrolledCartridge(volume))));
    const auto provisional = prepareReply.provisionalAccess().value();
    EXPECT_EQ(provisional.provisionalID, "provisional-" + digest.substr(0, 44));
    EXPECT_EQ(provisional.provisionalID.size(), 56u);
    // The create below needs a live mount and lease, which the scope from the prepare reply has
    // only once the commit is done.
    ASSERT_TRUE(
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional)).ok());

    NativeAuthoritySession session;
    session.peerSessionBindingHash = repeated('b');
    session.peer = onesPeer();
    session.scope = TrustedXPCVolumeWireCodec::decode<TrustedOpenCartridgeReply>(prepareReply.payload()).scope;
    const trusted_ipc::TrustedCreatePayload create{kDocsID, "new", trusted_ipc::TrustedVolumeNodeKind::file, 0644};
    // The create uses mutation "m-1" on purpose, the one already used by prepare and commit. It is
    // a different operation, so the reuse is accepted and the same digest comes out.
    const Reply created = volume.send(
        session, volume.request(session, Operation::create, TrustedXPCVolumeWireCodec::encode(create), "create",
                                std::nullopt, std::string("m-1")));
    ASSERT_TRUE(created.ok());
    const auto node =
        TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(created.payload()).receipt.node;
    ASSERT_TRUE(node.has_value());
    // The full digest, where the provisional identifier carries only its first 44 digits.
    EXPECT_EQ(node->handleID, digest);
}

// The store takes decision identifiers of up to 255 characters: for each
// operation the longest mutation identifier that fits is served, and one
// character more is refused before anything is written.
TEST(NativeAuthorityCartridgeLifecycle, TheLongestFittingMutationIsServedAndOneMoreIsRefused) {
    NativeAuthorityVolume volume;
    // Carries the access from one row to the next, so the order of the rows is fixed: the prepare
    // fills it, the commit uses it up, the abort replaces it, and the recover relies on the mount
    // committed before.
    std::optional<TrustedXPCProvisionalMountAccess> provisional;
    struct Row {
        Operation operation;
        std::string prefix;
    };
    const std::vector<Row> rows{
        {Operation::prepareCartridge, "xpc-cartridge-prepare-"},
        {Operation::commitCartridge, "xpc-cartridge-commit-"},
        {Operation::abortCartridge, "xpc-cartridge-abort-"},
        {Operation::recoverCartridge, "xpc-cartridge-recover-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(trusted_ipc::wireText(row.operation));
        // The abort needs a provisional mount of its own: the commit took the first.
        if (row.operation == Operation::abortCartridge) provisional = prepare(volume, "m-abortable");
        // Commit and abort present the access and send no payload; prepare and recover send the
        // descriptor instead. The seed differs between the two calls of a row, so neither is taken
        // for a repeat of the other.
        const auto requestOf = [&](const std::string& mutationID, const std::string& seed) {
            if (row.operation == Operation::commitCartridge || row.operation == Operation::abortCartridge) {
                return cartridgeRequest(volume, row.operation, seed, mutationID, {}, provisional);
            }
            return cartridgeRequest(volume, row.operation, seed, mutationID,
                                    openCartridgePayload(enrolledCartridge(volume)));
        };
        // For the prepare the prefix has 22 characters, so 255 - 22 - 2 = 231 sevens follow "m-"
        // and the decision identifier comes to exactly 255. The commit's prefix is one shorter and
        // leaves room for 232.
        const std::string longest = "m-" + std::string(255 - row.prefix.size() - 2, '7');

        const auto decisions = stateOf(volume).appliedDecisionHashes.size();
        // The overlong identifier goes first. After a successful commit or abort the provisional
        // mount would be gone, and a refusal could then have that as its cause.
        const auto failure = dataPlaneFailure([&] { sendAs(volume, requestOf(longest + "7", "one-more")); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, Failure(ErrorCode::invalidArgument));
        EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);

        const Reply reply = sendAs(volume, requestOf(longest, "longest"));
        ASSERT_TRUE(reply.ok());
        // Kept for the commit in the next row, whose own mutation identifier is a different one;
        // the access, not the mutation, points to the provisional mount.
        if (row.operation == Operation::prepareCartridge) provisional = reply.provisionalAccess();
        const auto decision = decisionNamed(volume, row.prefix + longest);
        ASSERT_TRUE(decision.has_value());
        // Confirms that the row really sits on the limit, should a prefix in the table ever differ
        // from the one the backend uses.
        EXPECT_EQ(decision->decisionID.size(), 255u);
    }
}

// What the dispatcher never hands the handler is still refused by it with
// "unavailable" and nothing written: a backend without a view store, a
// request without a mutation identifier, an operation of another handler.
TEST(NativeAuthorityCartridgeLifecycle, TheHandlerRefusesWhatTheDispatcherNeverHandsIt) {
    // Leaves out the view store, which is the first of the three cases. The volume built from
    // these options is used for that case only.
    NativeAuthorityOptions withoutProjection;
    withoutProjection.projection = false;
    NativeAuthorityVolume bare(withoutProjection);
    const Request prepared = cartridgeRequest(bare, Operation::prepareCartridge, "prepare", "m-1",
                                              openCartridgePayload(enrolledCartridge(bare)));
    // The request itself is complete and valid, so the missing view store is the only reason left
    // for a refusal.
    EXPECT_EQ(dataPlaneFailure([&] {
                  BackendAccess::cartridgeLifecycle(bare.authority(), prepared, Operation::prepareCartridge,
                                                    onesPeer());
              }),
              std::optional(Failure(ErrorCode::unavailable)));

    NativeAuthorityVolume volume;
    auto unnamed = cartridgeRequest(volume, Operation::prepareCartridge, "unnamed", "m-1",
                                    openCartridgePayload(enrolledCartridge(volume)))
                       .fields();
    // Removed after building, as cartridgeRequest takes a mutation identifier. The digests are
    // then made to fit the remaining fields.
    unnamed.mutationID.reset();
    const Request withoutMutation = withDigests(std::move(unnamed));
    const Request other = cartridgeRequest(volume, Operation::prepareCartridge, "other", "m-1",
                                           openCartridgePayload(enrolledCartridge(volume)));
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    EXPECT_EQ(dataPlaneFailure([&] {
                  BackendAccess::cartridgeLifecycle(volume.authority(), withoutMutation, Operation::prepareCartridge,
                                                    onesPeer());
              }),
              std::optional(Failure(ErrorCode::unavailable)));
    EXPECT_EQ(dataPlaneFailure([&] {
                  // The request is an ordinary prepare; it is the operation passed beside it that
                  // does not belong to this handler.
                  BackendAccess::cartridgeLifecycle(volume.authority(), other, Operation::refresh, onesPeer());
              }),
              std::optional(Failure(ErrorCode::unavailable)));
    // The count was taken after both requests were built and covers the two calls on the complete
    // backend.
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
    EXPECT_TRUE(stateOf(volume).provisionalMounts.empty());
}

// A clock within the lease's five minutes of the 64-bit end offers the
// largest expiry instead of wrapping (which the sanitizers abort on): every
// operation is answered, with the store's judgement or its refusal.
TEST(NativeAuthorityCartridgeLifecycle, ClockAtTheEndOfTheRangeNeverWrapsTheExpiry) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // At largest - 300000 the sum is exactly the largest value and still fits; at largest - 299999
    // it would be one too many. The four clocks thus stand on both sides of the boundary and at
    // the very end.
    for (const std::int64_t clock : {largest, largest - 1, largest - 299999, largest - 300000}) {
        SCOPED_TRACE(clock);
        NativeAuthorityVolume volume;
        // Prepared through the volume's own clock, so that the late commit has an access to
        // present.
        const auto provisional = prepare(volume, "m-1");
        const auto store = volume.storePointer();
        const auto view = volume.viewPointer();
        Authority late(
            store, view, [clock] { return clock; }, nullptr,
            [store, view](const TrustedUnifiedCommitPreflightReceipt& receipt) {
                TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *view);
            });
        // An abort is left out because it acquires no lease and offers no expiry, so there is no
        // sum that could overflow.
        const std::vector<Request> requests{
            cartridgeRequest(volume, Operation::prepareCartridge, "late-prepare", "m-2",
                             openCartridgePayload(enrolledCartridge(volume))),
            cartridgeRequest(volume, Operation::commitCartridge, "late-commit", "m-1", {}, provisional),
            cartridgeRequest(volume, Operation::recoverCartridge, "late-recover", "r-1",
                             openCartridgePayload(enrolledCartridge(volume))),
        };
        for (const auto& request : requests) {
            SCOPED_TRACE(request.operation());
            // Both an answer and a data plane refusal are accepted, since the test is about the
            // arithmetic. An exception of any other type is not caught and fails the test.
            try {
                late.dataPlane(request, onesPeer());
            } catch (const trusted_ipc::TrustedXPCDataPlaneFailure&) {
            }
        }
        // The stores stay serviceable at an ordinary time.
        EXPECT_FALSE(prepare(volume, "m-3").mountID.empty());
    }
}

}  // namespace native_authority_cartridge_lifecycle_tests
}  // namespace orvel::trusted_core_service
