// The decisions the four operations journal: exactly their changes and
// their answers, the digest naming the provisional mount and the node
// created under the mutation, the longest mutation identifier that fits,
// what the dispatcher never hands the handler, and a clock at the end of
// the range.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycle/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycleTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_cartridge_lifecycle_tests {

// The decision a cartridge `request` of the ones peer makes under `prefix`
// against the genesis view, before its operation's changes are added.
TrustedUnifiedDecision expectedCartridgeDecision(const NativeAuthorityVolume& volume, const Request& request,
                                                 const std::string& prefix, TrustedUnifiedReplayResult result) {
    TrustedUnifiedDecision decision;
    decision.decisionID = prefix + request.fields().mutationID.value();
    decision.expectedViewHash = volume.genesis().viewHash;
    decision.replayKey = TrustedUnifiedReplayKey{onesPeer().recoveryIdentityHash, request.operation(),
                                                 request.requestID(), 0};
    decision.replayCursorRequestID = request.requestID();
    decision.replayDigest = request.replayDigest();
    decision.replayResult = std::move(result);
    decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    return decision;
}

TrustedUnifiedReplayResult okResult(const std::string& message, Bytes payload = {}) {
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = message;
    result.payload = std::move(payload);
    return result;
}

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
    EXPECT_EQ(opened.session.access.leaseID,
              BackendAccess::wireLeaseID(prepared, trusted_ipc::TrustedWireMountID::validating(provisional.mountID),
                                         provisional.mountIncarnationID)
                  .rawValue());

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
        auto result = okResult("cartridge.prepare", prepareReply.payload());
        result.provisionalID = provisional.provisionalID;
        result.provisionalMountID = provisional.mountID;
        result.provisionalMountIncarnationID = provisional.mountIncarnationID;
        result.provisionalCommitCapability = provisional.commitCapability;
        result.provisionalAbortCapability = provisional.abortCapability;
        result.provisionalExpiresAtMilliseconds = kAuthorityNow + 300000;
        auto expected = expectedCartridgeDecision(volume, prepared, "xpc-cartridge-prepare-", std::move(result));
        expected.provisionalMountChanges = {change};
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
        mounted.readOnly = true;
        TrustedUnifiedLifecycleSuccessor acquired;
        acquired.kind = LifecycleKind::acquire;
        acquired.mountID = provisional.mountID;
        acquired.mountIncarnationID = provisional.mountIncarnationID;
        acquired.peerSessionBindingHash = binding;
        acquired.leaseID = change.leaseID;
        acquired.leaseExpiresAtMilliseconds = kAuthorityNow + 5000 + 300000;
        expected.lifecycles = {mounted, acquired};
        auto commitChange = change;
        commitChange.kind = ProvisionalKind::commit;
        expected.provisionalMountChanges = {commitChange};
        EXPECT_EQ(decisionNamed(volume, expected.decisionID), std::optional(expected));
    }
    EXPECT_TRUE(stateOf(volume).mounts.at(provisional.mountID).readOnly);

    // Abort of a second prepare: its own change, under the abort kind.
    const auto second = prepare(volume, "m-2");
    const Request aborted = cartridgeRequest(volume, Operation::abortCartridge, "abort", "m-2", {}, second);
    const auto secondChange = decisionNamed(volume, "xpc-cartridge-prepare-m-2").value().provisionalMountChanges.at(0);
    const Reply abortReply = sendAs(volume, aborted);
    expectPlainSuccess(abortReply, aborted);
    {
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
    const Reply prepareReply = sendAs(volume, cartridgeRequest(volume, Operation::prepareCartridge, "prepare", "m-1",
                                                               openCartridgePayload(enrolledCartridge(volume))));
    const auto provisional = prepareReply.provisionalAccess().value();
    EXPECT_EQ(provisional.provisionalID, "provisional-" + digest.substr(0, 44));
    EXPECT_EQ(provisional.provisionalID.size(), 56u);
    ASSERT_TRUE(
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional)).ok());

    NativeAuthoritySession session;
    session.peerSessionBindingHash = repeated('b');
    session.peer = onesPeer();
    session.scope = TrustedXPCVolumeWireCodec::decode<TrustedOpenCartridgeReply>(prepareReply.payload()).scope;
    const trusted_ipc::TrustedCreatePayload create{kDocsID, "new", trusted_ipc::TrustedVolumeNodeKind::file, 0644};
    const Reply created = volume.send(
        session, volume.request(session, Operation::create, TrustedXPCVolumeWireCodec::encode(create), "create",
                                std::nullopt, std::string("m-1")));
    ASSERT_TRUE(created.ok());
    const auto node =
        TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(created.payload()).receipt.node;
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->handleID, digest);
}

