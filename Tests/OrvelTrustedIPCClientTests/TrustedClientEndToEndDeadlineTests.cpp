// Reply deadlines and broken reply streams over real socket files: a server
// that never answers, answers after the deadline, breaks a reply off or
// sends one over the client's bound. The client fails with the reason and
// keeps no descriptor once the call is over (or, where it keeps its
// transport, once it is invalidated).

#include <gtest/gtest.h>

#include <functional>

#include "EndToEndHarness.hpp"

namespace orvel::trusted_ipc_client::trusted_client_end_to_end_deadline_tests {
namespace {

using namespace end_to_end;
using client_test::hashOf;
using client_test::runAsync;

struct StreamRow {
    const char* name;
    Kind kind;
    std::string reason;
    // The answer is released only after the deadline.
    bool late = false;

    bool waitsForTheDeadline() const { return kind == Kind::neverAnswer || kind == Kind::holdAnswer; }
};

const std::vector<StreamRow>& streamRows() {
    static const std::vector<StreamRow> rows{
        {"never answers", Kind::neverAnswer, kDeadline},
        {"answers after the deadline", Kind::holdAnswer, kDeadline, true},
        {"closes in the middle of a reply", Kind::closeMidFrame, kInvalidReply},
        {"sends a reply over the client's bound", Kind::overLongFrame, kInvalidReply},
    };
    return rows;
}

// Whatever a first use of the process opens for good (random sources and
// the like) is opened here, before descriptors are counted.
void primeProcess() {
    HostEndToEnd h;
    ASSERT_EQ(h.client->health(), "healthy");
}

TEST(TrustedClientEndToEndDeadlines, HealthRetriedOnceThenReportedAndNoDescriptorKept) {
    primeProcess();
    for (const StreamRow& row : streamRows()) {
        SCOPED_TRACE(row.name);
        const std::size_t before = openDescriptors();
        {
            HostEndToEnd h;
            h.server->script(Op::health, TrustedCoreScript::of(row.kind), 2);
            auto call = runAsync([&] { return clientErrorOf([&] { h.client->health(std::string("health-1")); }); });
            if (row.waitsForTheDeadline()) {
                h.expireDeadlineOf(2);  // the first health on the first connection
                h.expireDeadlineOf(4);  // the retry on the second
            }
            EXPECT_EQ(call.get(), TrustedXPCClientError::transport(row.reason));
            EXPECT_EQ(h.server->operations(), (std::vector<Op>{Op::negotiate, Op::health, Op::negotiate, Op::health}));
            EXPECT_EQ(h.server->connectionCount(), 2u);
            const auto health = h.requestsOf(Op::health);
            EXPECT_EQ(requestIDOf(health[0]), "health-1");
            EXPECT_EQ(requestIDOf(health[1]), "health-1");
            EXPECT_EQ(h.ids->calls(), 0);

            if (row.late) {
                // The late answers change nothing; the retry's connection is
                // still in step and serves the next call.
                ASSERT_TRUE(h.server->waitForHeld(2, kPatience));
                h.server->releaseHeld();
                EXPECT_EQ(h.client->health(std::string("health-2")), "healthy");
                EXPECT_EQ(h.server->connectionCount(), 2u);
                EXPECT_EQ(h.server->requests().back().connection, 2u);
            }
            // The retry's transport stays with the client until it is
            // invalidated.
            h.client->invalidate();
            EXPECT_FALSE(h.client->hasTransport());
            EXPECT_FALSE(h.holdsDescriptor());
            // With the server's ends closed too, the process holds what it
            // held before.
            h.server.reset();
            EXPECT_EQ(openDescriptors(), before);
        }
    }
}

TEST(TrustedClientEndToEndDeadlines, ANegotiationFailsOnceAndDropsItsConnection) {
    primeProcess();
    for (const StreamRow& row : streamRows()) {
        SCOPED_TRACE(row.name);
        const std::size_t before = openDescriptors();
        {
            HostEndToEnd h;
            h.server->script(Op::negotiate, TrustedCoreScript::of(row.kind));
            auto call = runAsync([&] { return clientErrorOf([&] { h.client->connect(); }); });
            if (row.waitsForTheDeadline()) h.expireDeadlineOf(1);
            EXPECT_EQ(call.get(), TrustedXPCClientError::transport(row.reason));
            EXPECT_EQ(h.server->requestCount(), 1u);
            // Nothing to invalidate: the connection went with the failure.
            EXPECT_FALSE(h.client->hasTransport());
            EXPECT_FALSE(h.holdsDescriptor());
            if (row.late) h.server->releaseHeld();
            h.server.reset();
            EXPECT_EQ(openDescriptors(), before);
        }
    }
}

TEST(TrustedClientEndToEndDeadlines, AMountIsNotRetriedAndLeavesNoDescriptor) {
    primeProcess();
    for (const StreamRow& row : streamRows()) {
        SCOPED_TRACE(row.name);
        const std::size_t before = openDescriptors();
        {
            MountEndToEnd h;
            h.server->script(Op::mount, TrustedCoreScript::of(row.kind));
            auto call = runAsync([&] {
                return clientErrorOf([&] {
                    h.client->mount("account-1", "checkout-1", "instance-1", "namespace-1", "15.4", hashOf('e'));
                });
            });
            if (row.waitsForTheDeadline()) h.expireDeadlineOf(2);
            EXPECT_EQ(call.get(), TrustedXPCClientError::transport(row.reason));
            EXPECT_EQ(h.server->operations(), (std::vector<Op>{Op::negotiate, Op::mount}));
            EXPECT_TRUE(h.client->mountAccess().empty());
            EXPECT_FALSE(h.client->hasTransport());
            EXPECT_FALSE(h.holdsDescriptor());
            if (row.late) {
                ASSERT_TRUE(h.server->waitForHeld(1, kPatience));
                h.server->releaseHeld();
            }
            h.server.reset();
            EXPECT_EQ(openDescriptors(), before);
        }
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_client_end_to_end_deadline_tests
