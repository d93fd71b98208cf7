// "cartridge.commit" and "cartridge.abort": the mount made and the
// prepared lease acquired, the provisional mount dropped, and each refusal
// leaving the provisional mount as it was.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycle/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycleTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_cartridge_lifecycle_tests {

// A commit makes the mount bound to the connection recorded at prepare and
// acquires the lease the prepared session names, expiring 300000 ms after
// the commit; the prepared session then serves.
TEST(NativeAuthorityCartridgeLifecycleCommit, MountsAndAcquiresThePreparedLease) {
    NativeAuthorityVolume volume;
    const Request prepared = cartridgeRequest(volume, Operation::prepareCartridge, "prepare", "m-1",
                                              openCartridgePayload(enrolledCartridge(volume)));
    const Reply prepareReply = sendAs(volume, prepared);
    // Take the provisional access out before the commit: it carries the IDs and the capability the
    // commit has to present.
    const auto provisional = prepareReply.provisionalAccess().value();
    const auto opened =
        trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedOpenCartridgeReply>(prepareReply.payload());

    // The 5000 ms separate two possible expiries: a lease counted from the prepare would end at
    // kAuthorityNow + 300000, one counted from the commit ends at kAuthorityNow + 305000. The step
    // stays below the provisional mount's own 300000 ms, so the commit is still in time.
    volume.now += 5000;
    const Reply reply =
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.message(), "cartridge.commit");
    EXPECT_FALSE(reply.fields().replayed);
    // The session and scope went out in the prepare's payload and are not sent again, so a client
    // has to keep that reply until its commit succeeds.
    EXPECT_TRUE(reply.payload().empty());
    EXPECT_FALSE(reply.provisionalAccess().has_value());
    const auto mount = reply.mountAccess();
    ASSERT_TRUE(mount);
    // Both IDs are fixed at prepare and carried over unchanged, which is why the scope decoded
    // earlier still fits the committed mount.
    EXPECT_EQ(mount->mountID, provisional.mountID);
    EXPECT_EQ(mount->mountIncarnationID, provisional.mountIncarnationID);
    EXPECT_EQ(mount->activePeerSessionBindingHash, repeated('b'));
    // The test has no expected value for this capability, so it pins the length alone.
    EXPECT_EQ(mount->rebindCapability.size(), 64u);

    const auto& state = stateOf(volume);
    // The commit has to do both halves: drop the provisional entry and add the mount under the
    // same mount ID.
    EXPECT_FALSE(state.provisionalMounts.contains(provisional.provisionalID));
    EXPECT_EQ(state.mounts.at(mount->mountID).activePeerSessionBindingHash, repeated('b'));
    // at() throws if the commit acquired no lease, or acquired one under another ID than the
    // prepared session names.
    const auto& lease = state.leases.at(opened.session.access.leaseID);
    EXPECT_EQ(lease.mountID, mount->mountID);
    EXPECT_EQ(lease.expiresAtMilliseconds, kAuthorityNow + 5000 + 300000);

    // The decision ID is the operation's prefix followed by the mutation ID, here "m-1".
    const auto decision = decisionNamed(volume, "xpc-cartridge-commit-m-1");
    ASSERT_TRUE(decision);
    // An ASSERT, because the lines below index both entries. The mount comes before the acquire
    // since the lease refers to that mount.
    ASSERT_EQ(decision->lifecycles.size(), 2u);
    EXPECT_EQ(decision->lifecycles[0].kind, LifecycleKind::mount);
    EXPECT_EQ(decision->lifecycles[1].kind, LifecycleKind::acquire);
    EXPECT_EQ(decision->lifecycles[1].leaseID, opened.session.access.leaseID);

    // The prepared session's scope is live.
    NativeAuthoritySession session;
    // The session is assembled by hand from the connection's binding and the scope of the prepare
    // reply, so a served request shows that nothing from the commit reply is needed to use it.
    session.peerSessionBindingHash = repeated('b');
    session.peer = onesPeer();
    session.scope = opened.scope;
    const trusted_ipc::TrustedAttributesPayload rootAttributes{kRootID};
    const Reply root = volume.send(session, volume.request(session, Operation::attributes, rootAttributes, "root"));
    EXPECT_TRUE(root.ok());

    // A repeated commit is answered from the replay table.
    const Reply again =
        sendAs(volume, cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional));
    // The provisional mount is already gone, so running the commit a second time could not give
    // this answer.
    EXPECT_TRUE(again.fields().replayed);
    // The whole access is compared, rebind capability included: a client that lost the first reply
    // gets the same capability, not a new one.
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
    // This was the volume's one provisional mount, so the whole table has to be empty.
    EXPECT_TRUE(stateOf(volume).provisionalMounts.empty());
    EXPECT_FALSE(stateOf(volume).mounts.contains(provisional.mountID));
    EXPECT_TRUE(decisionNamed(volume, "xpc-cartridge-abort-m-1").has_value());

    // The commit has a request ID of its own, so the replay table cannot answer it and it is
    // judged against the store. The test requires a refusal here, whatever its code.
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
        // A plain function pointer, so the lambdas given here must not capture anything.
        void (*change)(TrustedXPCProvisionalMountAccess&);
        std::string binding;
        ErrorCode code;
        char recoverySeed = '1';     // the presenting peer's recovery identity
        std::int64_t later = 0;      // how long after the prepare it is sent
    };
    // Both capabilities are genuine ones of this provisional mount. A request has a single
    // capability field, so after the swap a commit presents the abort capability and is refused
    // for its role, not for an unknown value.
    const auto swap = [](TrustedXPCProvisionalMountAccess& a) { std::swap(a.commitCapability, a.abortCapability); };
    const auto otherMount = [](TrustedXPCProvisionalMountAccess& a) { a.mountID = repeated('d'); };
    const auto otherIncarnation = [](TrustedXPCProvisionalMountAccess& a) { a.mountIncarnationID = repeated('d'); };
    // Leaves the access correct, so that the connection, the recovery identity or the time is the
    // one thing wrong in the row.
    const auto same = [](TrustedXPCProvisionalMountAccess&) {};
    // Two codes are told apart: permissionDenied when the capability or the mount's IDs do not
    // match, staleLease when the connection, recovery identity or time does not. In the expiry
    // rows the clock equals the expiry, kAuthorityNow + 300000, and that millisecond is already
    // too late.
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
    NativeAuthorityVolume volume;
    const auto provisional = prepare(volume);
    // A copy, not a reference: it has to keep the table as it was while the requests below run
    // against the store.
    const auto before = stateOf(volume).provisionalMounts;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the untouched access, so one row's change does not leak into the
        // next.
        auto presented = provisional;
        row.change(presented);
        volume.now += row.later;
        const auto failure = dataPlaneFailure([&] {
            // The row's name also seeds the request, which keeps the requests distinct from one
            // another.
            sendAs(volume, cartridgeRequest(volume, row.operation, row.name, "m-1", {}, presented, row.binding),
                   mountAdapterPeer(row.recoverySeed));
        });
        // Put the clock back before the next row. Otherwise the second expiry row would run at
        // 600000 ms after the prepare instead of 300000.
        volume.now -= row.later;
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), row.code);
        EXPECT_EQ(failure->message(), "");
        // Comparing whole tables also catches an entry that survived with a changed field, such as
        // its expiry or a capability.
        EXPECT_EQ(stateOf(volume).provisionalMounts, before);
    }

    // Without a capability the request is refused before the store is asked.
    for (const auto operation : {Operation::commitCartridge, Operation::abortCartridge}) {
        SCOPED_TRACE(trusted_ipc::wireText(operation));
        auto fields = cartridgeRequest(volume, operation, "no-capability", "m-1", {}, provisional).fields();
        fields.provisionalCapability.reset();
        // The digests are made anew after the field is dropped, so that the missing capability is
        // what gets refused and not a digest of the old fields.
        const auto failure = dataPlaneFailure([&] { sendAs(volume, withDigests(std::move(fields))); });
        ASSERT_TRUE(failure);
        // A missing capability is a malformed request, unlike the wrong one above, which gives
        // permissionDenied.
        EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
        EXPECT_EQ(stateOf(volume).provisionalMounts, before);
    }

    // The request check refuses three of the four fields as a broken group;
    // the handler itself refuses any one missing, with no message.
    using Field = std::optional<std::string> Request::Fields::*;
    // Pointers to members let one loop drop each field in turn while the other three stay set.
    const std::vector<std::pair<const char*, Field>> fields{
        {"provisionalID", &Request::Fields::provisionalID},
        {"provisionalMountID", &Request::Fields::provisionalMountID},
        {"provisionalMountIncarnationID", &Request::Fields::provisionalMountIncarnationID},
        {"provisionalCapability", &Request::Fields::provisionalCapability},
    };
    // Counted after the refusals above, so the final check covers the direct handler calls below.
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    for (const auto operation : {Operation::commitCartridge, Operation::abortCartridge}) {
        for (const auto& [name, field] : fields) {
            SCOPED_TRACE(std::string(trusted_ipc::wireText(operation)) + " without " + name);
            auto stored = cartridgeRequest(volume, operation, std::string("without-") + name, "m-1", {}, provisional)
                              .fields();
            (stored.*field).reset();
            const Request request = withDigests(std::move(stored));
            // Calls the handler directly, because through dataPlane the request check would answer
            // first and the handler's own refusal would not be reached.
            const auto failure = dataPlaneFailure(
                [&] { BackendAccess::cartridgeLifecycle(volume.authority(), request, operation, onesPeer()); });
            ASSERT_TRUE(failure);
            // Compares the whole failure, so a message added to the refusal fails the test as
            // well.
            EXPECT_EQ(*failure, Failure(ErrorCode::invalidArgument));
        }
    }
    EXPECT_EQ(stateOf(volume).provisionalMounts, before);
    // No refused attempt may leave a decision behind, even one that changes no mount.
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

}  // namespace native_authority_cartridge_lifecycle_tests
}  // namespace orvel::trusted_core_service
