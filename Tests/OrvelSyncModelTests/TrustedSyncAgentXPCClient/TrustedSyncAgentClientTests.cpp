// The sync-agent client over scripted transports (the trusted core's
// answers, scripted misbehaviour, hand-moved deadlines), and its production
// form over a socket to the trusted-core test server.
#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncAgentClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCTests/TrustedSyncAgentTestSupport.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/Scheduler.hpp"
#include "TestSupport/ScriptedTrustedTransports.hpp"
#include "TestSupport/TrustedCoreTestServer.hpp"

namespace orvel::sync_model::trusted_sync_agent_client_tests {
namespace {

namespace ipc = trusted_ipc;
namespace fixtures = trusted_ipc::testing;
using test_support::ScriptedRequest;
using test_support::ScriptedStep;
using trusted_ipc_client::TrustedXPCClientError;
using ClientCase = TrustedXPCClientError::Case;
using SyncOp = ipc::TrustedSyncAgentOperation;
using ReceiptType = ipc::TrustedSyncAuthorityReceiptType;

// Checks how the client stamps, sends, judges and retries its requests, mostly by comparing what a
// scripted trusted core recorded with the expected operations, transports, sequences and
// identifiers. SyncAgentClientRig joins that core to a client, a scheduler that counts deadlines
// and a source of numbered identifiers. Misbehaviour is scripted before the call that should meet
// it, and operations without a script get the core's ordinary answer. Tests that need a call to be
// pending run it on a second thread and move time or release replies only once the call is seen to
// be waiting. The closing tests build the client from bundle information and let it talk to a test
// server.
const ipc::TrustedXPCPeerFacts syncAgentClientPeer{100007, 501, 20, 4242};
constexpr const char* syncAgentClientBuild = "2026.1.0";
// Serves both as the client's timeout and as the step by which expireDeadlineOf() moves time. The
// two have to agree, or an advance would stop short of the deadline.
constexpr std::chrono::seconds syncAgentClientTimeout{5};
constexpr const char* syncAgentDeadline = "request deadline exceeded";

// A scheduler that counts the deadlines armed on it; time is moved by hand.
class SyncAgentCountingScheduler final : public platform::system::Scheduler {
public:
    // Counts and then forwards. The count is a running total that neither cancelling nor firing
    // lowers, so tests compare two readings; what is still armed comes from manual.pendingCount().
    Token schedule(std::chrono::nanoseconds delay, std::function<void()> work) override {
        ++armed_;
        return manual.schedule(delay, std::move(work));
    }
    bool cancel(Token token) override { return manual.cancel(token); }
    int armed() const { return armed_.load(); }

    // Public so that tests can move time and wait for armed deadlines directly.
    platform::system::ManualScheduler manual;

private:
    // Atomic because deadlines may be armed on the thread making the client call while the test
    // thread reads the total.
    std::atomic<int> armed_{0};
};

// Numbered request identifiers; counts how many were drawn.
class SyncAgentCountingRequestIDs final : public trusted_ipc_client::TrustedXPCRequestIDSource {
public:
    // The increment comes first, so a fresh source gives "request-minted-1", then
    // "request-minted-2".
    std::string requestID() override { return "request-minted-" + std::to_string(++calls_); }
    int calls() const { return calls_.load(); }

private:
    std::atomic<int> calls_{0};
};

// A scripted trusted core of the sync-agent role and a client over it.
struct SyncAgentClientRig {
    // The scheduler, the core and the identifiers are initialised before the constructor body
    // runs, which matters because make() uses all three.
    std::shared_ptr<SyncAgentCountingScheduler> scheduler = std::make_shared<SyncAgentCountingScheduler>();
    std::shared_ptr<test_support::ScriptedTrustedCore> core = std::make_shared<test_support::ScriptedTrustedCore>(
        ipc::TrustedXPCRole::syncAgent, syncAgentClientBuild, syncAgentClientPeer);
    std::shared_ptr<SyncAgentCountingRequestIDs> ids = std::make_shared<SyncAgentCountingRequestIDs>();
    std::unique_ptr<TrustedSyncAgentClient> client;

    explicit SyncAgentClientRig(double timeoutSeconds = static_cast<double>(syncAgentClientTimeout.count())) {
        client = make(timeoutSeconds);
    }

    // Builds a further client over the same core, scheduler and identifiers, so a test can try
    // other timeouts and still see in one place whether anything was connected. An unacceptable
    // timeout makes the constructor throw.
    std::unique_ptr<TrustedSyncAgentClient> make(double timeoutSeconds) {
        trusted_ipc_client::TrustedXPCClientEnvironment environment;
        environment.scheduler = scheduler;
        // The nonce source is seeded with a fixed value, so its random input is the same from run
        // to run.
        return std::make_unique<TrustedSyncAgentClient>(
            syncAgentClientBuild, core->clientBuild(), syncAgentClientPeer,
            std::make_shared<ipc::TrustedSystemNonceSource>(std::make_shared<platform::crypto::SeededRandomSource>(7)),
            ids, timeoutSeconds, core->syncAgentFactory(), environment);
    }

