// The mount-adapter client keeping its mount across lost connections over
// real socket files: rebinding to the new session, resending a rebind while
// the predecessor detaches, the single retry of an interrupted call, and
// retried mutations and acknowledgements that keep their identifiers.

#include <gtest/gtest.h>

#include "EndToEndHarness.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"

namespace orvel::trusted_ipc_client::trusted_client_end_to_end_mount_tests {
namespace {

namespace ipc = trusted_ipc;
using namespace end_to_end;
using client_test::eventually;
using client_test::hashOf;
using DataOp = ipc::TrustedXPCDataPlaneOperation;
using platform::crypto::Bytes;

// Both leases of mountInUse are acquired for this view and scopeOf names it again, so the scope of
// a data-plane call agrees with the lease it goes out under.
const std::string kView = hashOf('d');

// A mount with two leases, renewed and one released, as a mount adapter
// holds one in use.
struct MountInUse {
    ipc::TrustedXPCMountAccess access;
    // The lease that is still held when mountInUse returns; the second one has been released by
    // then.
    std::string leaseID;
};

// Leaves six admitted requests on the first connection: the negotiation, the mount, two
// acquisitions, one renewal and one release. The five after the negotiation each draw one
// identifier from the harness, which the identifier count of the retry test relies on. Because a
// renewal is among them, a test that scripts renewals must do so after this call, or the set-up
// would use up the script.
MountInUse mountInUse(MountEndToEnd& h) {
    MountInUse mount;
    mount.access = h.client->mount("account-1", "checkout-1", "instance-1", "namespace-1", "15.4", hashOf('e'));
    mount.leaseID = h.client->acquire(mount.access.mountID, kView, 60000).first;
    const std::string other = h.client->acquire(mount.access.mountID, kView, 60000).first;
    h.client->renew(mount.access.mountID, mount.leaseID, 30000);
    h.client->release(mount.access.mountID, other);
    return mount;
}

// The account, checkout and namespace have to repeat what mountInUse passed to mount; the mount
// identifier, its incarnation and the lease come from what the server granted.
ipc::TrustedXPCDataPlaneScope scopeOf(const MountInUse& mount) {
    return {"account-1", "checkout-1", "namespace-1", mount.access.mountID, mount.access.mountIncarnationID,
            mount.leaseID, kView, hashOf('c')};
}

// The admitted requests from number `from` on.
std::vector<TrustedCoreReceivedRequest> requestsFrom(const MountEndToEnd& h, std::size_t from) {
    auto requests = h.server->requests();
    // The bound on `from` keeps the first iterator inside the vector: with 6 requests and `from`
    // at 9 the result is empty instead of a range that starts past the end.
    return {requests.begin() + static_cast<std::ptrdiff_t>(std::min(from, requests.size())), requests.end()};
}

std::vector<Op> operationsOf(const std::vector<TrustedCoreReceivedRequest>& requests) {
    std::vector<Op> operations;
    for (const auto& request : requests) operations.push_back(request.operation);
    return operations;
}

TEST(TrustedClientEndToEndMounts, AfterTheServerClosedTheConnectionTheNextRenewRebindsOnceAndSucceeds) {
    MountEndToEnd h;
    const MountInUse mount = mountInUse(h);
    // The binding from before the loss, kept to compare with: the rebind has to name it as the
    // previous one and must carry a different one as its own.
    const std::string oldBinding = mount.access.activePeerSessionBindingHash;
    const std::size_t before = h.server->requestCount();

    // The close happens between calls, so no request is under way and the loss is first met by the
    // next renew. The wait that follows makes this certain; without it the renew could race with
    // the close and the number of connections would depend on timing.
    h.server->closeConnections();
    // The client's connection has seen the end of its stream.
    ASSERT_TRUE(eventually([&] { return !h.holdsDescriptor(); }));

    h.client->renew(mount.access.mountID, mount.leaseID, 30000, std::string("renew-after-close"));

    // The old session's frame numbering does not fit a new connection: the
    // reconnected stream refuses it before admitting anything, then the
    // client negotiates anew, rebinds once and renews once.
    const auto after = requestsFrom(h, before);
    // Only admitted requests are listed, so the frame refused on the reconnected stream leaves no
    // entry here, though its connection is counted below.
    EXPECT_EQ(operationsOf(after), (std::vector<Op>{Op::negotiate, Op::rebind, Op::renew}));
    // One connection for the mount in use, one for the reconnected stream that was refused, and
    // one for the new negotiation with the rebind and the renew.
    EXPECT_EQ(h.server->connectionCount(), 3u);
    const auto& rebind = as<ipc::TrustedXPCMountRebindRequest>(after[1]);
    EXPECT_EQ(rebind.previousPeerSessionBindingHash, oldBinding);
    EXPECT_EQ(rebind.peerSessionBindingHash, h.client->session()->peerSessionBindingHash);
    EXPECT_NE(rebind.peerSessionBindingHash, oldBinding);
    EXPECT_EQ(rebind.mountIncarnationID, mount.access.mountIncarnationID);
    EXPECT_EQ(requestIDOf(after[2]), "renew-after-close");
    // Server and client must both have moved to the new binding. If the client kept the old one,
    // its next rebind would name a predecessor the server no longer has as active.
    EXPECT_EQ(h.server->mount(mount.access.mountID)->activePeerSessionBindingHash, rebind.peerSessionBindingHash);
    EXPECT_EQ(h.client->mountAccess().at(mount.access.mountID).activePeerSessionBindingHash,
              rebind.peerSessionBindingHash);
    expectFramesNumberedFromOne(h);

    // Bound again: the next renew goes out alone.
    h.client->renew(mount.access.mountID, mount.leaseID, 30000);
    EXPECT_EQ(h.server->operations().back(), Op::renew);
    // The total for the whole test, so the second renew added no rebind to the one counted above.
    EXPECT_EQ(h.requestsOf(Op::rebind).size(), 1u);
}

TEST(TrustedClientEndToEndMounts, ARenewWhoseConnectionIsDroppedIsRetriedOnceWithTheSameIdentifier) {
    struct Row {
        const char* name;
        // How many renews in a row lose their connection. With 1 the retry is answered; with 2 the
        // retry is lost as well and its failure reaches the caller.
        std::size_t drops;
        std::optional<TrustedXPCClientError> expected;
    };
    const std::vector<Row> rows{
        {"dropped once: rebound and retried", 1, std::nullopt},
        {"dropped twice: the second failure is reported", 2, TrustedXPCClientError::transport(kInvalidReply)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MountEndToEnd h;
        const MountInUse mount = mountInUse(h);
        const std::size_t before = h.server->requestCount();
        // Scripted after mountInUse, whose own renewal would otherwise take the first drop.
        h.server->script(Op::renew, TrustedCoreScript::of(Kind::dropConnection), row.drops);

        // An empty optional stands for a call that threw no client error, so one comparison covers
        // both the row that succeeds and the row that fails.
        EXPECT_EQ(clientErrorOf([&] { h.client->renew(mount.access.mountID, mount.leaseID, 30000, std::string("renew-7")); }),
                  row.expected);

        const auto after = requestsFrom(h, before);
        // The sequence is the same in both rows: a second drop leads to no third renew, and the
        // rows differ only in whether the last request was answered.
        EXPECT_EQ(operationsOf(after), (std::vector<Op>{Op::renew, Op::negotiate, Op::rebind, Op::renew}));
        EXPECT_EQ(requestIDOf(after[0]), "renew-7");
        EXPECT_EQ(requestIDOf(after[3]), "renew-7");
        EXPECT_EQ(as<ipc::TrustedXPCMountRebindRequest>(after[2]).previousPeerSessionBindingHash,
                  mount.access.activePeerSessionBindingHash);
        EXPECT_EQ(h.server->connectionCount(), 2u);
        // A request whose connection was dropped has no answered status at all, which is different
        // from status 0, the status of a successful answer.
        EXPECT_EQ(after[3].answeredStatus, row.expected ? std::nullopt : std::optional<std::uint64_t>(0));
        expectFramesNumberedFromOne(h);
    }
}

TEST(TrustedClientEndToEndMounts, ARebindRefusedWhileThePredecessorDetachesIsResentAfterGrowingPauses) {
    struct Row {
        std::size_t refusals;
        // The expected sleeps in milliseconds, one before each resend. Four pauses are the limit,
        // so five rebinds are the most one call sends.
        std::vector<std::int64_t> pauses;
        std::optional<TrustedXPCClientError> expected;
    };
    const std::vector<Row> rows{
        {1, {5}, std::nullopt},
        {4, {5, 25, 100, 400}, std::nullopt},
        {5, {5, 25, 100, 400}, TrustedXPCClientError::remoteDenied("predecessor-detach-pending")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refusals);
        MountEndToEnd h;
        const MountInUse mount = mountInUse(h);
        h.server->closeConnections();
        ASSERT_TRUE(eventually([&] { return !h.holdsDescriptor(); }));
        const std::size_t before = h.server->requestCount();
        const std::int64_t wallBefore = h.clock->wallMillis();
        // The refusals are set after the mount is in use and its connection is gone, so they meet
        // the rebinds that the renew below brings about.
        h.server->refuseRebindsWithPredecessorDetachPending(row.refusals);

        EXPECT_EQ(clientErrorOf([&] { h.client->renew(mount.access.mountID, mount.leaseID, 30000); }), row.expected);

        EXPECT_EQ(h.recordingClock->sleeps(), row.pauses);
        std::int64_t total = 0;
        for (const std::int64_t pause : row.pauses) total += pause;
        // The harness clock advances by the pauses alone, so the difference is exact: 5 for the
        // first row, and 5 + 25 + 100 + 400 = 530 for the other two.
        EXPECT_EQ(h.clock->wallMillis() - wallBefore, total);
        const auto after = requestsFrom(h, before);
        const auto rebinds = h.requestsOf(Op::rebind);
        // One refusal gives 2 rebinds and four give 5. Five refusals would need a sixth, but the
        // client gives up after the fifth, hence the bound.
        ASSERT_EQ(rebinds.size(), std::min<std::size_t>(row.refusals + 1, 5));
        // Every resend carries the same rebind identifier and the old binding
        // as its previous one, with the next session sequence.
        for (std::size_t index = 0; index < rebinds.size(); ++index) {
            const auto& rebind = as<ipc::TrustedXPCMountRebindRequest>(rebinds[index]);
            EXPECT_EQ(rebind.requestID, as<ipc::TrustedXPCMountRebindRequest>(rebinds[0]).requestID);
            EXPECT_EQ(rebind.previousPeerSessionBindingHash, mount.access.activePeerSessionBindingHash);
            // The negotiation takes no session sequence, so the first rebind of the new session
            // has 1 and the resends count on from there, up to 5.
            EXPECT_EQ(rebind.sequence, static_cast<std::int64_t>(index + 1));
        }
        const std::size_t renews = row.expected ? 0 : 1;
        // One negotiation, the rebinds, and the renew if a rebind was accepted: 1 + 2 + 1 = 4, 1 +
        // 5 + 1 = 7 and 1 + 5 + 0 = 6 for the three rows. When the rebinds run out, the renew is
        // not sent.
        EXPECT_EQ(after.size(), 1 + rebinds.size() + renews);
        if (!row.expected) {
            EXPECT_EQ(after.back().operation, Op::renew);
        }
        expectFramesNumberedFromOne(h);
    }
}

TEST(TrustedClientEndToEndMounts, ARetriedMutationOrAcknowledgementIsSentWithOneSetOfIdentifiers) {
    struct Row {
        const char* name;
        DataOp operation;
    };
    const std::vector<Row> rows{
        {"overlay write", DataOp::write},
        {"replay acknowledgement", DataOp::acknowledgeReplay},
        {"read", DataOp::read},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MountEndToEnd h;
        const MountInUse mount = mountInUse(h);
        // One drop hits the first attempt, and the retry gets the server's ordinary answer.
        h.server->script(ipc::frameOperation(row.operation), TrustedCoreScript::of(Kind::dropConnection));
        const Bytes payload{'{', '}'};
        // The three calls differ in what they identify: the write and the acknowledgement name a
        // mutation, while the read passes none.
        switch (row.operation) {
            case DataOp::write:
                EXPECT_TRUE(h.client
                                ->dataPlane(DataOp::write, scopeOf(mount), std::nullopt, std::string("open-1"),
                                            std::string("mutation-1"), 2, true, payload)
                                .ok());
                break;
            case DataOp::acknowledgeReplay:
                h.client->acknowledgeReplay(scopeOf(mount), DataOp::write, "mutation-1", 2, hashOf('b'));
                break;
            default:
                EXPECT_EQ(h.client
                              ->dataPlane(row.operation, scopeOf(mount), std::nullopt, std::string("open-1"),
                                          std::nullopt, 0, true, payload)
                              .payload(),
                          Bytes(4096, 0x5a));
                break;
        }
        const auto attempts = h.requestsOf(ipc::frameOperation(row.operation));
        ASSERT_EQ(attempts.size(), 2u);
        const auto& first = as<ipc::TrustedXPCDataPlaneRequest>(attempts[0]);
        const auto& second = as<ipc::TrustedXPCDataPlaneRequest>(attempts[1]);
        EXPECT_EQ(first.requestID(), second.requestID());
        EXPECT_EQ(first.fields().mutationID, second.fields().mutationID);
        EXPECT_EQ(first.payload(), second.payload());
        EXPECT_EQ(first.replayDigest(), second.replayDigest());
        // The session is what has to change between the attempts: the retry goes out under the
        // newly negotiated one, while everything that identifies the work stays as it was.
        EXPECT_NE(first.fields().sessionID, second.fields().sessionID);
        EXPECT_EQ(attempts[0].connection, 1u);
        EXPECT_EQ(attempts[1].connection, 2u);
        EXPECT_EQ(h.requestsOf(Op::rebind).size(), 1u);
        // The client drew one identifier per call: five for the mount in
        // use, one for this call and both its attempts.
        EXPECT_EQ(h.ids->calls(), 6);
    }
}

// A read whose answers come only after both its attempts gave up: the call
// fails with the deadline, each late answer is still read for the request it
// answers (which the caller no longer holds), and the connection serves the
// next read in step.
TEST(TrustedClientEndToEndMounts, AReadAnsweredAfterItsDeadlinesLeavesTheConnectionInStep) {
    MountEndToEnd h;
    const MountInUse mount = mountInUse(h);
    const Op read = ipc::frameOperation(DataOp::read);
    h.server->script(read, TrustedCoreScript::of(Kind::holdAnswer), 2);
    const Bytes payload{'{', '}'};
    // The call blocks until its deadlines expire, and this thread is the one that moves the
    // scheduler, so the call needs a thread of its own.
    auto call = client_test::runAsync([&] {
        return clientErrorOf([&] {
            h.client->dataPlane(DataOp::read, scopeOf(mount), std::nullopt, std::string("open-1"), std::nullopt, 0,
                                true, payload);
        });
    });
    // One round for each attempt. The server must hold the request and the client's deadline must
    // be pending before time moves; advancing earlier would expire nothing, and the attempt would
    // then wait for a deadline that is not reached.
    for (std::size_t held = 1; held <= 2; ++held) {
        ASSERT_TRUE(h.server->waitForHeld(held, kPatience));
        ASSERT_TRUE(h.scheduler->waitForPending(1, kPatience));
        h.scheduler->advance(kTimeout);
    }
    EXPECT_EQ(call.get(), TrustedXPCClientError::transport(kDeadline));
    ASSERT_EQ(h.requestsOf(read).size(), 2u);

    // The late answers are let go before the next read is sent, so a client that took one of them
    // for the new read's answer would be out of step from here on.
    h.server->releaseHeld();
    EXPECT_EQ(h.client
                  ->dataPlane(DataOp::read, scopeOf(mount), std::nullopt, std::string("open-1"), std::nullopt, 0, true,
                              payload)
                  .payload(),
              Bytes(4096, 0x5a));
    const auto reads = h.requestsOf(read);
    // Two attempts of the call that failed and a single one of the call that succeeded, which
    // needed no retry.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[2].connection, reads[1].connection);
    expectFramesNumberedFromOne(h);
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_client_end_to_end_mount_tests
