// "cartridge.prepare": the provisional mount recorded and its session
// answered, a repeat replayed, a reused mutation and another cartridge
// refused.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycle/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycleTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_cartridge_lifecycle_tests {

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

}  // namespace native_authority_cartridge_lifecycle_tests
}  // namespace orvel::trusted_core_service