    // Everything but the identifier comes from the fixture, so the submissions of one test differ
    // only in what the client stamps on them.
    ipc::TrustedSyncEvidenceAcceptance submit(const std::string& requestID) {
        const auto evidence = fixtures::evidenceRequest();
        return client->submitRemoteGenerationEvidence(evidence.repositoryID, evidence.semanticCommitHash,
                                                      evidence.ciphertextInventoryHash, evidence.signedManifestData,
                                                      evidence.signedManifestHash, evidence.signedEnvelope, requestID);
    }
    // Without an identifier the client mints one. The default of 16 entries is accepted, while a
    // test below shows that 17 is refused.
    ipc::TrustedSyncPublicationPage fetch(std::optional<std::string> requestID = std::nullopt,
                                          std::int64_t maximumEntries = 16) {
        return client->fetchPublicationOutbox("repo-1", std::string("cursor-1"), maximumEntries, 524288,
                                              std::move(requestID));
    }
    static ipc::TrustedSyncAuthorityReceipt receipt(ReceiptType type) { return fixtures::authorityReceipt(type); }

    // Lets the wait on the `requestCount`-th request run into its deadline.
    void expireDeadlineOf(std::size_t requestCount) {
        // The request count names the exchange meant. Waiting for a pending deadline alone could
        // be satisfied by one belonging to an earlier exchange. Advancing before the deadline is
        // armed would leave the call waiting. A failed ASSERT returns from this helper only, so
        // callers carry on.
        ASSERT_TRUE(core->waitForRequests(requestCount));
        ASSERT_TRUE(scheduler->manual.waitForPending(1, std::chrono::seconds(10)));
        scheduler->manual.advance(syncAgentClientTimeout);
    }

    // Lists the recorded operations in order, negotiations included, so one comparison shows both
    // what was sent and that nothing else was.
    std::vector<std::string> operations() const {
        std::vector<std::string> list;
        for (const ScriptedRequest& request : core->requests()) list.push_back(request.operation);
        return list;
    }
};

// Catches only the client's own error type. Field errors of type ipc::TrustedXPCError pass
// through, and the tests that expect those catch them themselves.
std::optional<TrustedXPCClientError> syncAgentClientErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const TrustedXPCClientError& error) {
        return error;
    }
    return std::nullopt;
}

// Waits in real time (bounded) until `condition` holds; synchronisation only.
bool syncAgentEventually(const std::function<bool()>& condition) {
    // Uses the real clock, not the manual scheduler, so waiting here cannot bring a request nearer
    // to its deadline.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(TrustedSyncAgentClient, AcceptsTimeoutsFromOneMillisecondToThirtySeconds) {
    struct Row {
        double seconds;
        bool accepted;
    };
    // Both ends of the range are accepted, and 0.0009 and 30.0001 lie just outside them. NaN needs
    // its own row because every ordering comparison with it is false, so a check written as "too
    // small or too large" would let it through.
    const std::vector<Row> rows{{0.001, true},
                                {30, true},
                                {5, true},
                                {0.0009, false},
                                {30.0001, false},
                                {std::nan(""), false},
                                {0, false},
                                {-1, false},
                                {std::numeric_limits<double>::infinity(), false}};
    SyncAgentClientRig rig;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seconds);
        // The client is discarded at once; only whether its construction threw matters.
        const auto error = syncAgentClientErrorOf([&] { (void)rig.make(row.seconds); });
        if (row.accepted) {
            EXPECT_FALSE(error);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), ClientCase::invalidLocalIdentity);
        }
    }
    // The transport factory is called on first use, so neither the rig's own client nor the
    // accepted rows opened anything.
    EXPECT_EQ(rig.core->transportsMade(), 0u) << "construction connects nothing";
}

TEST(TrustedSyncAgentClient, SequencesStartAtOneInEverySessionAndNegotiationTakesNone) {
    SyncAgentClientRig rig;
    // No connect() comes first: the request negotiates by itself, which is the first entry in the
    // table below.
    EXPECT_EQ(rig.client->health("request-h"), "healthy");
    (void)rig.submit("request-s");
    // Drops the transport and the session together, so the fetch that follows has to negotiate on
    // transport 2.
    rig.client->invalidate();
    EXPECT_TRUE(rig.core->invalidated(1));
    EXPECT_FALSE(rig.client->hasTransport());
    EXPECT_FALSE(rig.client->session());
    (void)rig.fetch("request-f");

    const auto requests = rig.core->requests();
    // Three requests and two negotiations, one for each transport.
    ASSERT_EQ(requests.size(), 5u);
    struct Expected {
        const char* operation;
        std::size_t transport;
        std::int64_t sequence;
        const char* requestID;
    };
    // A negotiation is recorded with sequence 0 and does not move the counter: health takes 1 and
    // the submission 2 on transport 1, then the fetch starts at 1 again on transport 2.
    const std::vector<Expected> expected{{"negotiate", 1, 0, ""},
                                         {"health", 1, 1, "request-h"},
                                         {"submit-remote-generation-evidence", 1, 2, "request-s"},
                                         {"negotiate", 2, 0, ""},
                                         {"fetch-publication-outbox", 2, 1, "request-f"}};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(requests[index].operation, expected[index].operation);
        EXPECT_EQ(requests[index].transport, expected[index].transport);
        EXPECT_EQ(requests[index].sequence, expected[index].sequence);
        EXPECT_EQ(requests[index].requestID, expected[index].requestID);
    }
    // Two requests on one connection share the session, while the fetch after invalidate() carries
    // another identifier.
    EXPECT_EQ(requests[2].sessionID, requests[1].sessionID);
    EXPECT_NE(requests[4].sessionID, requests[1].sessionID);
}