// The store takes decision identifiers of up to 255 characters: for each
// operation the longest mutation identifier that fits is served, and one
// character more is refused before anything is written.
TEST(NativeAuthorityCartridgeLifecycle, TheLongestFittingMutationIsServedAndOneMoreIsRefused) {
    NativeAuthorityVolume volume;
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
        const auto requestOf = [&](const std::string& mutationID, const std::string& seed) {
            if (row.operation == Operation::commitCartridge || row.operation == Operation::abortCartridge) {
                return cartridgeRequest(volume, row.operation, seed, mutationID, {}, provisional);
            }
            return cartridgeRequest(volume, row.operation, seed, mutationID,
                                    openCartridgePayload(enrolledCartridge(volume)));
        };
        const std::string longest = "m-" + std::string(255 - row.prefix.size() - 2, '7');

        const auto decisions = stateOf(volume).appliedDecisionHashes.size();
        const auto failure = dataPlaneFailure([&] { sendAs(volume, requestOf(longest + "7", "one-more")); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, Failure(ErrorCode::invalidArgument));
        EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);

        const Reply reply = sendAs(volume, requestOf(longest, "longest"));
        ASSERT_TRUE(reply.ok());
        if (row.operation == Operation::prepareCartridge) provisional = reply.provisionalAccess();
        const auto decision = decisionNamed(volume, row.prefix + longest);
        ASSERT_TRUE(decision.has_value());
        EXPECT_EQ(decision->decisionID.size(), 255u);
    }
}

// What the dispatcher never hands the handler is still refused by it with
// "unavailable" and nothing written: a backend without a view store, a
// request without a mutation identifier, an operation of another handler.
TEST(NativeAuthorityCartridgeLifecycle, TheHandlerRefusesWhatTheDispatcherNeverHandsIt) {
    NativeAuthorityOptions withoutProjection;
    withoutProjection.projection = false;
    NativeAuthorityVolume bare(withoutProjection);
    const Request prepared = cartridgeRequest(bare, Operation::prepareCartridge, "prepare", "m-1",
                                              openCartridgePayload(enrolledCartridge(bare)));
    EXPECT_EQ(dataPlaneFailure([&] {
                  BackendAccess::cartridgeLifecycle(bare.authority(), prepared, Operation::prepareCartridge,
                                                    onesPeer());
              }),
              std::optional(Failure(ErrorCode::unavailable)));

    NativeAuthorityVolume volume;
    auto unnamed = cartridgeRequest(volume, Operation::prepareCartridge, "unnamed", "m-1",
                                    openCartridgePayload(enrolledCartridge(volume)))
                       .fields();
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
                  BackendAccess::cartridgeLifecycle(volume.authority(), other, Operation::refresh, onesPeer());
              }),
              std::optional(Failure(ErrorCode::unavailable)));
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
    EXPECT_TRUE(stateOf(volume).provisionalMounts.empty());
}

// A clock within the lease's five minutes of the 64-bit end offers the
// largest expiry instead of wrapping (which the sanitizers abort on): every
// operation is answered, with the store's judgement or its refusal.
TEST(NativeAuthorityCartridgeLifecycle, ClockAtTheEndOfTheRangeNeverWrapsTheExpiry) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    for (const std::int64_t clock : {largest, largest - 1, largest - 299999, largest - 300000}) {
        SCOPED_TRACE(clock);
        NativeAuthorityVolume volume;
        const auto provisional = prepare(volume, "m-1");
        const auto store = volume.storePointer();
        const auto view = volume.viewPointer();
        Authority late(
            store, view, [clock] { return clock; }, nullptr,
            [store, view](const TrustedUnifiedCommitPreflightReceipt& receipt) {
                TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *view);
            });
        const std::vector<Request> requests{
            cartridgeRequest(volume, Operation::prepareCartridge, "late-prepare", "m-2",
                             openCartridgePayload(enrolledCartridge(volume))),
            cartridgeRequest(volume, Operation::commitCartridge, "late-commit", "m-1", {}, provisional),
            cartridgeRequest(volume, Operation::recoverCartridge, "late-recover", "r-1",
                             openCartridgePayload(enrolledCartridge(volume))),
        };
        for (const auto& request : requests) {
            SCOPED_TRACE(request.operation());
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
