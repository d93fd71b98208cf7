// The role clients over real socket files, against the trusted-core test
// server with its real session authorizer: the questions of each role, frame
// numbering, replies that answer something else, peers the server refuses,
// and recovery after a refused negotiation.

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <thread>
#include <mutex>

#include "EndToEndHarness.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"

namespace orvel::trusted_ipc_client::trusted_client_end_to_end_tests {
namespace {

namespace ipc = trusted_ipc;
using namespace end_to_end;
using client_test::hashOf;
using DataOp = ipc::TrustedXPCDataPlaneOperation;
using platform::crypto::Bytes;

// The mount the tests of this file share. A failure comes out as an exception, so the same call
// serves under clientErrorOf and under EXPECT_NO_THROW. The account, checkout and namespace are
// the ones scopeOf names.
ipc::TrustedXPCMountAccess mountVolume(MountEndToEnd& h) {
    return h.client->mount("account-1", "checkout-1", "instance-1", "namespace-1", "15.4", hashOf('e'));
}

// The view in this scope is hashOf('d'), so the lease passed in should have been acquired for that
// view, as the callers here do.
ipc::TrustedXPCDataPlaneScope scopeOf(const ipc::TrustedXPCMountAccess& access, const std::string& leaseID) {
    return {"account-1", "checkout-1", "namespace-1", access.mountID, access.mountIncarnationID,
            leaseID,     hashOf('d'),  hashOf('c')};
}

// A service connection that tells on which threads its replies are handled.
class ReplyThreadConnection final : public platform::xpc::XpcConnection {
public:
    explicit ReplyThreadConnection(std::shared_ptr<platform::xpc::XpcConnection> inner) : inner_(std::move(inner)) {}

    // Each of the three send methods swaps the handler for a recording one and forwards the
    // message untouched, so the client talks to the real connection and only the handling of
    // replies is observed.
    void sendWithReply(const platform::xpc::XpcDictionary& message, ReplyHandler handler) override {
        inner_->sendWithReply(message, record(std::move(handler)));
    }
    void sendEncodedWithReply(platform::crypto::ByteView body, ReplyHandler handler) override {
        inner_->sendEncodedWithReply(body, record(std::move(handler)));
    }
    void sendEncodedWithEncodedReply(platform::crypto::ByteView body, EncodedReplyHandler handler) override {
        inner_->sendEncodedWithEncodedReply(body, record(std::move(handler)));
    }
    // Cancellation, descriptor and peer are those of the inner connection, so wrapping does not
    // change what the client learns about its transport.
    void cancel() override { inner_->cancel(); }
    bool isCancelled() const override { return inner_->isCancelled(); }
    bool holdsDescriptor() const override { return inner_->holdsDescriptor(); }
    std::shared_ptr<const platform::xpc::XpcPeerProcess> peer() const override { return inner_->peer(); }

