#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAttributesPayload.hpp"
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

// The peer whose recovery identity is 64 "1"s.
const trusted_ipc::TrustedXPCPeerAuthorityContext& onesPeer() {
    static const auto peer = mountAdapterPeer('1');
    return peer;
}

const TrustedUnifiedRecoveredState& stateOf(const NativeAuthorityVolume& volume) {
    return Access::state(volume.store());
}

// The journal's decision named `decisionID`, if any.
std::optional<TrustedUnifiedDecision> decisionNamed(const NativeAuthorityVolume& volume,
                                                    const std::string& decisionID) {
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
        if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
            if (decision->decisionID == decisionID) return *decision;
        }
    }
    return std::nullopt;
}

Reply sendAs(const NativeAuthorityVolume& volume, const Request& request,
             const trusted_ipc::TrustedXPCPeerAuthorityContext& peer = onesPeer()) {
    return volume.authority().dataPlane(request, peer);
}

// Prepares mutation `mutationID` for the connection `binding` and answers its provisional access.
TrustedXPCProvisionalMountAccess prepare(const NativeAuthorityVolume& volume, const std::string& mutationID = "m-1",
                                         const std::string& binding = repeated('b'), bool readOnly = false) {
    const Reply reply = sendAs(volume, cartridgeRequest(volume, Operation::prepareCartridge, "prepare-" + mutationID,
                                                        mutationID, openCartridgePayload(enrolledCartridge(volume),
                                                                                         readOnly),
                                                        std::nullopt, binding));
    EXPECT_TRUE(reply.ok());
    const auto access = reply.provisionalAccess();
    EXPECT_TRUE(access.has_value());
    return access.value_or(TrustedXPCProvisionalMountAccess{});
}