// Each operation: a transport failure of the first attempt drops the
// connection; the second attempt negotiates on a new one and sends the same
// request identifier with sequence 1. A missing identifier is minted once.
TEST(TrustedSyncAgentClient, ARetryAfterATransportFailureKeepsTheRequestIdentifier) {
    struct Row {
        // The operation name under which the core scripts and records the request; it also labels
        // the row in failure output.
        const char* key;
        std::optional<std::string> requestID;  // none: minted
        std::function<void(SyncAgentClientRig&, const std::optional<std::string>&)> call;
    };
    // Rows that dereference the identifier supply one. The two rows with nullopt, fetch and
    // health, pass the optional on, so that the client has to mint it.
    const std::vector<Row> rows{
        {"submit-remote-generation-evidence", "request-submit",
         [](SyncAgentClientRig& rig, const std::optional<std::string>& id) {
             const auto accepted = rig.submit(*id);
             // 64 characters is the length of a SHA-256 digest written in hexadecimal.
             EXPECT_EQ(accepted.receiptHash.size(), 64u);
         }},
        {"fetch-publication-outbox", std::nullopt,
         [](SyncAgentClientRig& rig, const std::optional<std::string>& id) {
             const auto page = rig.fetch(id);
             EXPECT_TRUE(page.entries.empty());
             EXPECT_FALSE(page.nextCursor);
         }},
        {"acknowledge-upload", "request-upload",
         [](SyncAgentClientRig& rig, const std::optional<std::string>& id) {
             EXPECT_EQ(rig.client->acknowledgeUpload(rig.receipt(ReceiptType::upload), *id).size(), 64u);
         }},
        {"history-query", "request-history",
         [](SyncAgentClientRig& rig, const std::optional<std::string>& id) {
             const auto result = rig.client->control(SyncOp::historyQuery, rig.receipt(ReceiptType::history), *id);
             EXPECT_EQ(result.receiptHash.size(), 64u);
             // Recomputes the digest from the returned bytes, which shows that the result and its
             // hash still belong together after the retry.
             EXPECT_EQ(result.encryptedResultHash, ipc::TrustedIPCSHA256::hex(result.encryptedResult));
         }},
        {"semantic-replay-ack", "request-replay",
         [](SyncAgentClientRig& rig, const std::optional<std::string>& id) {
             EXPECT_EQ(rig.client->acknowledgeSemanticReplay(rig.receipt(ReceiptType::semanticReplay), *id).size(),
                       64u);
         }},
        {"health", std::nullopt,
         [](SyncAgentClientRig& rig, const std::optional<std::string>& id) {
             EXPECT_EQ(rig.client->health(id), "healthy");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // A new rig per row restarts the transport numbers and the minted identifiers at 1, which
        // the expectations below rely on.
        SyncAgentClientRig rig;
        // Scripted once, so only the first attempt fails; the second gets the core's ordinary
        // answer.
        rig.core->script(row.key, ScriptedStep::fail("connection interrupted"));
        row.call(rig, row.requestID);

        const auto sent = rig.core->requests(row.key);
        ASSERT_EQ(sent.size(), 2u);
        const std::string expectedID = row.requestID.value_or("request-minted-1");
        EXPECT_EQ(sent[0].requestID, expectedID);
        EXPECT_EQ(sent[1].requestID, expectedID);
        EXPECT_EQ(sent[0].transport, 1u);
        EXPECT_EQ(sent[1].transport, 2u);
        // The identifier survives the retry but the sequence does not carry over, because the
        // second attempt runs in a new session.
        EXPECT_EQ(sent[1].sequence, 1);
        EXPECT_TRUE(rig.core->invalidated(1));
        // The connection that gave the answer stays open for later calls.
        EXPECT_FALSE(rig.core->invalidated(2));
        // One draw although the request was sent twice: the identifier is chosen before the first
        // attempt, not once per attempt. A supplied identifier draws none.
        EXPECT_EQ(rig.ids->calls(), row.requestID ? 0 : 1);
        EXPECT_EQ(rig.core->requests("negotiate").size(), 2u);
    }
}

TEST(TrustedSyncAgentClient, AFailedRetryThrowsItsOwnErrorAndKeepsWhatItEstablished) {
    SyncAgentClientRig rig;
    rig.core->script("acknowledge-upload", ScriptedStep::fail("first lost"));
    // The two scripted failures are used in order, one per attempt, and their different texts show
    // which of them reaches the caller.
    rig.core->script("acknowledge-upload", ScriptedStep::fail("second lost"));
    const auto error = syncAgentClientErrorOf(
        [&] { (void)rig.client->acknowledgeUpload(rig.receipt(ReceiptType::upload), "request-upload"); });
    EXPECT_EQ(error, TrustedXPCClientError::transport("second lost"));
    EXPECT_EQ(rig.core->requests("acknowledge-upload").size(), 2u);
    // Transport 1 was dropped before the retry. The failure of the retry drops nothing, so
    // transport 2 and its session remain for the next call.
    EXPECT_TRUE(rig.client->hasTransport());
    EXPECT_TRUE(rig.client->session());
    EXPECT_FALSE(rig.core->invalidated(2));
    // The request slot has to be free after an error too, or the next caller would wait forever.
    EXPECT_FALSE(rig.client->gate().inFlight());
}

// At the end of the sequence range the session state refuses to stamp the
// request: nothing is sent, nothing is retried, the session and its
// connection stay until invalidate(), which starts again at 1.
TEST(TrustedSyncAgentClient, ASequenceExhaustedIsNotRetried) {
    struct Row {
        const char* name;
        std::function<void(SyncAgentClientRig&)> call;
    };
    const std::vector<Row> rows{
        {"submit", [](SyncAgentClientRig& rig) { (void)rig.submit("request-last"); }},
        {"fetch", [](SyncAgentClientRig& rig) { (void)rig.fetch(); }},
        {"acknowledge-upload",
         [](SyncAgentClientRig& rig) {
             (void)rig.client->acknowledgeUpload(rig.receipt(ReceiptType::upload), "request-last");
         }},
        {"control",
         [](SyncAgentClientRig& rig) {
             (void)rig.client->control(SyncOp::integrityAttest, rig.receipt(ReceiptType::integrity), "request-last");
         }},
        {"semantic-replay-ack",
         [](SyncAgentClientRig& rig) {
             (void)rig.client->acknowledgeSemanticReplay(rig.receipt(ReceiptType::semanticReplay), "request-last");
         }},
        {"health", [](SyncAgentClientRig& rig) { (void)rig.client->health("request-last"); }},
    };
    // One below the largest 64-bit value. Sending it leaves 2^63 - 1 as the next number, and that
    // one is refused, so the counter does not run past its type.
    constexpr std::int64_t lastSequence = std::numeric_limits<std::int64_t>::max() - 1;  // 2^63 - 2
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncAgentClientRig rig;
        // The session has to exist before its counter is moved: a negotiation after that would
        // start the numbering at 1 again.
        rig.client->connect();
        rig.client->withSessionStateForTesting(
            [](trusted_ipc_client::TrustedXPCClientSessionState& state) { state.setNextSequence(lastSequence); });
        EXPECT_EQ(rig.client->health("request-at-the-end"), "healthy");
        ASSERT_EQ(rig.core->requests("health").size(), 1u);
        EXPECT_EQ(rig.core->requests("health")[0].sequence, lastSequence) << "the last number is still used";
        // Remembered so that the refused call can be shown to have left this very session in
        // place, not an equivalent new one.
        const auto session = rig.client->session();

        // Counts the requests of all operations, so a hidden renegotiation would show up as well
        // as a second send.
        const std::size_t sentBefore = rig.core->requests().size();
        EXPECT_EQ(syncAgentClientErrorOf([&] { row.call(rig); }),
                  TrustedXPCClientError::invalidReply("sequence exhausted"));
        EXPECT_EQ(rig.core->requests().size(), sentBefore) << "nothing sent, no renegotiation";
        EXPECT_EQ(rig.core->transportsMade(), 1u);
        EXPECT_FALSE(rig.core->invalidated(1));
        EXPECT_EQ(rig.client->session(), session) << "the session remains";
        EXPECT_FALSE(rig.client->gate().inFlight());

        // Recovery is left to the caller: only dropping the session gives a counter that starts
        // again at 1, on transport 2.
        rig.client->invalidate();
        EXPECT_EQ(rig.client->health("request-fresh"), "healthy");
        const auto health = rig.core->requests("health");
        ASSERT_EQ(health.size(), 2u);
        EXPECT_EQ(health[1].sequence, 1);
        EXPECT_EQ(health[1].transport, 2u);
    }
}

// A service that never answers in time: every attempt waits at most one
// negotiation and one request deadline, so the call waits at most four.
TEST(TrustedSyncAgentClient, ACallWaitsAtMostFourDeadlines) {
    struct Row {
        const char* name;
        bool connectFirst;
        std::function<void(SyncAgentClientRig&)> script;
        std::function<void(SyncAgentClientRig&)> drive;
        // The deadlines this call arms itself; one armed by an earlier connect() is excluded
        // through armedBefore.
        int deadlinesArmed;  // during the call
    };
    // 4.999 seconds, the latest whole millisecond at which a reply still beats the deadline.
    const auto almost = syncAgentClientTimeout - std::chrono::milliseconds(1);
    const std::vector<Row> rows{
        {"no session, negotiations never answer", false,
         [](SyncAgentClientRig& rig) { rig.core->script("negotiate", ScriptedStep::silent(), 2); },
         [](SyncAgentClientRig& rig) {
             // Without a session an attempt ends in its negotiation, so no submission is sent: two
             // attempts, two deadlines, ten seconds.
             rig.expireDeadlineOf(1);
             rig.expireDeadlineOf(2);
         },
         2},
        {"negotiations answer at the last moment, submissions never", false,
         [](SyncAgentClientRig& rig) {
             rig.core->script("negotiate", ScriptedStep::hold(), 2);
             rig.core->script("submit-remote-generation-evidence", ScriptedStep::silent(), 2);
         },
         [almost](SyncAgentClientRig& rig) {
             // The longest case. Each attempt waits 4.999 s for its negotiation and 5 s for its
             // submission, 19.998 s in all, just inside the limit of 20. Requests 1 and 3 are the
             // negotiations, 2 and 4 the submissions, hence the counts passed to
             // expireDeadlineOf().
             ASSERT_TRUE(rig.core->waitForHeld(1));
             rig.scheduler->manual.advance(almost);
             rig.core->fireHeld(0);
             rig.expireDeadlineOf(2);
             ASSERT_TRUE(rig.core->waitForHeld(2));
             rig.scheduler->manual.advance(almost);
             rig.core->fireHeld(1);
             rig.expireDeadlineOf(4);
         },
         4},
        {"a session is held, submissions never answer", true,
         [](SyncAgentClientRig& rig) {
             rig.core->script("submit-remote-generation-evidence", ScriptedStep::silent(), 2);
         },
         [](SyncAgentClientRig& rig) {
             // Request 1 was the negotiation of connect(). The call sends 2, negotiates anew with
             // 3, which is answered at once, and sends 4, so it arms three deadlines and not four.
             rig.expireDeadlineOf(2);
             rig.expireDeadlineOf(4);
         },
         3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncAgentClientRig rig;
        // Scripted before the call starts on its own thread, so the first request cannot overtake
        // the script.
        row.script(rig);
        if (row.connectFirst) rig.client->connect();
        // Read after connect(), so the deadline of that negotiation is not charged to the call.
        const int armedBefore = rig.scheduler->armed();
        const auto started = rig.scheduler->manual.now();
        auto call = std::async(std::launch::async, [&] {
            return syncAgentClientErrorOf([&] { (void)rig.submit("request-late"); });
        });
        row.drive(rig);
        // A failed ASSERT inside drive() only leaves the function it stands in, so the call may
        // still be waiting on a deadline, and call.get() would then block.
        if (::testing::Test::HasFailure()) {
            // Whatever went wrong, let every deadline still armed pass so
            // the call ends.
            for (int round = 0; round < 8 && call.wait_for(std::chrono::seconds(1)) != std::future_status::ready;
                 ++round) {
                // Eight rounds are more than the four deadlines a call can wait for; the real-time
                // pause between them gives the call the chance to arm its next one.
                rig.scheduler->manual.advance(syncAgentClientTimeout);
            }
        }
        const auto error = call.get();
        EXPECT_EQ(error, TrustedXPCClientError::transport(syncAgentDeadline));
        EXPECT_EQ(rig.scheduler->armed() - armedBefore, row.deadlinesArmed);
        // Measured on the manual clock, which only the drive step moves, so the bound does not
        // depend on how fast the machine is.
        EXPECT_LE(rig.scheduler->manual.now() - started, 4 * syncAgentClientTimeout);
        // Nothing stays armed after the call: deadlines of answered exchanges have been cancelled
        // and the others have fired.
        EXPECT_EQ(rig.scheduler->manual.pendingCount(), 0u);
        const auto submissions = rig.core->requests("submit-remote-generation-evidence");
        // Checks that the retry kept the identifier; in the first row the list is empty, because
        // no submission got past the negotiation.
        for (const auto& submission : submissions) EXPECT_EQ(submission.requestID, "request-late");
    }
}

TEST(TrustedSyncAgentClient, WaitingCallersAreServedInArrivalOrder) {
    SyncAgentClientRig rig;
    // Holds only the first health reply, which keeps the slot occupied while the others queue up.
    rig.core->script("health", ScriptedStep::hold());
    auto first = std::async(std::launch::async, [&] { return rig.client->health("request-a"); });
    ASSERT_TRUE(rig.core->waitForHeld(1));

    std::vector<std::future<std::string>> waiters;
    const std::vector<std::string> later{"request-b", "request-c", "request-d"};
    for (std::size_t index = 0; index < later.size(); ++index) {
        // The identifier is captured by value because `index` has moved on by the time a thread
        // may read it.
        waiters.push_back(std::async(std::launch::async, [&, id = later[index]] { return rig.client->health(id); }));
        // The next caller starts only when this one is counted as waiting. Without that the
        // threads could arrive in any order and the expected order would mean nothing.
        ASSERT_TRUE(syncAgentEventually([&] { return rig.client->gate().waiterCount() == index + 1; }));
    }
    // The two are the negotiation and request-a.
    EXPECT_EQ(rig.core->requests().size(), 2u) << "waiters send nothing while the slot is held";

    // Completing request-a frees the slot, and the queue then drains without further help, as the
    // other replies are not held.
    rig.core->fireHeld(0);
    EXPECT_EQ(first.get(), "healthy");
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), "healthy");

    const auto health = rig.core->requests("health");
    ASSERT_EQ(health.size(), 4u);
    const std::vector<std::string> order{"request-a", "request-b", "request-c", "request-d"};
    for (std::size_t index = 0; index < order.size(); ++index) {
        EXPECT_EQ(health[index].requestID, order[index]);
        // Sequences 1 to 4 without a gap: all four callers shared one session, and numbers were
        // given out in the order of service.
        EXPECT_EQ(health[index].sequence, static_cast<std::int64_t>(index + 1));
    }
    EXPECT_FALSE(rig.client->gate().inFlight());
}

