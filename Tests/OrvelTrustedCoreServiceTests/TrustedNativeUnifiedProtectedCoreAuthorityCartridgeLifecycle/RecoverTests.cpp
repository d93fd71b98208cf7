// "cartridge.recover": a rebind and an acquire only when needed, and a
// mount that cannot be recovered refused.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycle/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycleTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_cartridge_lifecycle_tests {

// One combination of the two conditions that can precede a recover. The successors are compared as
// a whole vector, so their order counts as well as their kinds, and an empty list means a decision
// without lifecycle changes.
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
        // A volume per row lets each one use request "recover" and mutation "r-1" again without
        // meeting the replay entry or the decision of the row before.
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession('b', onesPeer());
        // The session's lease must have ended by 120000 ms after the mount, otherwise the expired
        // rows would find it live and no acquire would be journaled.
        if (row.leaseExpired) volume.now += 120000;
        if (row.detached) volume.authority().connectionInvalidated(trusted_ipc::TrustedXPCRole::mountAdapter,
                                                                   session.peerSessionBindingHash);
        // A detached mount is recovered from a new connection, 'c', so the rebind has a different
        // binding to record. A bound mount is recovered from the connection it already has.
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
        // The incarnation and the rebind capability survive the recover, even in the rows that
        // rebind; only the active connection may differ.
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
            // The new lease counts from the volume's moved clock: 120000 ms after the mount plus
            // 300000, not 300000 after the mount.
            EXPECT_EQ(stateOf(volume).leases.at(answered.scope.leaseID).expiresAtMilliseconds,
                      volume.now.load() + 300000);
        } else {
            EXPECT_EQ(answered.scope.leaseID, session.leaseID);
        }
        EXPECT_EQ(stateOf(volume).mounts.at(session.mount.mountID).activePeerSessionBindingHash, binding);
    }
}

TEST(NativeAuthorityCartridgeLifecycleRecover, RefusesWithoutARecoverableMount) {
    // The new volume has never been mounted, so a descriptor that matches the enrolment still
    // finds nothing to recover. The answer is noEntry, unlike the permissionDenied that a foreign
    // descriptor gets.
    NativeAuthorityVolume volume;
    const auto failure = dataPlaneFailure([&] {
        sendAs(volume, cartridgeRequest(volume, Operation::recoverCartridge, "recover", "r-1",
                                        openCartridgePayload(enrolledCartridge(volume))));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::noEntry);
}

// A recoverable mount the store answers though it cannot be recovered: one
// with neither an active nor a detached connection, and one whose stored
// identifier is not a mount identifier. Each is refused and nothing is
// decided.
TEST(NativeAuthorityCartridgeLifecycleRecover, RefusesAMountWithoutConnectionsOrWithAnUnreadableIdentifier) {
    struct Row {
        const char* name;
        // Edits a copy of the recovered state. The lambdas below capture nothing, which is what
        // lets them convert to this plain function pointer.
        void (*change)(TrustedUnifiedRecoveredState&, const std::string& mountID);
        ErrorCode code;
    };
    const std::vector<Row> rows{
        {"neither binding",
         [](TrustedUnifiedRecoveredState& state, const std::string& mountID) {
             auto& mount = state.mounts.at(mountID);
             mount.activePeerSessionBindingHash.reset();
             mount.detachedPeerSessionBindingHash.reset();
         },
         ErrorCode::unavailable},
        // Upper-case hex: no lease names it, so the recover would mint one.
        {"unreadable identifier",
         [](TrustedUnifiedRecoveredState& state, const std::string& mountID) {
             // The mount is copied before the erase, which would destroy the element, and goes
             // back under its changed identifier so that map key and field still agree.
             auto mount = state.mounts.at(mountID);
             state.mounts.erase(mountID);
             // std::toupper is undefined for negative values other than EOF, hence the cast to
             // unsigned char first.
             for (auto& c : mount.mountID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             state.mounts.emplace(mount.mountID, mount);
         },
         ErrorCode::invalidArgument},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession('b', onesPeer());
        auto state = stateOf(volume);
        row.change(state, session.mount.mountID);
        // The journal head and the checkpoint sequence go back unchanged, so the edited mount is
        // the only difference the recover can meet.
        Access::setJournalPosition(volume.store(), std::move(state), Access::head(volume.store()),
                                   Access::lastCheckpointSequence(volume.store()));
        // Counted after the mount and the edit, so the comparison below covers the refused recover
        // alone.
        const auto decisions = stateOf(volume).appliedDecisionHashes.size();

        const auto failure = dataPlaneFailure([&] {
            sendAs(volume, cartridgeRequest(volume, Operation::recoverCartridge, "recover", "r-1",
                                            openCartridgePayload(enrolledCartridge(volume))));
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, Failure(row.code));
        EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
        EXPECT_FALSE(decisionNamed(volume, "xpc-cartridge-recover-r-1").has_value());
    }
}

}  // namespace native_authority_cartridge_lifecycle_tests
}  // namespace orvel::trusted_core_service