    // The thread of every reply handled so far, in order.
    std::vector<std::thread::id> threads() const {
        // The list is copied under the lock, since a reply handled on another thread may be adding
        // to it at the same moment.
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    // One template serves both handler types: the generic lambda takes whichever reply the handler
    // expects and converts back to that handler type. It keeps a plain pointer to this object, so
    // the wrapper has to outlive the replies still to come; the test holds its wrappers in vectors
    // that outlive the harness.
    template <typename Handler>
    Handler record(Handler handler) {
        return [this, handler = std::move(handler)](auto reply) {
            {
                // The thread is noted before the handler runs, so a caller woken by the handler
                // already finds it in the list. The lock ends with this block because the handler
                // may send again or ask for the threads, and the mutex is not recursive.
                std::lock_guard lock(mutex_);
                threads_.push_back(std::this_thread::get_id());
            }
            handler(std::move(reply));
        };
    }

    std::shared_ptr<platform::xpc::XpcConnection> inner_;
    // Mutable so that the const threads() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// A blocking call reads its own reply on the socket: the reply of every
// health call and every data-plane read is handled on the calling thread,
// never handed over by the connection's receive thread.
TEST(TrustedClientEndToEnd, EveryBlockingCallReadsItsOwnReply) {
    // Declared outside the blocks below, so the wrappers are still there while each harness is
    // torn down.
    std::vector<std::shared_ptr<ReplyThreadConnection>> hostConnections, mountConnections;
    // Gives a factory that wraps a connection and also keeps it in the list, so the test can count
    // the connections made and read their threads afterwards. The list is captured by reference
    // and has to outlive the factory.
    const auto wrapInto = [](std::vector<std::shared_ptr<ReplyThreadConnection>>& made) {
        return [&made](std::shared_ptr<platform::xpc::XpcConnection> inner) {
            auto connection = std::make_shared<ReplyThreadConnection>(std::move(inner));
            made.push_back(connection);
            return std::shared_ptr<platform::xpc::XpcConnection>(connection);
        };
    };
    const auto self = std::this_thread::get_id();
    {
        HostEndToEnd h;
        // Set before the first call, because the client opens its connection only when a call
        // needs one; a connection made earlier would go unrecorded.
        h.wrapConnection = wrapInto(hostConnections);
        for (int call = 0; call < 5; ++call) EXPECT_EQ(h.client->health(), "healthy");
        ASSERT_EQ(hostConnections.size(), 1u);
        // Six entries for five health calls, each the calling thread. One reply handed over by a
        // receive thread would put another identifier in the list and break the comparison.
        EXPECT_EQ(hostConnections[0]->threads(), std::vector<std::thread::id>(6, self));  // the negotiation too
    }
    {
        MountEndToEnd h;
        h.wrapConnection = wrapInto(mountConnections);
        const ipc::TrustedXPCMountAccess access = mountVolume(h);
        const std::string leaseID = h.client->acquire(access.mountID, hashOf('d'), 60000).first;
        const std::string request = R"({"length":4096,"offset":0})";
        for (int read = 0; read < 32; ++read) {
            EXPECT_TRUE(h.client
                            ->dataPlane(DataOp::read, scopeOf(access, leaseID), std::nullopt, std::string("open-1"),
                                        std::nullopt, 0, true, Bytes(request.begin(), request.end()))
                            .ok());
        }
        ASSERT_EQ(mountConnections.size(), 1u);
        // The negotiation, the mount, the acquisition and the 32 reads.
        EXPECT_EQ(mountConnections[0]->threads(), std::vector<std::thread::id>(35, self));
    }
}

TEST(TrustedClientEndToEnd, TheHostControlClientNegotiatesAndAsksForHealthOverTheServiceSocket) {
    HostEndToEnd h;
    h.client->connect();
    ASSERT_TRUE(h.client->session());
    EXPECT_EQ(h.client->health(), "healthy");
    // Changed between two calls on the same connection, so the second answer shows that the status
    // is asked for each time and not remembered by the client.
    h.server->setHealthStatus("degraded");
    EXPECT_EQ(h.client->health(), "degraded");

    EXPECT_EQ(h.server->operations(), (std::vector<Op>{Op::negotiate, Op::health, Op::health}));
    EXPECT_EQ(h.server->connectionCount(), 1u);
    EXPECT_EQ(h.wiresMade(), 1u);
    // The negotiation has frame 1 but no session sequence, so the health calls with frames 2 and 3
    // carry the sequences 1 and 2.
    EXPECT_EQ(h.framesByConnection().at(1), (std::vector<std::uint64_t>{1, 2, 3}));
    const auto requests = h.server->requests();
    EXPECT_EQ(sessionSequenceOf(requests[1]), 1);
    EXPECT_EQ(sessionSequenceOf(requests[2]), 2);
    for (const auto& request : requests) EXPECT_EQ(request.answeredStatus, 0u);
    // The session the client holds is the one the server's authorizer made.
    EXPECT_EQ(as<ipc::TrustedXPCSessionRequest>(requests[1]).peerSessionBindingHash,
              h.client->session()->peerSessionBindingHash);
}

TEST(TrustedClientEndToEnd, TheMountAdapterClientAsksEveryQuestionOfItsRoleOnOneConnection) {
    // Differs from the 0x5a bytes the server returns for reads without this option, so the read
    // below must have come from the content given here. The options have to be filled in before
    // the harness is made, since it takes them in its constructor.
    const Bytes content(4096, 0x3c);
    TrustedCoreTestServer::Options options;
    options.readContent = content;
    MountEndToEnd h(options);
    h.client->connect();
    EXPECT_EQ(h.client->health(), "healthy");

    const ipc::TrustedXPCMountAccess access = mountVolume(h);
    EXPECT_EQ(access.activePeerSessionBindingHash, h.client->session()->peerSessionBindingHash);
    // The server's own record of the mount, compared with what the client was told: both have to
    // agree on the capability and the incarnation, or a later rebind could not match.
    const auto granted = h.server->mount(access.mountID);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->rebindCapability, access.rebindCapability);
    EXPECT_EQ(granted->mountIncarnationID, access.mountIncarnationID);

    const auto [leaseID, viewHash] = h.client->acquire(access.mountID, hashOf('d'), 60000);
    EXPECT_EQ(viewHash, hashOf('d'));
    const auto second = h.client->acquire(access.mountID, hashOf('d'), 60000);
    h.client->renew(access.mountID, leaseID, 30000);
    h.client->release(access.mountID, second.first);
    // The second lease is gone from the server's record and the renewed one stays.
    EXPECT_EQ(h.server->mount(access.mountID)->leases, (std::vector<std::string>{leaseID}));

    // A successor is asked for with an acquire operation, the last acquire in the list of
    // operations below. It adds a lease for the new view and leaves the retained one in place, so
    // the server then lists both, in that order.
    const TrustedXPCSuccessorAccess successor =
        h.client->acquireSuccessor(access.mountID, leaseID, hashOf('d'), hashOf('f'), 60000);
    EXPECT_EQ(successor.retainedLeaseID, leaseID);
    EXPECT_EQ(successor.successorViewHash, hashOf('f'));
    EXPECT_EQ(h.server->mount(access.mountID)->leases, (std::vector<std::string>{leaseID, successor.successorLeaseID}));

    const std::string request = R"({"length":4096,"offset":0})";
    const ipc::TrustedXPCDataPlaneReply read =
        h.client->dataPlane(DataOp::read, scopeOf(access, leaseID), std::nullopt, std::string("open-1"), std::nullopt,
                            0, true, Bytes(request.begin(), request.end()));
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(read.payload(), content);

    // This operation belongs to no mount, so it goes out without a scope, and its successful
    // answer has an empty payload.
    const ipc::TrustedXPCDataPlaneReply check = h.client->dataPlane(
        DataOp::checkCartridge, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, true, Bytes{'{', '}'});
    EXPECT_TRUE(check.ok());
    EXPECT_TRUE(check.payload().empty());

    EXPECT_EQ(h.server->operations(),
              (std::vector<Op>{Op::negotiate, Op::health, Op::mount, Op::acquire, Op::acquire, Op::renew, Op::release,
                               Op::acquire, ipc::frameOperation(DataOp::read),
                               ipc::frameOperation(DataOp::checkCartridge)}));
    EXPECT_EQ(h.server->connectionCount(), 1u);
    EXPECT_EQ(h.server->negotiationCount(), 1u);
    expectFramesNumberedFromOne(h);
    // Session sequences follow the frames, one behind the negotiation.
    const auto requests = h.server->requests();
    // Starts at 1 to pass over the negotiation, which has no session sequence. From there the
    // position in the list is the sequence: the health call has 1 and the last of the ten requests
    // has 9.
    for (std::size_t index = 1; index < requests.size(); ++index) {
        EXPECT_EQ(sessionSequenceOf(requests[index]), static_cast<std::int64_t>(index));
        EXPECT_EQ(requests[index].answeredStatus, 0u);
    }
}

// One misbehaviour of the server, and what the client must make of it.
struct MismatchRow {
    const char* name;
    // A function, so each test that goes through the rows builds a script of its own.
    std::function<TrustedCoreScript()> script;
    TrustedXPCClientError expected;
};

// Four replies that do not fit their request, shared by the negotiation, health and mount tests.
// All are refused with the same transport error, whichever part is wrong; what differs between the
// tests is what the client does next.
std::vector<MismatchRow> mismatchRows() {
    const auto invalid = TrustedXPCClientError::transport(kInvalidReply);
    return {
        {"a reply to another request", [] { return TrustedCoreScript::of(Kind::wrongSequence); }, invalid},
        {"a reply to another operation", [] { return TrustedCoreScript::of(Kind::wrongOperation); }, invalid},
        {"a reply in another context", [] { return TrustedCoreScript::of(Kind::wrongContext); }, invalid},
        {"a reply whose digest does not cover it", [] { return TrustedCoreScript::of(Kind::wrongDigest); }, invalid},
    };
}

TEST(TrustedClientEndToEnd, ANegotiationReplyThatAnswersSomethingElseIsRefusedAndItsConnectionDropped) {
    auto rows = mismatchRows();
    // This row and the next change the content of the session reply. Such a reply passes the
    // transport's checks and fails when the client compares the binding, so the error is an
    // invalid reply and not a transport failure.
    rows.push_back({"a session bound to other facts",
                    [] {
                        return TrustedCoreScript::mutate(
                            [](ipc::TrustedXPCReply& reply) { reply.peerSessionBindingHash = hashOf('0'); });
                    },
                    TrustedXPCClientError::invalidReply("peer binding mismatch")});
    rows.push_back({"a session identifier of another binding",
                    [] {
                        // The identifier is built from the first 48 characters of a different
                        // binding hash, so it has the usual form but does not belong to the
                        // binding in the reply.
                        return TrustedCoreScript::mutate(
                            [](ipc::TrustedXPCReply& reply) { reply.sessionID = "session-" + hashOf('0').substr(0, 48); });
                    },
                    TrustedXPCClientError::invalidReply("peer binding mismatch")});
    for (const MismatchRow& row : rows) {
        SCOPED_TRACE(row.name);
        HostEndToEnd h;
        // Scripts one negotiation only, so the one that the health call makes afterwards is
        // answered properly.
        h.server->script(Op::negotiate, row.script());
        EXPECT_EQ(clientErrorOf([&] { h.client->connect(); }), row.expected);
        EXPECT_FALSE(h.client->session());
        EXPECT_FALSE(h.client->hasTransport());
        EXPECT_FALSE(h.holdsDescriptor());
        // The next call starts over on a new connection.
        EXPECT_EQ(h.client->health(), "healthy");
        EXPECT_EQ(h.server->connectionCount(), 2u);
        // The failed connect did not negotiate again by itself: the second negotiation belongs to
        // the health call.
        EXPECT_EQ(h.server->operations(), (std::vector<Op>{Op::negotiate, Op::negotiate, Op::health}));
        expectFramesNumberedFromOne(h);
    }
}

TEST(TrustedClientEndToEnd, AHealthReplyThatAnswersSomethingElseIsRetriedOnceOnANewConnectionThenReported) {
    for (const MismatchRow& row : mismatchRows()) {
        SCOPED_TRACE(row.name);
        HostEndToEnd h;
        // Both attempts get the wrong reply. With a single one the retry would succeed and the
        // error would not reach the caller.
        h.server->script(Op::health, row.script(), 2);
        EXPECT_EQ(clientErrorOf([&] { h.client->health(std::string("health-1")); }), row.expected);
        EXPECT_EQ(h.server->operations(), (std::vector<Op>{Op::negotiate, Op::health, Op::negotiate, Op::health}));
        EXPECT_EQ(h.server->connectionCount(), 2u);
        const auto health = h.requestsOf(Op::health);
        EXPECT_EQ(requestIDOf(health[0]), "health-1");
        EXPECT_EQ(requestIDOf(health[1]), "health-1");
        EXPECT_EQ(health[1].connection, 2u);
        expectFramesNumberedFromOne(h);
    }
}

TEST(TrustedClientEndToEnd, AMountReplyThatAnswersSomethingElseIsRefusedWithoutARetry) {
    for (const MismatchRow& row : mismatchRows()) {
        SCOPED_TRACE(row.name);
        MountEndToEnd h;
        // Only the first mount is answered wrongly. A hidden retry would succeed, so it would show
        // up as a missing error as well as in the list of operations.
        h.server->script(Op::mount, row.script());
        EXPECT_EQ(clientErrorOf([&] { mountVolume(h); }), row.expected);
        EXPECT_EQ(h.server->operations(), (std::vector<Op>{Op::negotiate, Op::mount}));
        // The client must not record a mount whose reply it refused.
        EXPECT_TRUE(h.client->mountAccess().empty());
        EXPECT_FALSE(h.client->hasTransport());
        EXPECT_FALSE(h.holdsDescriptor());
    }
}

TEST(TrustedClientEndToEnd, AClientWhoseCodeIsNotTheRoleIsCutOffBeforeItsPayloadIsRead) {
    struct Row {
        const char* name;
        std::function<void()> call;
        // The refused connections this one call causes: 2 for health, whose retry is cut off too,
        // and 1 for the calls that are not retried.
        std::size_t refusals;
    };
    HostEndToEnd host;
    MountEndToEnd mount;
    const std::vector<Row> rows{
        {"host-control connect", [&] { host.client->connect(); }, 1},
        {"host-control health, retried once", [&] { host.client->health(); }, 2},
        {"mount-adapter connect", [&] { mount.client->connect(); }, 1},
        {"mount-adapter mount", [&] { mountVolume(mount); }, 1},
    };
    host.server->denyPeer();
    mount.server->denyPeer();
    // The two harnesses serve all rows, so the refusals add up: the host server stands at 1 and
    // then 3, the mount server at 1 and then 2.
    std::size_t hostRefusals = 0;
    std::size_t mountRefusals = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The server is chosen by the start of the row's name, so a new row for the host client
        // has to have a name that begins with "host".
        const bool isHost = std::string(row.name).rfind("host", 0) == 0;
        auto& server = isHost ? *host.server : *mount.server;
        std::size_t& refusals = isHost ? hostRefusals : mountRefusals;
        EXPECT_EQ(clientErrorOf(row.call), TrustedXPCClientError::transport(kInvalidReply));
        refusals += row.refusals;
        // The client may fail before the server has counted the refusal, so the count is awaited
        // first. The exact comparison after it then catches a connection too many.
        EXPECT_TRUE(server.waitForRefusedAdmissions(refusals, kPatience));
        EXPECT_EQ(server.refusedAdmissionCount(), refusals);
        // A refused peer leaves no admitted request, not even its negotiation, which is why the
        // operations listed at the end hold only the calls made after admission.
        EXPECT_EQ(server.requestCount(), 0u);
        EXPECT_EQ(server.negotiationCount(), 0u);
    }
    EXPECT_FALSE(host.holdsDescriptor());
    EXPECT_FALSE(mount.holdsDescriptor());