TEST(TrustedSyncAgentClient, ControlOfANonControlOperationIsRefusedBeforeAnyTransportExists) {
    SyncAgentClientRig rig;
    // These four have client methods of their own, and control() turns them away.
    for (const SyncOp operation :
         {SyncOp::acknowledgeUpload, SyncOp::submitRemoteGenerationEvidence, SyncOp::fetchPublicationOutbox,
          SyncOp::semanticReplayAcknowledgement}) {
        SCOPED_TRACE(std::string(ipc::wireText(operation)));
        const auto error = syncAgentClientErrorOf(
            [&] { (void)rig.client->control(operation, rig.receipt(ReceiptType::upload), "request-control"); });
        // The receipt is the upload one throughout, even for the upload operation itself, so it is
        // the operation that decides the refusal.
        EXPECT_EQ(error, TrustedXPCClientError::invalidLocalIdentity());
    }
    EXPECT_EQ(rig.core->transportsMade(), 0u);
    EXPECT_TRUE(rig.core->requests().empty());
    EXPECT_FALSE(rig.client->gate().inFlight());
    EXPECT_EQ(rig.client->health("request-after"), "healthy") << "the slot was released";
}

// Replies handed through unchecked by the transport are judged by the
// client; none of these is retried.
TEST(TrustedSyncAgentClient, RepliesAreJudgedWithoutARetry) {
    struct Row {
        const char* name;
        const char* key;
        ScriptedStep step;
        std::function<void(SyncAgentClientRig&)> call;
        TrustedXPCClientError expected;
        // True in every row: a reply that is refused or malformed does not cost the client its
        // session, unlike a transport failure.
        bool keepsSession;
    };
    const auto submit = [](SyncAgentClientRig& rig) { (void)rig.submit("request-judged"); };
    const auto control = [](SyncAgentClientRig& rig) {
        (void)rig.client->control(SyncOp::restore, rig.receipt(ReceiptType::restore), "request-judged");
    };
    const auto health = [](SyncAgentClientRig& rig) { (void)rig.client->health("request-judged"); };
    // Two kinds of step: the edited ones start from the core's ordinary reply and spoil chosen
    // fields, while refuse() gives a well-formed denial. Only the latter may surface as
    // remoteDenied with its code.
    const std::vector<Row> rows{
        {"submission without a receipt hash", "submit-remote-generation-evidence",
         ScriptedStep::editedSync([](auto& fields) { fields.receiptHash.reset(); }), submit,
         TrustedXPCClientError::invalidReply("malformed sync-agent reply"), true},
        {"reply naming another operation", "submit-remote-generation-evidence",
         ScriptedStep::editedSync([](auto& fields) { fields.operation = "acknowledge-upload"; }), submit,
         TrustedXPCClientError::invalidReply("malformed sync-agent reply"), true},
        {"refused by the authority", "submit-remote-generation-evidence", ScriptedStep::refuse("authority-refused"),
         submit, TrustedXPCClientError::remoteDenied("authority-refused"), true},
        // The shape is judged before the refusal is: a refusal that still
        // carries a receipt hash is malformed, not a denial.
        {"refusal carrying a receipt hash", "submit-remote-generation-evidence",
         ScriptedStep::editedSync([](auto& fields) {
             // The receipt hash of the successful reply is deliberately left in place.
             fields.ok = false;
             fields.code = "authority-refused";
         }),
         submit, TrustedXPCClientError::invalidReply("malformed sync-agent reply"), true},
        {"refusal naming another operation", "submit-remote-generation-evidence",
         ScriptedStep::editedSync([](auto& fields) {
             fields.ok = false;
             fields.code = "authority-refused";
             // Cleared so that the wrong operation name is the only flaw left; the check of the
             // operation therefore applies to refusals as well as successes.
             fields.receiptHash.reset();
             fields.operation = "acknowledge-upload";
         }),
         submit, TrustedXPCClientError::invalidReply("malformed sync-agent reply"), true},
        {"control without its sealed result", "restore",
         ScriptedStep::editedSync([](auto& fields) {
             // Both halves are removed together, so the row tests an absent result and not a
             // result that disagrees with its hash.
             fields.encryptedResult.reset();
             fields.encryptedResultHash.reset();
         }),
         control, TrustedXPCClientError::invalidReply("malformed sync-agent reply"), true},
        {"health refused", "health", ScriptedStep::refuse("session-denied"), health,
         TrustedXPCClientError::remoteDenied("session-denied"), true},
        {"health without its status", "health",
         ScriptedStep::edited([](ipc::TrustedXPCReply& reply) { reply.status.reset(); }), health,
         TrustedXPCClientError::invalidReply("unexpected health reply fields"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncAgentClientRig rig;
        rig.core->script(row.key, row.step);
        const auto error = syncAgentClientErrorOf([&] { row.call(rig); });
        EXPECT_EQ(error, row.expected) << (error ? error->what() : "no error");
        // One request on one transport shows that the judgement came after delivery and started no
        // second attempt.
        EXPECT_EQ(rig.core->requests(row.key).size(), 1u);
        EXPECT_EQ(rig.core->transportsMade(), 1u);
        EXPECT_EQ(static_cast<bool>(rig.client->session()), row.keepsSession);
        EXPECT_FALSE(rig.client->gate().inFlight());
    }
}

TEST(TrustedSyncAgentClient, AnOutboxRequestThatFailsValidationSpendsItsSequenceAndIsNotSent) {
    SyncAgentClientRig rig;
    try {
        (void)rig.fetch("request-too-many", 17);
        // Reached only if nothing was thrown; without it an accepted request would pass this block
        // unnoticed.
        ADD_FAILURE() << "17 entries accepted";
    } catch (const ipc::TrustedXPCError& error) {
        // The validation error of the request type arrives unchanged, not wrapped in a client
        // error.
        EXPECT_EQ(error, ipc::TrustedXPCError::invalidRequest("maximumEntries"));
    }
    EXPECT_EQ(rig.operations(), std::vector<std::string>{"negotiate"}) << "negotiated first, nothing else sent";
    EXPECT_EQ(rig.client->health("request-next"), "healthy");
    // The refused fetch had already been stamped with 1, so the next request carries 2. The gap
    // stays, and the session goes on working.
    EXPECT_EQ(rig.core->requests("health").at(0).sequence, 2);
    EXPECT_EQ(rig.core->transportsMade(), 1u);
}

// A request identifier outside the wire grammar is refused while the
// request is stamped, after the session is negotiated and before a sequence
// number is taken; the field error passes through unchanged, unretried.
TEST(TrustedSyncAgentClient, ARequestIdentifierOutsideTheGrammarIsRefusedBeforeItTakesASequence) {
    struct Row {
        const char* name;
        std::function<void(SyncAgentClientRig&)> call;
    };
    // The space is what puts it outside the grammar.
    const std::string badID = "request id";
    const std::vector<Row> rows{
        {"submit", [&](SyncAgentClientRig& rig) { (void)rig.submit(badID); }},
        {"fetch", [&](SyncAgentClientRig& rig) { (void)rig.fetch(badID); }},
        {"acknowledge-upload",
         [&](SyncAgentClientRig& rig) { (void)rig.client->acknowledgeUpload(rig.receipt(ReceiptType::upload), badID); }},
        {"control",
         [&](SyncAgentClientRig& rig) {
             (void)rig.client->control(SyncOp::historyQuery, rig.receipt(ReceiptType::history), badID);
         }},
        {"health", [&](SyncAgentClientRig& rig) { (void)rig.client->health(badID); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncAgentClientRig rig;
        try {
            row.call(rig);
            ADD_FAILURE() << "an identifier with a space was accepted";
        } catch (const ipc::TrustedXPCError& error) {
            EXPECT_EQ(error, ipc::TrustedXPCError::invalidRequest("requestID"));
        }
        EXPECT_EQ(rig.operations(), std::vector<std::string>{"negotiate"});
        EXPECT_FALSE(rig.client->gate().inFlight());
        EXPECT_EQ(rig.client->health("request-next"), "healthy");
        // Still 1, in contrast to the outbox request above that failed validation: the identifier
        // is checked before the counter moves.
        EXPECT_EQ(rig.core->requests("health").at(0).sequence, 1);
        EXPECT_EQ(rig.core->transportsMade(), 1u);
    }
}

TEST(TrustedSyncAgentClient, TransportFactoryFailuresAreRetriedOnlyWhenTheyAreTransportFailures) {
    {
        SyncAgentClientRig rig;
        // The failure happens before there is a connection. The one retry covers it too by calling
        // the factory again, and only that second call counts as a transport made.
        rig.core->failNextFactoryCall([] { throw TrustedXPCClientError::transport("socket missing"); });
        EXPECT_EQ(rig.client->health("request-1"), "healthy");
        EXPECT_EQ(rig.core->transportsMade(), 1u);
    }
    {
        SyncAgentClientRig rig;
        // A wrong local identity would be just as wrong on a second try, so the error goes
        // straight to the caller and the factory is not called again.
        rig.core->failNextFactoryCall([] { throw TrustedXPCClientError::invalidLocalIdentity(); });
        EXPECT_EQ(syncAgentClientErrorOf([&] { (void)rig.client->health("request-1"); }),
                  TrustedXPCClientError::invalidLocalIdentity());
        EXPECT_EQ(rig.core->transportsMade(), 0u);
        EXPECT_FALSE(rig.client->gate().inFlight());
    }
}

TEST(TrustedSyncAgentClient, ConnectNegotiatesOnceAndItsTransportFailureIsNotRetried) {
    SyncAgentClientRig rig;
    // Scripted once, so a hidden retry inside connect() would succeed and the expected error would
    // not appear.
    rig.core->script("negotiate", ScriptedStep::fail("connection refused"));
    EXPECT_EQ(syncAgentClientErrorOf([&] { rig.client->connect(); }),
              TrustedXPCClientError::transport("connection refused"));
    EXPECT_EQ(rig.core->requests("negotiate").size(), 1u);
    EXPECT_FALSE(rig.core->invalidated(1));
    EXPECT_TRUE(rig.client->hasTransport()) << "connected without a session";
    // The second connect() negotiates on the kept transport; the third finds the session in place
    // and sends nothing. With the failed attempt that makes two negotiations on one transport.
    rig.client->connect();
    rig.client->connect();
    EXPECT_EQ(rig.core->requests("negotiate").size(), 2u);
    EXPECT_EQ(rig.core->transportsMade(), 1u);
}

// ------------------------------------------------------------ production form

platform::bundle::BundleInfo syncAgentClientBundle(const std::string& identifier) {
    platform::json::Json info = platform::json::Json::object();
    info["CFBundleIdentifier"] = identifier;
    // The version doubles as the build the client negotiates with, so it has to equal the build
    // given to the test server below.
    info["CFBundleVersion"] = syncAgentClientBuild;
    return platform::bundle::BundleInfo(std::move(info));
}

TEST(TrustedSyncAgentClientCurrent, OnlyTheSyncAgentsBundleGetsAClient) {
    // A different identifier, one that extends the accepted one and one that differs from it only
    // in letter case: the match has to be exact, not by prefix and not ignoring case.
    for (const char* identifier : {"com.vorne.orvel", "com.vorne.orvel.TrustedSyncAgent.other", "com.vorne.orvel.trustedsyncagent"}) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(syncAgentClientErrorOf([&] { (void)TrustedSyncAgentClient::current(syncAgentClientBundle(identifier)); }),
                  TrustedXPCClientError::invalidLocalIdentity());
    }
}

TEST(TrustedSyncAgentClientCurrent, TheSyncAgentsClientNegotiatesWithTheTrustedCoreOfItsOwnBuild) {
    // Declared before the server and so destroyed after it, which keeps the directory in place for
    // as long as the server is using it.
    test_support::TempTree root;
    test_support::TrustedCoreTestServer::Options options;
    options.role = ipc::TrustedXPCRole::syncAgent;
    options.build = syncAgentClientBuild;
    auto server = test_support::TrustedCoreTestServer::listen(root.root(), std::move(options));
    // Never advanced here, so no deadline can pass however slowly the exchange over the socket
    // runs.
    auto scheduler = std::make_shared<platform::system::ManualScheduler>();
    const auto client =
        TrustedSyncAgentClient::current(syncAgentClientBundle("com.vorne.orvel.TrustedSyncAgent"),
                                        server->clientEnvironment(scheduler));
    // The timeout current() chooses by itself, as none is passed in.
    EXPECT_EQ(client->requestTimeoutSeconds(), 5.0);
    EXPECT_FALSE(client->hasTransport());
    // Creating the client opens no connection; the health request below is what makes it connect
    // and negotiate.
    EXPECT_EQ(server->connectionCount(), 0u);

    EXPECT_EQ(client->health(), "healthy");
    EXPECT_TRUE(client->hasTransport());
    EXPECT_EQ(server->negotiationCount(), 1u);
    const auto operations = server->operations();
    // Exactly one negotiation and one health request, so nothing was retried on the way to the
    // answer.
    ASSERT_EQ(operations.size(), 2u);
    EXPECT_EQ(operations[0], ipc::TrustedBoundedXPCOperation::negotiate);
    EXPECT_EQ(operations[1], ipc::TrustedBoundedXPCOperation::health);
}

}  // namespace
}  // namespace orvel::sync_model::trusted_sync_agent_client_tests
