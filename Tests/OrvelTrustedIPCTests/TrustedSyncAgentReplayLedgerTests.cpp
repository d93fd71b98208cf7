/*
 * Checks how the replay ledger runs a request body once and answers repeats from a stored reply,
 * and how digests tell a true repeat from a reused request ID. Requests pass through the perform
 * helper to the ledger, which finds a record by peer identity, operation and request ID, compares
 * digests, and then refuses, answers from memory or runs the body. Operations are spread over four
 * lanes, each with a quarter of the record and byte totals, so the tests choose small totals to
 * reach a limit in a few calls. The digest tests at the end rebuild each preimage by hand and
 * compare hashes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedDigestPreimage.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayDigests.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayLedger.hpp"
#include "TrustedSyncAgentReplyTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_sync_agent_replay_ledger_tests {
namespace {

using namespace testing;
using Op = TrustedSyncAgentOperation;
using Ledger = TrustedSyncAgentReplayLedger;
using Lane = Ledger::Lane;
using Case = TrustedXPCError::Case;

// Counts the bodies it runs and answers with the reply it is given.
struct CountingBody {
    // A plain int is enough because the tests that use this struct stay on one thread; the
    // concurrent test passes its own lambda instead.
    int calls = 0;
    // The returned function holds a copy of the reply but only a pointer to this object, so the
    // CountingBody must outlive every function it hands out.
    std::function<TrustedSyncAgentReply()> answering(TrustedSyncAgentReply reply) {
        return [this, reply] {
            ++calls;
            return reply;
        };
    }
};

// Fills in the defaults most tests share: replies are cached and the peer is '9'. That is why
// direct recordedReply calls below pass hashOf('9'), the identity hash of the same peer; with
// another digit they would look up a different key.
TrustedSyncAgentReply perform(Ledger& ledger, const std::string& requestID, Op op, const std::string& digest,
                              const std::function<TrustedSyncAgentReply()>& body, bool cacheReply = true,
                              char peer = '9') {
    return ledger.perform(syncPeer(peer), requestID, op, digest, cacheReply, body);
}

// Totals are accepted from 4 to 4096 entries and from 4096 to 16777216 bytes, and the rows sit on
// or just past those edges. Each lane gets a quarter, rounded down, and may run as many requests
// at once as it has records, up to 16. For {63, 4099} that is 63 / 4 = 15 records, 4099 / 4 = 1024
// bytes and 15 running requests, while 100 entries give 25 records but only 16 running requests.
TEST(TrustedSyncAgentReplayLedger, BoundsAndTheirShareOverLanes) {
    struct Bounds {
        std::int64_t entries, bytes;
        bool valid;
        std::int64_t perLane, bytesPerLane, inFlightPerLane;
    };
    for (const Bounds& b : std::vector<Bounds>{{3, 8388608, false, 0, 0, 0},
                                               {4097, 8388608, false, 0, 0, 0},
                                               {4, 4095, false, 0, 0, 0},
                                               {4, 16777217, false, 0, 0, 0},
                                               {4, 4096, true, 1, 1024, 1},
                                               {100, 16777216, true, 25, 4194304, 16},
                                               {4096, 8388608, true, 1024, 2097152, 16},
                                               {63, 4099, true, 15, 1024, 15}}) {
        if (!b.valid) {
            EXPECT_EQ(xpcErrorOf([&] { Ledger(b.entries, b.bytes); }), TrustedXPCError::invalidRequest("replayCacheBounds"))
                << b.entries << " " << b.bytes;
            // A rejected row has no ledger to measure, so its last three columns are just fillers.
            continue;
        }
        const Ledger ledger(b.entries, b.bytes);
        EXPECT_EQ(ledger.maximumEntriesPerLane(), b.perLane);
        EXPECT_EQ(ledger.maximumRetainedBytesPerLane(), b.bytesPerLane);
        EXPECT_EQ(ledger.maximumInFlightPerLane(), b.inFlightPerLane);
    }
    // The default totals come out the same as the {4096, 8388608} row above.
    const Ledger defaults;
    EXPECT_EQ(defaults.maximumEntriesPerLane(), 1024);
    EXPECT_EQ(defaults.maximumRetainedBytesPerLane(), 2097152);
    EXPECT_EQ(defaults.maximumInFlightPerLane(), 16);
}

// The two acknowledgements share one lane, so they compete for the same records and running slots.
// Later tests depend on this, as they do on the three control operations sharing theirs.
TEST(TrustedSyncAgentReplayLedger, LanesOfTheOperations) {
    EXPECT_EQ(Ledger::lane(Op::submitRemoteGenerationEvidence), Lane::evidence);
    EXPECT_EQ(Ledger::lane(Op::fetchPublicationOutbox), Lane::fetch);
    EXPECT_EQ(Ledger::lane(Op::acknowledgeUpload), Lane::acknowledgement);
    EXPECT_EQ(Ledger::lane(Op::semanticReplayAcknowledgement), Lane::acknowledgement);
    for (Op op : {Op::integrityAttest, Op::historyQuery, Op::restore}) EXPECT_EQ(Ledger::lane(op), Lane::control);
}

TEST(TrustedSyncAgentReplayLedger, RepeatIsAnsweredFromMemoryWithoutTheBody) {
    Ledger ledger;
    CountingBody body;
    const auto first = perform(ledger, "request-1", Op::submitRemoteGenerationEvidence, hashOf('d'),
                               body.answering(receiptReply(Op::submitRemoteGenerationEvidence, hashOf('e'))));
    // The second body would answer with hash 'f', so finding 'e' in the reply shows that it came
    // from the record and not from a new run.
    const auto second = perform(ledger, "request-1", Op::submitRemoteGenerationEvidence, hashOf('d'),
                                body.answering(receiptReply(Op::submitRemoteGenerationEvidence, hashOf('f'))));
    EXPECT_EQ(body.calls, 1);
    EXPECT_FALSE(first.fields().replayed);
    EXPECT_TRUE(second.fields().replayed);
    EXPECT_EQ(second.fields().receiptHash, hashOf('e'));
    // The two replies differ in the replayed flag alone, so the first is marked as a replay before
    // they are compared.
    EXPECT_EQ(second.asReplay(), first.asReplay());

    // Another peer with the same request ID is another key.
    perform(ledger, "request-1", Op::submitRemoteGenerationEvidence, hashOf('d'),
            body.answering(receiptReply(Op::submitRemoteGenerationEvidence, hashOf('e'))), true, '8');
    EXPECT_EQ(body.calls, 2);
    EXPECT_EQ(ledger.testingMetrics().recordCount, 2);
}

// The digest is compared with the record but is not part of the key. A known key with a new digest
// is therefore a conflict, not a new request, and it is refused before the body runs.
TEST(TrustedSyncAgentReplayLedger, RequestIDReusedForAnotherRequestIsRefused) {
    Ledger ledger;
    CountingBody body;
    perform(ledger, "request-1", Op::acknowledgeUpload, hashOf('d'),
            body.answering(receiptReply(Op::acknowledgeUpload, hashOf('e'))));
    EXPECT_EQ(xpcErrorOf([&] {
                  perform(ledger, "request-1", Op::acknowledgeUpload, hashOf('a'),
                          body.answering(receiptReply(Op::acknowledgeUpload, hashOf('e'))));
              })->errorCase(),
              Case::replay);
    // Looking a reply up applies the same digest check as performing the request. A mismatch
    // throws; it does not come back as an empty result, which would read as "not recorded".
    EXPECT_EQ(xpcErrorOf([&] {
                  ledger.recordedReply(hashOf('9'), "request-1", Op::acknowledgeUpload, hashOf('a'));
              })->errorCase(),
              Case::replay);
    // The operation is part of the key: the same ID under the other
    // acknowledgement is a request of its own.
    const auto other = perform(ledger, "request-1", Op::semanticReplayAcknowledgement, hashOf('a'),
                               body.answering(receiptReply(Op::semanticReplayAcknowledgement, hashOf('e'))));
    EXPECT_FALSE(other.fields().replayed);
    EXPECT_EQ(body.calls, 2);
}

// With cacheReply false the ledger keeps the record but not the reply. The repeat has to run the
// body again, yet it is still marked replayed because the key and digest are already known.
TEST(TrustedSyncAgentReplayLedger, RepliesThatAreNotRetainedRunAgainAndComeBackReplayed) {
    Ledger ledger;
    CountingBody body;
    const auto page = pageReply({outboxEntry(1, 28)}, "cursor-2");
    const auto first = perform(ledger, "fetch-1", Op::fetchPublicationOutbox, hashOf('d'), body.answering(page), false);
    const auto second = perform(ledger, "fetch-1", Op::fetchPublicationOutbox, hashOf('d'), body.answering(page), false);
    EXPECT_EQ(body.calls, 2);
    EXPECT_FALSE(first.fields().replayed);
    EXPECT_TRUE(second.fields().replayed);
    // Metrics holds the record count first and the retained reply bytes second, so {1, 0} means
    // one record without a stored reply.
    EXPECT_EQ(ledger.testingMetrics(Lane::fetch), (Ledger::Metrics{1, 0}));
    EXPECT_EQ(ledger.recordedReply(hashOf('9'), "fetch-1", Op::fetchPublicationOutbox, hashOf('d')), std::nullopt);
}

// The nested calls are made from inside the body of request-1, which keeps that request running
// without a second thread. This works only if the ledger holds no lock during the body that a
// nested call would wait for.
TEST(TrustedSyncAgentReplayLedger, RunningRequestsAreNotRunTwiceAndLanesLimitHowManyRun) {
    // Four entries over four lanes give one record each, and the limit on running requests cannot
    // exceed that, so a single running body fills its lane.
    Ledger ledger(4);  // one running request per lane
    CountingBody inner;
    std::optional<TrustedXPCError> sameCopy, otherDigest, sameLane, recovery;
    std::optional<TrustedSyncAgentReply> otherLane;
    perform(ledger, "request-1", Op::acknowledgeUpload, hashOf('d'), [&] {
        // A copy of the running request has no reply to repeat yet and must not run alongside the
        // first, so it is turned away as unavailable and can be retried.
        sameCopy = xpcErrorOf([&] {
            perform(ledger, "request-1", Op::acknowledgeUpload, hashOf('d'),
                    inner.answering(receiptReply(Op::acknowledgeUpload, hashOf('e'))));
        });
        // The digest conflict is reported even though the original is still running: the caller
        // gets replay and not unavailable, since waiting would not help.
        otherDigest = xpcErrorOf([&] {
            perform(ledger, "request-1", Op::acknowledgeUpload, hashOf('a'),
                    inner.answering(receiptReply(Op::acknowledgeUpload, hashOf('e'))));
        });
        // This is a different key, refused only because the other acknowledgement operation shares
        // the lane whose one slot is taken.
        sameLane = xpcErrorOf([&] {
            perform(ledger, "request-2", Op::semanticReplayAcknowledgement, hashOf('a'),
                    inner.answering(receiptReply(Op::semanticReplayAcknowledgement, hashOf('e'))));
        });
        // Recovery of a running request throws unavailable. An empty result here would suggest
        // that the request was unknown and could be sent again.
        recovery = xpcErrorOf([&] { ledger.recordedReply(hashOf('9'), "request-1", Op::acknowledgeUpload, hashOf('d')); });
        // The control lane has a slot of its own, so this body runs while the acknowledgement lane
        // is full. It accounts for the single inner call counted below.
        otherLane = perform(ledger, "request-3", Op::restore, hashOf('a'), inner.answering(controlReply(Op::restore, 28)));
        return receiptReply(Op::acknowledgeUpload, hashOf('e'));
    });
    EXPECT_EQ(sameCopy->errorCase(), Case::unavailable);
    EXPECT_EQ(otherDigest->errorCase(), Case::replay);
    EXPECT_EQ(sameLane->errorCase(), Case::unavailable);
    EXPECT_EQ(recovery->errorCase(), Case::unavailable);
    ASSERT_TRUE(otherLane);
    EXPECT_EQ(inner.calls, 1);
    // Once the first finished, its retry is answered from the record.
    const auto retry = perform(ledger, "request-1", Op::acknowledgeUpload, hashOf('d'),
                               inner.answering(receiptReply(Op::acknowledgeUpload, hashOf('f'))));
    EXPECT_TRUE(retry.fields().replayed);
    EXPECT_EQ(retry.fields().receiptHash, hashOf('e'));
    EXPECT_EQ(inner.calls, 1);
}

// A request that fails must stay retryable under the same ID and digest. The exception has to
// reach the caller unchanged, and the running mark has to be cleared with it, or the last call
// here would be refused as unavailable.
TEST(TrustedSyncAgentReplayLedger, FailedBodiesAndMisshapenRepliesLeaveNoRecord) {
    Ledger ledger;
    EXPECT_THROW(perform(ledger, "request-1", Op::submitRemoteGenerationEvidence, hashOf('d'),
                         []() -> TrustedSyncAgentReply { throw std::runtime_error("store offline"); }),
                 std::runtime_error);
    std::string upper = hashOf('e');
    // Hashes are accepted in lowercase hex only, so one capital digit is enough to make the reply
    // invalid.
    upper[0] = 'E';
    EXPECT_EQ(xpcErrorOf([&] {
                  perform(ledger, "request-1", Op::submitRemoteGenerationEvidence, hashOf('d'),
                          [&] { return receiptReply(Op::submitRemoteGenerationEvidence, upper); });
              }),
              TrustedXPCError::invalidRequest("reply.receiptHash"));
    EXPECT_EQ(ledger.testingMetrics(), (Ledger::Metrics{0, 0}));
    CountingBody body;
    const auto reply = perform(ledger, "request-1", Op::submitRemoteGenerationEvidence, hashOf('d'),
                               body.answering(receiptReply(Op::submitRemoteGenerationEvidence, hashOf('e'))));
    EXPECT_EQ(body.calls, 1);
    // Had either failed attempt left a record behind, this reply would be marked replayed.
    EXPECT_FALSE(reply.fields().replayed);
}

TEST(TrustedSyncAgentReplayLedger, EvictsTheOldestOfItsOwnLaneOnly) {
    // The total of 8 is divided by the four lanes, so the third evidence record has to push one
    // out.
    Ledger ledger(8);  // two records per lane
    CountingBody body;
    const auto evidence = [&](const std::string& id) {
        return perform(ledger, id, Op::submitRemoteGenerationEvidence, hashOf('d'),
                       body.answering(receiptReply(Op::submitRemoteGenerationEvidence, hashOf('e'))));
    };
    // The control record is the oldest in the whole ledger. Eviction by age across lanes would
    // drop it first, which is what the checks below rule out.
    perform(ledger, "control-1", Op::historyQuery, hashOf('d'), body.answering(controlReply(Op::historyQuery, 28)));
    evidence("evidence-1");
    evidence("evidence-2");
    evidence("evidence-3");
    EXPECT_EQ(body.calls, 4);
    EXPECT_EQ(ledger.testingMetrics(Lane::evidence).recordCount, 2);
    EXPECT_EQ(ledger.testingMetrics(Lane::control).recordCount, 1);
    EXPECT_EQ(ledger.recordedReply(hashOf('9'), "evidence-1", Op::submitRemoteGenerationEvidence, hashOf('d')),
              std::nullopt);
    EXPECT_TRUE(ledger.recordedReply(hashOf('9'), "evidence-2", Op::submitRemoteGenerationEvidence, hashOf('d')));
    EXPECT_TRUE(ledger.recordedReply(hashOf('9'), "control-1", Op::historyQuery, hashOf('d')));
    // Once its record is evicted, a repeat cannot be told from a new request: the body runs and
    // the reply is not marked replayed.
    EXPECT_FALSE(evidence("evidence-1").fields().replayed);  // forgotten, so it runs again
    EXPECT_EQ(body.calls, 5);
}

TEST(TrustedSyncAgentReplayLedger, RetainedBytesStayWithinTheLaneBound) {
    Ledger ledger(4096, 4096);  // 1024 retained bytes per lane
    const auto small = controlReply(Op::integrityAttest, 400);
    const std::int64_t smallBytes = Ledger::estimatedRetainedBytes(small);
    // The parts are the base of 64, "ok" (2), the message (24), the operation text (16), the
    // receipt hash and the result hash (64 each) and the 400 result bytes, 634 in total. The flags
    // add nothing.
    EXPECT_EQ(smallBytes, 64 + 2 + 24 + 16 + 64 + 64 + 400);
    CountingBody body;

    // Too large for its lane: sent, recorded without a reply, run again.
    const auto large = controlReply(Op::integrityAttest, 2000);
    perform(ledger, "control-1", Op::integrityAttest, hashOf('d'), body.answering(large));
    EXPECT_EQ(ledger.testingMetrics(Lane::control), (Ledger::Metrics{1, 0}));
    EXPECT_TRUE(perform(ledger, "control-1", Op::integrityAttest, hashOf('d'), body.answering(large)).fields().replayed);
    EXPECT_EQ(body.calls, 2);

    // Two small replies do not fit together: the third record evicts the
    // oldest ones until it fits, control-1 (no bytes) and then control-2.
    perform(ledger, "control-2", Op::integrityAttest, hashOf('d'), body.answering(small));
    EXPECT_EQ(ledger.testingMetrics(Lane::control), (Ledger::Metrics{2, smallBytes}));
    // Two small replies would need 2 * 634 = 1268 bytes. Eviction goes by age and not by size, so
    // control-1 is dropped although it frees nothing, and control-2 follows before control-3 fits.
    perform(ledger, "control-3", Op::integrityAttest, hashOf('d'), body.answering(small));
    EXPECT_EQ(ledger.testingMetrics(Lane::control), (Ledger::Metrics{1, smallBytes}));
    EXPECT_EQ(ledger.recordedReply(hashOf('9'), "control-2", Op::integrityAttest, hashOf('d')), std::nullopt);
    EXPECT_TRUE(ledger.recordedReply(hashOf('9'), "control-3", Op::integrityAttest, hashOf('d')));
}

// The estimate counts 64, the reply's texts and optional texts, the
// encrypted result, and 128 plus the texts and sealed bytes of each entry
// (its sequence adds nothing).
TEST(TrustedSyncAgentReplayLedger, RetainedSizeEstimateOfEveryReplyShape) {
    // This comes to 178 bytes. The message is passed explicitly because its 30 characters are part
    // of the expected sum.
    const auto receipt = receiptReply(Op::acknowledgeUpload, hashOf('e'), "authoritative receipt accepted");
    EXPECT_EQ(Ledger::estimatedRetainedBytes(receipt), 64 + 2 + 30 + 18 + 64);
    // Marking a reply as a replay must not change its size, or the byte count of a lane would
    // depend on which copy was measured.
    EXPECT_EQ(Ledger::estimatedRetainedBytes(receipt.asReplay()), Ledger::estimatedRetainedBytes(receipt));

    const auto first = outboxEntry(1, 28);
    const auto second = outboxEntry(12, 100, "s3://bucket/repo");
    // The three 64s are the hash texts of an entry and the 11 is the length of "aes-256-gcm". The
    // first entry gives 380 bytes and the second, with its longer ID, repository and payload,
    // gives 464.
    const auto entryBytes = [](const TrustedSyncPublicationOutboxEntry& e) {
        return static_cast<std::int64_t>(128 + e.entryID.size() + e.repositoryID.size() + 64 + 64 +
                                         e.uploadIdempotencyKey.size() + 11 + 64 + e.sealedPayload.size());
    };
    EXPECT_EQ(entryBytes(first), 128 + 7 + 6 + 64 + 64 + 8 + 11 + 64 + 28);
    // With the 8 characters of the cursor the page adds up to 124 + 380 + 464 = 968 bytes. An
    // empty page without a cursor still costs 116.
    EXPECT_EQ(Ledger::estimatedRetainedBytes(pageReply({first, second}, "cursor-3")),
              64 + 2 + 26 + 24 + 8 + entryBytes(first) + entryBytes(second));
    EXPECT_EQ(Ledger::estimatedRetainedBytes(pageReply({})), 64 + 2 + 26 + 24);

    // A failure has no hashes, entries or result, so only the base and its three texts count: 64 +
    // 30 + 30 + 7 = 131.
    const auto failure = TrustedSyncAgentReply::failure(TrustedXPCError(Case::unavailable), Op::restore);
    EXPECT_EQ(Ledger::estimatedRetainedBytes(failure), 64 + 30 + 30 + 7);
}

// A record can gain a reply long after it was created, when a repeat runs the body again. The byte
// limit must be enforced at that point too, not only when a record is added.
TEST(TrustedSyncAgentReplayLedger, ReplyGivenToARecordWithoutOneStaysWithinTheLaneBound) {
    Ledger ledger(4096, 4096);  // 1024 retained bytes per lane
    const auto small = controlReply(Op::integrityAttest, 400);
    const std::int64_t smallBytes = Ledger::estimatedRetainedBytes(small);
    CountingBody body;
    // control-1 is recorded without its reply (too large), then control-2
    // retains a small one.
    perform(ledger, "control-1", Op::integrityAttest, hashOf('d'),
            body.answering(controlReply(Op::integrityAttest, 2000)));
    perform(ledger, "control-2", Op::integrityAttest, hashOf('d'), body.answering(small));
    ASSERT_EQ(ledger.testingMetrics(Lane::control), (Ledger::Metrics{2, smallBytes}));

    // The repeat of control-1 now answers small: retaining it next to
    // control-2 would exceed the lane, so the older control-2 goes.
    const auto repeat = perform(ledger, "control-1", Op::integrityAttest, hashOf('d'), body.answering(small));
    EXPECT_TRUE(repeat.fields().replayed);
    EXPECT_EQ(ledger.testingMetrics(Lane::control), (Ledger::Metrics{1, smallBytes}));
    // Keeping both replies would have left 1268 bytes in a lane that allows 1024.
    EXPECT_LE(ledger.testingMetrics(Lane::control).retainedReplyBytes, ledger.maximumRetainedBytesPerLane());
    EXPECT_EQ(ledger.recordedReply(hashOf('9'), "control-2", Op::integrityAttest, hashOf('d')), std::nullopt);
    // The three runs are the oversized control-1, control-2 and the repeat of control-1.
    EXPECT_EQ(body.calls, 3);
    // control-1 is now answered from memory.
    perform(ledger, "control-1", Op::integrityAttest, hashOf('d'), body.answering(small));
    EXPECT_EQ(body.calls, 3);
}

TEST(TrustedSyncAgentReplayLedger, ConcurrentTrafficKeepsEveryLaneWithinItsBounds) {
    Ledger ledger(16, 4096);  // 4 records, 1024 bytes and 4 running requests per lane
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are still running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                // Request IDs repeat every 20 steps and operations every 7, so a thread meets the
                // same pair again after 140 steps: iterations 140 to 149 repeat 0 to 9. Threads
                // whose numbers have the same parity also share a peer and can collide on a key.
                const Op op = allTrustedSyncAgentOperations[static_cast<std::size_t>((t + i) % 7)];
                // Control replies grow with i, up to 28 + 149 = 177 result bytes. For
                // integrityAttest that is 234 + 177 = 411 bytes, so three such replies exceed the
                // 1024 of the lane and the byte limit acts before the record limit of 4.
                const auto reply = op == Op::fetchPublicationOutbox ? pageReply({})
                                   : isControl(op)                  ? controlReply(op, 28 + static_cast<std::size_t>(i))
                                                                    : receiptReply(op, hashOf('e'));
                try {
                    perform(ledger, "request-" + std::to_string(i % 20), op, hashOf('d'), [&] { return reply; },
                            op != Op::fetchPublicationOutbox, static_cast<char>('0' + t % 2));
                } catch (const TrustedXPCError&) {
                    // Refusals for a busy lane or a copy still running are normal under this load.
                    // They must be caught here, because an exception that leaves a thread function
                    // ends the process.
                    ++refused;
                }
            }
        });
    }
    // The metrics are read only after every thread has joined, so they describe a ledger at rest.
    for (auto& thread : threads) thread.join();
    for (Lane lane : {Lane::evidence, Lane::fetch, Lane::acknowledgement, Lane::control}) {
        const auto metrics = ledger.testingMetrics(lane);
        EXPECT_LE(metrics.recordCount, ledger.maximumEntriesPerLane());
        EXPECT_LE(metrics.retainedReplyBytes, ledger.maximumRetainedBytesPerLane());
    }
}

TEST(TrustedSyncAgentReplayDigests, PreimagesOfEvidenceReceiptAndOutboxFetch) {
    const TrustedSyncEd25519Envelope envelope{1,           "Ed25519",   std::string(32, 'a'), bytesOf("{\"k\":1}"),
                                              Bytes(64, 7), hashOf('3'), hashOf('4'),          5};
    // The envelope fields go in as one block in a fixed order, shared by the evidence and receipt
    // digests. Integers are written as words and the rest with a length in front, so neighbouring
    // fields cannot run together.
    const auto appendEnvelope = [&](TrustedDigestPreimage& preimage) {
        preimage.word(1)
            .lengthPrefixed("Ed25519")
            .lengthPrefixed(std::string(32, 'a'))
            .lengthPrefixed("{\"k\":1}")
            .lengthPrefixed(Bytes(64, 7))
            .lengthPrefixed(hashOf('3'))
            .lengthPrefixed(hashOf('4'))
            .word(5);
    };

    const TrustedSyncRemoteGenerationEvidenceRequest evidence{
        {"session-1", bindingHash(), "request-1", 3}, "repo-1", hashOf('1'), hashOf('2'), bytesOf("manifest"),
        hashOf('5'), envelope};
    TrustedDigestPreimage expectedEvidence;
    expectedEvidence.raw("quillbank-sync-evidence-replay-v1")
        .lengthPrefixed("repo-1")
        .lengthPrefixed(hashOf('1'))
        .lengthPrefixed(hashOf('2'))
        .lengthPrefixed("manifest")
        .lengthPrefixed(hashOf('5'));
    appendEnvelope(expectedEvidence);
    EXPECT_EQ(TrustedSyncAgentReplayDigests::evidence(evidence), expectedEvidence.hex());
    auto resent = evidence;
    // Session, binding hash, request ID and sequence are left out of the digest. A client can thus
    // resend the same evidence from a new session without the ledger taking it for a different
    // request.
    resent.envelope = {"session-2", hashOf('c'), "request-9", 40};
    EXPECT_EQ(TrustedSyncAgentReplayDigests::evidence(resent), expectedEvidence.hex());
    auto changed = evidence;
    // The epoch is the last word of the envelope block; moving it from 5 to 6 must be enough to
    // change the digest.
    changed.signedEnvelope.revocationEpoch = 6;
    EXPECT_NE(TrustedSyncAgentReplayDigests::evidence(changed), expectedEvidence.hex());

    TrustedSyncAuthorityReceipt receipt;
    // Only the signed envelope is filled in, since the receipt digest covers nothing else of the
    // receipt.
    receipt.signedEnvelope = envelope;
    const TrustedSyncReceiptRequest request({"session-1", bindingHash(), "request-1", 3}, Op::restore, receipt);
    TrustedDigestPreimage expectedReceipt;
    expectedReceipt.raw("quillbank-sync-receipt-replay-v1").lengthPrefixed("history-query");
    appendEnvelope(expectedReceipt);
    // The digest names the operation being served, not the request's text.
    EXPECT_EQ(TrustedSyncAgentReplayDigests::receipt(request, Op::historyQuery), expectedReceipt.hex());
    EXPECT_NE(TrustedSyncAgentReplayDigests::receipt(request, Op::restore), expectedReceipt.hex());

    // The absent cursor still takes up a length-prefixed slot, so the fields after it keep their
    // place in the preimage.
    TrustedSyncPublicationOutboxRequest fetch{{"session-1", bindingHash(), "request-1", 3}, "repo-1", std::nullopt, 16,
                                              524288};
    TrustedDigestPreimage expectedFetch;
    expectedFetch.raw("quillbank-publication-outbox-fetch-v1")
        .lengthPrefixed("repo-1")
        .lengthPrefixed("")
        .word(16)
        .word(524288);
    EXPECT_EQ(TrustedSyncAgentReplayDigests::outboxFetch(fetch), expectedFetch.hex());
    fetch.cursor = "";
    EXPECT_EQ(TrustedSyncAgentReplayDigests::outboxFetch(fetch), expectedFetch.hex());
    fetch.cursor = "cursor-1";
    EXPECT_NE(TrustedSyncAgentReplayDigests::outboxFetch(fetch), expectedFetch.hex());
}

// Each digest preimage written out byte by byte: the domain as its plain
// ASCII bytes (no length in front, no terminator), directly followed by the
// first field's 8-byte big-endian length.
TEST(TrustedSyncAgentReplayDigests, DomainsArePlainAsciiWithoutLengthPrefix) {
    // Writes the length from the highest byte down, then the text. "repo-1" becomes seven zero
    // bytes, a 6 and the six characters.
    const auto lp = [](Bytes& out, std::string_view text) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(text.size()) >> shift));
        }
        out.insert(out.end(), text.begin(), text.end());
    };
    const auto be64 = [](Bytes& out, std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    // The stated length serves as an offset later, so it is checked here. EXPECT is used because
    // ASSERT returns without a value and would not compile in a lambda that returns one.
    const auto startingWith = [](std::string_view domain, std::size_t length) {
        EXPECT_EQ(domain.size(), length) << domain;
        return Bytes(domain.begin(), domain.end());
    };
    const std::string signature(64, '\x07');
    const TrustedSyncEd25519Envelope envelope{1,           "Ed25519",   std::string(32, 'a'), bytesOf("{}"),
                                              bytesOf(signature), hashOf('3'), hashOf('4'),  2};
    const auto envelopeBytes = [&](Bytes& out) {
        be64(out, 1);
        lp(out, "Ed25519");
        lp(out, std::string(32, 'a'));
        lp(out, "{}");
        lp(out, signature);
        lp(out, hashOf('3'));
        lp(out, hashOf('4'));
        be64(out, 2);
    };

    // These bytes are put together without TrustedDigestPreimage, so a mistake in that class
    // cannot cancel itself out by appearing on both sides of the comparison.
    Bytes evidence = startingWith("quillbank-sync-evidence-replay-v1", 33);
    lp(evidence, "repo-1");
    lp(evidence, hashOf('1'));
    lp(evidence, hashOf('2'));
    lp(evidence, "m");
    lp(evidence, hashOf('5'));
    envelopeBytes(evidence);
    // Bytes 33 to 40 directly follow the 33-character domain and hold the length of "repo-1".
    ASSERT_EQ(Bytes(evidence.begin() + 33, evidence.begin() + 41), (Bytes{0, 0, 0, 0, 0, 0, 0, 6}));
    const TrustedSyncRemoteGenerationEvidenceRequest request{
        {"session-1", bindingHash(), "request-1", 1}, "repo-1", hashOf('1'), hashOf('2'), bytesOf("m"), hashOf('5'),
        envelope};
    EXPECT_EQ(TrustedSyncAgentReplayDigests::evidence(request), trustedSyncSHA256(evidence));

    Bytes receipt = startingWith("quillbank-sync-receipt-replay-v1", 32);
    lp(receipt, "semantic-replay-ack");
    envelopeBytes(receipt);
    TrustedSyncAuthorityReceipt authorityReceipt;
    authorityReceipt.signedEnvelope = envelope;
    const TrustedSyncReceiptRequest receiptRequest({"session-1", bindingHash(), "request-1", 1},
                                                   Op::semanticReplayAcknowledgement, authorityReceipt);
    EXPECT_EQ(TrustedSyncAgentReplayDigests::receipt(receiptRequest, Op::semanticReplayAcknowledgement),
              trustedSyncSHA256(receipt));

    Bytes fetch = startingWith("quillbank-publication-outbox-fetch-v1", 37);
    lp(fetch, "repo-1");
    lp(fetch, "c-1");
    be64(fetch, 4);
    be64(fetch, 1024);
    const TrustedSyncPublicationOutboxRequest fetchRequest{
        {"session-1", bindingHash(), "request-1", 1}, "repo-1", std::string("c-1"), 4, 1024};
    EXPECT_EQ(TrustedSyncAgentReplayDigests::outboxFetch(fetchRequest), trustedSyncSHA256(fetch));

    // A length-prefixed domain digests differently.
    Bytes prefixed;
    lp(prefixed, "quillbank-publication-outbox-fetch-v1");
    // Everything after the 37 domain bytes is reused unchanged, so the length in front of the
    // domain is the only difference between the two inputs.
    prefixed.insert(prefixed.end(), fetch.begin() + 37, fetch.end());
    EXPECT_NE(TrustedSyncAgentReplayDigests::outboxFetch(fetchRequest), trustedSyncSHA256(prefixed));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_sync_agent_replay_ledger_tests