// `fields` as a request whose digests are recomputed over them.
Request withDigests(Request::Fields fields) {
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
    EXPECT_EQ(access->provisionalID.size(), 56u);
    // The mount minted from SHA-256("cartridge:" + 64 "1"s + ":m-1").
    EXPECT_EQ(access->mountID,
              trusted_ipc::TrustedWireMountID::minted(
                  "8836a2a1ca7138d6316316fd879cdf4abfd1bfdd6040aa4cddcb6424ca1134a2")
                  .rawValue());
    EXPECT_EQ(access->expiresAtMilliseconds, kAuthorityNow + 300000);
    EXPECT_EQ(access->activePeerSessionBindingHash, repeated('b'));
    EXPECT_NE(access->commitCapability, access->abortCapability);

    const auto& provisional = stateOf(volume).provisionalMounts.at(access->provisionalID);
    EXPECT_EQ(provisional.mountID, access->mountID);
    EXPECT_EQ(provisional.commitCapability, access->commitCapability);
    EXPECT_FALSE(stateOf(volume).mounts.contains(access->mountID));

    const auto answered =
        trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(reply.payload());
    EXPECT_EQ(answered.session.access.mountID, access->mountID);
    EXPECT_EQ(answered.session.access.leaseID, provisional.leaseID);
    EXPECT_EQ(answered.session.access.viewHash, volume.genesis().viewHash);
    EXPECT_EQ(answered.scope.mountIncarnationID, access->mountIncarnationID);
    EXPECT_EQ(answered.scope.leaseID, provisional.leaseID);
    EXPECT_EQ(answered.scope.accountID, volume.enrollment().accountID);
    EXPECT_EQ(answered.session.volumeUUID, volume.enrollment().cartridgeVolumeUUID);
    EXPECT_EQ(answered.session.root.inode, kRootInode);
    EXPECT_FALSE(stateOf(volume).leases.contains(provisional.leaseID));

    const auto decision = decisionNamed(volume, "xpc-cartridge-prepare-m-1");
    ASSERT_TRUE(decision);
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
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();

    const Reply again = sendAs(volume, request);
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(again.fields().replayed);
    EXPECT_EQ(again.provisionalAccess(), first.provisionalAccess());
    EXPECT_EQ(again.payload(), first.payload());
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);

    const auto provisional = stateOf(volume).provisionalMounts;
    const auto failure = dataPlaneFailure([&] {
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
    const std::vector<Row> rows{
        {"volume", {otherUUID, enrolled.namespaceDigest, enrolled.genesisViewHash}},
        {"namespace", {enrolled.cartridgeVolumeUUID, repeated('c'), enrolled.genesisViewHash}},
        {"view", {enrolled.cartridgeVolumeUUID, enrolled.namespaceDigest, repeated('c')}},
    };
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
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
    const auto provisional = prepareReply.provisionalAccess().value();
    const auto opened =
        trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(prepareReply.payload());

    volume.now += 5000;
    const Reply reply =
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.message(), "cartridge.commit");
    EXPECT_FALSE(reply.fields().replayed);
    EXPECT_TRUE(reply.payload().empty());
    EXPECT_FALSE(reply.provisionalAccess().has_value());
    const auto mount = reply.mountAccess();
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mountID, provisional.mountID);
    EXPECT_EQ(mount->mountIncarnationID, provisional.mountIncarnationID);
    EXPECT_EQ(mount->activePeerSessionBindingHash, repeated('b'));
    EXPECT_EQ(mount->rebindCapability.size(), 64u);

    const auto& state = stateOf(volume);
    EXPECT_FALSE(state.provisionalMounts.contains(provisional.provisionalID));
    EXPECT_EQ(state.mounts.at(mount->mountID).activePeerSessionBindingHash, repeated('b'));
    const auto& lease = state.leases.at(opened.session.access.leaseID);
    EXPECT_EQ(lease.mountID, mount->mountID);
    EXPECT_EQ(lease.expiresAtMilliseconds, kAuthorityNow + 5000 + 300000);

    const auto decision = decisionNamed(volume, "xpc-cartridge-commit-m-1");
    ASSERT_TRUE(decision);
    ASSERT_EQ(decision->lifecycles.size(), 2u);
    EXPECT_EQ(decision->lifecycles[0].kind, LifecycleKind::mount);
    EXPECT_EQ(decision->lifecycles[1].kind, LifecycleKind::acquire);
    EXPECT_EQ(decision->lifecycles[1].leaseID, opened.session.access.leaseID);

    // The prepared session's scope is live.
    NativeAuthoritySession session;
    session.peerSessionBindingHash = repeated('b');
    session.peer = onesPeer();
    session.scope = opened.scope;
    const trusted_ipc::TrustedAttributesPayload rootAttributes{kRootID};
    const Reply root = volume.send(session, volume.request(session, Operation::attributes, rootAttributes, "root"));
    EXPECT_TRUE(root.ok());

    // A repeated commit is answered from the replay table.
    const Reply again =
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional));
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
    EXPECT_TRUE(decisionNamed(volume, "xpc-cartridge-abort-m-1").has_value());

    EXPECT_TRUE(dataPlaneFailure([&] {
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional));
    }));
    EXPECT_FALSE(stateOf(volume).mounts.contains(provisional.mountID));
}