    // Admitted again, each client starts over on a new connection.
    host.server->admitPeer();
    mount.server->admitPeer();
    // The same client objects are used again, so this also shows that a refusal leaves nothing
    // behind in a client that would block a later call.
    EXPECT_EQ(host.client->health(), "healthy");
    EXPECT_NO_THROW(mountVolume(mount));
    EXPECT_EQ(host.server->operations(), (std::vector<Op>{Op::negotiate, Op::health}));
    EXPECT_EQ(mount.server->operations(), (std::vector<Op>{Op::negotiate, Op::mount}));
    expectFramesNumberedFromOne(host);
    expectFramesNumberedFromOne(mount);
}

// A service may refuse a negotiation after its authorizer has already made
// a session for the connection, and then refuses every further negotiation
// on it. The client must not negotiate there again: it drops the connection
// and the next call negotiates on a new one.
TEST(TrustedClientEndToEnd, AfterARefusedNegotiationTheNextCallNegotiatesOnAFreshConnection) {
    struct Row {
        const char* name;
        TrustedCoreScript script;
        TrustedXPCClientError expected;
    };
    // The place of the refusal decides the error: inside the reply it arrives as a remote denial,
    // in the frame around it as a transport failure with the same reason. The connection is
    // dropped in both cases.
    const std::vector<Row> rows{
        {"refused in the reply", TrustedCoreScript::refuseInReply("session-denied"),
         TrustedXPCClientError::remoteDenied("session-denied")},
        {"refused in the frame", TrustedCoreScript::refuseInFrame("session-denied"),
         TrustedXPCClientError::transport("session-denied")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            HostEndToEnd h;
            h.server->script(Op::negotiate, row.script);
            EXPECT_EQ(clientErrorOf([&] { h.client->connect(); }), row.expected);
            EXPECT_FALSE(h.client->hasTransport());
            EXPECT_EQ(h.client->health(), "healthy");
            const auto requests = h.server->requests();
            // The refused negotiation on the first connection, then the new negotiation and the
            // health call on the second.
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(h.server->connectionCount(), 2u);
            EXPECT_EQ(requests[1].operation, Op::negotiate);
            EXPECT_EQ(requests[1].connection, 2u);
            EXPECT_EQ(requests[1].answeredStatus, 0u);
            EXPECT_EQ(requests[2].connection, 2u);
        }
        {
            // The same check for the mount client, whose first mount fails in the negotiation that
            // precedes it, so no mount request has reached the server when the second one is made.
            MountEndToEnd h;
            h.server->script(Op::negotiate, row.script);
            EXPECT_EQ(clientErrorOf([&] { mountVolume(h); }), row.expected);
            EXPECT_FALSE(h.client->hasTransport());
            EXPECT_NO_THROW(mountVolume(h));
            EXPECT_EQ(h.server->connectionCount(), 2u);
            const auto requests = h.server->requests();
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(requests[1].operation, Op::negotiate);
            EXPECT_EQ(requests[1].connection, 2u);
            EXPECT_EQ(requests[2].operation, Op::mount);
            EXPECT_EQ(requests[2].answeredStatus, 0u);
        }
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_client_end_to_end_tests