// Each refusal of a commit or abort leaves the provisional mount as it was.
TEST(NativeAuthorityCartridgeLifecycleCommit, RefusesTheWrongCapabilityMountOrConnection) {
    struct Row {
        const char* name;
        Operation operation;
        void (*change)(TrustedXPCProvisionalMountAccess&);
        std::string binding;
        ErrorCode code;
    };
    const auto swap = [](TrustedXPCProvisionalMountAccess& a) { std::swap(a.commitCapability, a.abortCapability); };
    const auto otherMount = [](TrustedXPCProvisionalMountAccess& a) { a.mountID = repeated('d'); };
    const auto otherIncarnation = [](TrustedXPCProvisionalMountAccess& a) { a.mountIncarnationID = repeated('d'); };
    const auto same = [](TrustedXPCProvisionalMountAccess&) {};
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
    };
    NativeAuthorityVolume volume;
    const auto provisional = prepare(volume);
    const auto before = stateOf(volume).provisionalMounts;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto presented = provisional;
        row.change(presented);
        const auto failure = dataPlaneFailure([&] {
            sendAs(volume, cartridgeRequest(volume, row.operation, row.name, "m-1", {}, presented, row.binding));
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), row.code);
        EXPECT_EQ(stateOf(volume).provisionalMounts, before);
    }

    // Without a capability the request is refused before the store is asked.
    for (const auto operation : {Operation::commitCartridge, Operation::abortCartridge}) {
        SCOPED_TRACE(trusted_ipc::wireText(operation));
        auto fields = cartridgeRequest(volume, operation, "no-capability", "m-1", {}, provisional).fields();
        fields.provisionalCapability.reset();
        const auto failure = dataPlaneFailure([&] { sendAs(volume, withDigests(std::move(fields))); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
        EXPECT_EQ(stateOf(volume).provisionalMounts, before);
    }
}

// --- Recover

struct RecoverRow {
    const char* name;
    bool detached;       // the connection went before the recover
    bool leaseExpired;   // the mount's lease ran out before the recover
    std::vector<LifecycleKind> successors;
};

// A recover rebinds only a detached mount and acquires only when the mount
// has no live lease; it answers the session on the lease it ends with.
TEST(NativeAuthorityCartridgeLifecycleRecover, AddsRebindAndAcquireOnlyWhenNeeded) {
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
        if (row.leaseExpired) volume.now += 120000;
        if (row.detached) volume.authority().connectionInvalidated(trusted_ipc::TrustedXPCRole::mountAdapter,
                                                                   session.peerSessionBindingHash);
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
        EXPECT_EQ(mount->rebindCapability, session.mount.rebindCapability);
        EXPECT_EQ(mount->activePeerSessionBindingHash, binding);

        const auto decision = decisionNamed(volume, "xpc-cartridge-recover-r-1");
        ASSERT_TRUE(decision);
        std::vector<LifecycleKind> kinds;
        for (const auto& successor : decision->lifecycles) kinds.push_back(successor.kind);
        EXPECT_EQ(kinds, row.successors);

        const auto answered =
            trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(reply.payload());
        EXPECT_EQ(answered.scope.mountID, session.mount.mountID);
        if (row.leaseExpired) {
            EXPECT_NE(answered.scope.leaseID, session.leaseID);
            EXPECT_EQ(stateOf(volume).leases.at(answered.scope.leaseID).expiresAtMilliseconds,
                      volume.now.load() + 300000);
        } else {
            EXPECT_EQ(answered.scope.leaseID, session.leaseID);
        }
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
    EXPECT_EQ(failure->code(), ErrorCode::noEntry);
}

// --- Refusals common to the four operations

// A backend clock before 1970 refuses every operation after the replay
// lookup, so a repeated commit is still answered.
TEST(NativeAuthorityCartridgeLifecycle, ClockBefore1970RefusesNewWorkButAnswersRepeats) {
    NativeAuthorityVolume volume;
    const auto provisional = prepare(volume);
    const Request commit = cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional);
    ASSERT_TRUE(sendAs(volume, commit).ok());
    const auto second = prepare(volume, "m-2");

    // A second backend over the same stores whose own clock reads -1.
    const auto store = volume.storePointer();
    const auto view = volume.viewPointer();
    Authority early(
        store, view, [] { return std::int64_t{-1}; }, nullptr,
        [store, view](const TrustedUnifiedCommitPreflightReceipt& receipt) {
            TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *view);
        });
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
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
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);

    const Reply again = early.dataPlane(commit, onesPeer());
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(again.fields().replayed);
}

// A mutation identifier that would make a decision identifier longer than
// the store takes is refused before anything is written.
TEST(NativeAuthorityCartridgeLifecycle, RefusesOverlongMutationIdentifiers) {
    NativeAuthorityVolume volume;
    const auto provisional = prepare(volume);
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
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
        EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
        EXPECT_EQ(failure->message(), "");
    }
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
    EXPECT_EQ(stateOf(volume).provisionalMounts.size(), 1u);
}

}  // namespace native_authority_cartridge_lifecycle_tests
}  // namespace orvel::trusted_core_service
