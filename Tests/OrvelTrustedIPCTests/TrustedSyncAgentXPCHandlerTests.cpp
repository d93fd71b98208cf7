/*
 * Tests drive a sync-agent request handler through both ends of a connection: each client call is
 * encoded, framed, parsed, dispatched to the handler, and its reply framed and decoded again.
 * Behind the handler stand an in-memory store that counts calls, a trust policy that counts
 * verifications, and a replay ledger, so a test can tell from the counts which of them answered. A
 * connection must negotiate before it sends anything that carries an envelope, because the
 * envelope is built from the stored session. Handing the same store or ledger to a second
 * connection is how restarts and shared peers are played out. Some tests skip the frames and call
 * the handler directly, to send envelopes or operation texts the client helpers would not produce.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayDigests.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentXPCHandler.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "TrustedSyncAgentFixtures.hpp"

namespace orvel::trusted_ipc::trusted_sync_agent_xpc_handler_tests {
namespace {

using namespace testing;
using Op = TrustedSyncAgentOperation;
using Frame = TrustedBoundedXPCFrameCodec;
using Codec = TrustedCanonicalXPCPayloadCodec;
using platform::xpc::XpcDictionary;
using Refusal = std::pair<std::string, std::string>;

// The policy's clock is fixed at this value in milliseconds, so receipts can be placed exactly one
// millisecond on the wrong side of a limit without depending on real time.
constexpr std::int64_t receiptNow = 1'700'000'030'000;
// Every connection is authorized with these same facts. The restart and shared-ledger tests depend
// on that: two connections must come out as one peer for a stored reply to be found again.
const TrustedXPCPeerFacts peerFacts{-1, 501, 20, 4242};

// A store in memory: it commits what it is given, remembers committed
// replies by peer, operation and request ID for recovery, and counts calls.
class MemoryBackend final : public TrustedSyncAgentBackend {
public:
    using Key = std::tuple<std::string, Op, std::string>;

    // The last argument is ignored, so a lookup goes by peer, operation and request ID alone. The
    // call is counted before anything else, which lets tests prove that a ledger hit did not ask
    // the store.
    std::optional<TrustedSyncAgentReply> recoverCommittedResult(const TrustedSyncAgentPeerAuthorityContext& peer,
                                                                Op operation, const std::string& requestID,
                                                                const std::string&) override {
        std::lock_guard guard(lock);
        ++calls["recover"];
        // An override wins over the lookup for every key, so a test can hand the handler a
        // recovered reply that is a failure or belongs to another operation.
        if (recoverOverride) return recoverOverride;
        const auto found = committed.find(Key{peer.recoveryIdentityHash, operation, requestID});
        return found == committed.end() ? std::nullopt : std::optional(found->second);
    }
    TrustedSyncEvidenceAcceptance submitRemoteGenerationEvidence(const TrustedSyncRemoteGenerationEvidenceRequest& request,
                                                                 const TrustedSyncAgentPeerAuthorityContext& peer,
                                                                 const std::string& digest) override {
        // The mutex is not taken here because commitReceipt takes it, and std::mutex is not
        // recursive: locking in both places would hang or worse.
        const std::string hash = commitReceipt(peer, Op::submitRemoteGenerationEvidence, request.envelope.requestID,
                                               digest, "evidence accepted");
        return TrustedSyncEvidenceAcceptance{hash};
    }
    // The request is ignored and the whole outbox is returned whatever limits were asked for. That
    // leaves it to the handler to notice a page that is too long or too heavy.
    TrustedSyncPublicationPage fetchPublicationOutbox(const TrustedSyncPublicationOutboxRequest&,
                                                      const TrustedSyncAgentPeerAuthorityContext&) override {
        std::lock_guard guard(lock);
        ++calls["fetch"];
        return TrustedSyncPublicationPage{outbox, nextCursor};
    }
    std::string acknowledgeUpload(const TrustedSyncReceiptRequest& request, const TrustedSyncAgentPeerAuthorityContext& peer,
                                  const std::string& digest) override {
        return commitReceipt(peer, Op::acknowledgeUpload, request.envelope.requestID, digest,
                             "authoritative receipt accepted");
    }
    // Unlike the receipts, a control result is not put into committed, so recoverCommittedResult
    // finds nothing for it and a repeat has to be answered from the ledger. Both hashes are
    // derived from the request, so equal requests give equal results.
    TrustedSyncControlResult control(const TrustedSyncReceiptRequest& request, const TrustedSyncAgentPeerAuthorityContext&,
                                     const std::string& digest) override {
        std::lock_guard guard(lock);
        ++calls["control"];
        // The throw comes after the count, so a failed control call still shows up in
        // count("control").
        if (foreignFailure) throw std::runtime_error("store fault");
        // The result is 64 bytes, each equal to the first character of the digest, so the digest
        // must not be empty.
        Bytes result(64, static_cast<std::uint8_t>(digest[0]));
        // The hash has to be taken before result is moved into the return value below; afterwards
        // the vector no longer holds the bytes.
        std::string resultHash = trustedSyncSHA256(result);
        return TrustedSyncControlResult{trustedSyncSHA256(bytesOf("control:" + request.operation + digest)),
                                        std::move(result), std::move(resultHash)};
    }
    std::string acknowledgeSemanticReplay(const TrustedSyncReceiptRequest& request,
                                          const TrustedSyncAgentPeerAuthorityContext& peer,
                                          const std::string& digest) override {
        return commitReceipt(peer, Op::semanticReplayAcknowledgement, request.envelope.requestID, digest,
                             "authoritative receipt accepted");
    }
    // The list keeps one entry per call, duplicates included, so its size shows how often the
    // handler reported an invalidated session.
    void connectionInvalidated(const TrustedSyncAgentPeerAuthorityContext& peer,
                               const std::string& binding) noexcept override {
        std::lock_guard guard(lock);
        invalidated.emplace_back(peer.recoveryIdentityHash, binding);
    }
    std::string health(const TrustedSyncAgentPeerAuthorityContext&) noexcept override { return healthText; }

    // Indexing the map creates a missing entry as zero, so a name that was never counted reads as
    // 0. The lock is taken here, so callers must not already hold it.
    int count(const std::string& name) {
        std::lock_guard guard(lock);
        return calls[name];
    }
    // Recovery lookups are left out, while fetch is included although it changes nothing in the
    // store. Each count locks separately, so the sum is a consistent picture only while no request
    // is running.
    int mutations() { return count("evidence") + count("acknowledge") + count("control") + count("fetch"); }

    std::mutex lock;
    std::map<std::string, int> calls;
    // The operation is part of the key, so the same request ID can be committed once for each
    // operation without one overwriting another.
    std::map<Key, TrustedSyncAgentReply> committed;
    // The two payloads are 28 and 100 bytes, 128 together. The limits used in the refusal tests,
    // one entry or 127 bytes, are chosen to fall just short of this page.
    std::vector<TrustedSyncPublicationOutboxEntry> outbox{outboxEntry(1, 28), outboxEntry(2, 100)};
    std::optional<std::string> nextCursor = "cursor-3";
    // When set, this replaces the computed hash both in the value returned and in the stored
    // reply, which is how a malformed receipt gets committed.
    std::optional<std::string> receiptOverride;
    std::optional<TrustedSyncAgentReply> recoverOverride;
    bool foreignFailure = false;
    std::string healthText = "sync-store-ready";
    std::vector<std::pair<std::string, std::string>> invalidated;

private:
    // Stores the reply first and returns its hash afterwards, so an outcome stays committed even
    // if the handler then refuses the hash. Both acknowledgement operations share the
    // "acknowledge" counter, and a second commit under one key replaces the first.
    std::string commitReceipt(const TrustedSyncAgentPeerAuthorityContext& peer, Op operation,
                              const std::string& requestID, const std::string& digest, const std::string& message) {
        std::lock_guard guard(lock);
        ++calls[operation == Op::submitRemoteGenerationEvidence ? "evidence" : "acknowledge"];
        const std::string hash = receiptOverride.value_or(trustedSyncSHA256(bytesOf("receipt:" + digest)));
        committed.insert_or_assign(Key{peer.recoveryIdentityHash, operation, requestID},
                                   receiptReply(operation, hash, message));
        return hash;
    }
};

// Counts how often each statement reaches the policy it wraps.
class CountingPolicy final : public TrustedSyncAgentTrustPolicy {
public:
    // The wrapper shares ownership of the inner policy and passes each call to the matching
    // method. Should the inner policy call one of its own methods while verifying, that is not
    // counted, since the call does not come back through the wrapper.
    explicit CountingPolicy(std::shared_ptr<const TrustedSyncAgentTrustPolicy> inner) : inner_(std::move(inner)) {}
    void verify(const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const override {
        // Counting comes before delegating, so a statement is counted even when the inner policy
        // throws.
        ++calls;
        inner_->verify(evidence);
    }
    void verify(const TrustedSyncAuthorityReceipt& receipt, TrustedSyncAuthorityReceiptType type) const override {
        ++calls;
        inner_->verify(receipt, type);
    }
    void verifyValidated(const TrustedSyncRemoteGenerationEvidenceRequest& evidence) const override {
        ++calls;
        inner_->verifyValidated(evidence);
    }
    // Mutable because the interface's methods are const, and atomic so that counting needs no
    // lock.
    mutable std::atomic<int> calls{0};

private:
    std::shared_ptr<const TrustedSyncAgentTrustPolicy> inner_;
};

// Builds a new policy on each call, from the same keys and the same fixed clock. Two such policies
// are therefore interchangeable, which lets state() describe one that the handler does not hold
// itself.
std::shared_ptr<TrustedPinnedSyncAgentTrustPolicy> standardPolicy() {
    return std::make_shared<TrustedPinnedSyncAgentTrustPolicy>(standardKeys(), std::set<std::string>{}, 1,
                                                               std::make_shared<TrustedSyncFixedClock>(receiptNow));
}

// One sync-agent connection, both ends: the client seals each request into
// a bounded frame, the daemon side admits the frame, decodes the payload,
// hands it to the handler and seals the encoded reply, and the client checks
// the reply frame and decodes the reply.
struct SyncConnection {
    // Must stay declared ahead of authorizer: members are initialized in declaration order, and
    // the constructor reads profile while building the authorizer.
    TrustedCodeRequirementProfile profile = TrustedCodeSigningRequirements::syncAgent("42");
    TrustedBoundedXPCContext context{0x51, 0x52, 0x53, 0x54};
    std::shared_ptr<TrustedXPCSessionAuthorizer> authorizer;
    std::shared_ptr<TrustedSyncAgentBackend> backend;
    std::shared_ptr<CountingPolicy> policy;
    std::shared_ptr<TrustedSyncAgentReplayLedger> ledger;
    // Declared after the four objects it is built from, so they are ready when the constructor
    // reaches it.
    std::unique_ptr<TrustedSyncAgentXPCHandler> handler;
    TrustedBoundedXPCCopyMetrics metrics;
    // Counts frames, negotiation and health included. It is separate from requestSequence, which
    // numbers the envelopes inside the frames; the two drift apart because negotiation uses a
    // frame but no envelope.
    std::uint64_t frameSequence = 0;
    std::int64_t requestSequence = 0;
    // Empty until a negotiation succeeds. envelope() reads it without a check, so negotiate() has
    // to come first.
    std::optional<TrustedXPCSession> session;
    // Total of handler answers over all frames, which a test can compare with the number of
    // requests it sent.
    int repliesGiven = 0;

    // The nonce source is fixed at 32 bytes of 0x5a, so the server nonce in a negotiation reply
    // can be compared exactly. The handler is built from the members rather than the parameters,
    // which have been moved from by then.
    SyncConnection(std::shared_ptr<TrustedSyncAgentBackend> backend_, std::shared_ptr<TrustedSyncAgentReplayLedger> ledger_,
                   std::shared_ptr<const TrustedSyncAgentTrustPolicy> policy_ = standardPolicy())
        : authorizer(std::make_shared<TrustedXPCSessionAuthorizer>(
              profile, profile.authenticatedBuildIdentity(), "100", peerFacts,
              std::make_shared<TrustedFixedNonceSource>(Bytes(32, 0x5a)))),
          backend(std::move(backend_)),
          policy(std::make_shared<CountingPolicy>(std::move(policy_))),
          ledger(std::move(ledger_)),
          handler(std::make_unique<TrustedSyncAgentXPCHandler>(authorizer, backend, policy, ledger)) {}

    // The daemon side of one frame.
    XpcDictionary serve(const XpcDictionary& message, std::uint64_t sequence) {
        // The frame is checked against the connection's context and the sequence number the caller
        // expects, and its operation then selects the handler entry and the decoder that fits the
        // payload.
        const auto frame = Frame::parseRequest(message, {context}, sequence, metrics);
        Bytes replyPayload;
        // Both callbacks write to locals of this call, so the handler must answer before it
        // returns. The count catches an entry that answers twice or not at all.
        int answers = 0;
        const auto controlReply = [&](const TrustedXPCReply& reply) {
            ++answers;
            replyPayload = Codec::encode(reply);
        };
        const auto syncReply = [&](const TrustedSyncAgentReply& reply) {
            ++answers;
            // The reply is encoded under the operation it names itself, while the client decodes
            // under the one it sent, so the two ends agree only when the handler answers for the
            // requested operation. The name must parse, as the result is dereferenced unchecked.
            replyPayload = Codec::encode(reply, *parseTrustedSyncAgentOperation(reply.fields().operation));
        };
        switch (frame.operation) {
            case TrustedBoundedXPCOperation::negotiate:
                handler->negotiate(Codec::decodeNegotiation(frame.payload), controlReply);
                break;
            case TrustedBoundedXPCOperation::health:
                handler->health(Codec::decodeSession(frame.payload), controlReply);
                break;
            case TrustedBoundedXPCOperation::syncSubmitEvidence:
                handler->submitRemoteGenerationEvidence(Codec::decodeSyncEvidence(frame.payload), syncReply);
                break;
            case TrustedBoundedXPCOperation::syncFetchOutbox:
                handler->fetchPublicationOutbox(Codec::decodeSyncOutbox(frame.payload), syncReply);
                break;
            case TrustedBoundedXPCOperation::syncAcknowledgeUpload:
                handler->acknowledgeUpload(Codec::decodeSyncReceipt(frame.payload), syncReply);
                break;
            // Integrity attestation, history query and restore share this one frame operation; the
            // operation inside the decoded request tells them apart.
            case TrustedBoundedXPCOperation::syncControl:
                handler->control(Codec::decodeSyncReceipt(frame.payload), syncReply);
                break;
            case TrustedBoundedXPCOperation::syncAcknowledgeReplay:
                handler->acknowledgeSemanticReplay(Codec::decodeSyncReceipt(frame.payload), syncReply);
                break;
            // No callback runs on this path, so the answer count below fails as well.
            default: ADD_FAILURE() << "unexpected frame operation";
        }
        EXPECT_EQ(answers, 1);
        repliesGiven += answers;
        return Frame::makeResponse(&message, frame.operation, sequence, 0, context, replyPayload);
    }

    // Raises the counter before use, so the first frame is number 1, and both directions of one
    // exchange carry the same number. Everything runs on the calling thread, so the reply is
    // complete on return.
    Bytes roundTrip(TrustedBoundedXPCOperation operation, const Bytes& payload) {
        ++frameSequence;
        const XpcDictionary request = Frame::makeRequest(operation, frameSequence, context, payload);
        const XpcDictionary response = serve(request, frameSequence);
        return Frame::parseResponse(response, operation, context, frameSequence).payload;
    }

    // Stores the session from the reply for later envelopes. The client nonce is a constant, so
    // two negotiations on one connection send identical requests.
    TrustedXPCReply negotiate() {
        const TrustedXPCNegotiationRequest request{2, "sync-agent", profile.authenticatedBuildIdentity(),
                                                   Bytes(32, 0x11)};
        TrustedXPCReply reply = Codec::decodeReply(roundTrip(TrustedBoundedXPCOperation::negotiate, Codec::encode(request)));
        // The session fields are dereferenced only for a successful reply. A refused negotiation
        // leaves the earlier session in place, so a test can keep sending under a session that has
        // been revoked.
        if (reply.ok) {
            session = TrustedXPCSession{*reply.sessionID, *reply.peerSessionBindingHash, *reply.serverNonce, "", ""};
        }
        return reply;
    }

    // Every call uses up a sequence number, starting at 1, even if the test then changes the
    // envelope or does not send it.
    TrustedSyncXPCRequestEnvelope envelope(const std::string& requestID) {
        return TrustedSyncXPCRequestEnvelope{session->sessionID, session->peerSessionBindingHash, requestID,
                                             ++requestSequence};
    }

    TrustedXPCReply health() {
        TrustedXPCSessionRequest request;
        // The cast picks out the base part of the request, so the envelope's authenticated fields
        // are assigned there. Health draws on the same sequence as the sync operations.
        static_cast<TrustedXPCAuthenticatedRequest&>(request) = envelope("health-1").authenticated();
        return Codec::decodeReply(roundTrip(TrustedBoundedXPCOperation::health, Codec::encode(request)));
    }

    // The request is taken by value because its envelope is replaced. The same evidence can so be
    // sent twice under one request ID, with a new sequence number each time, which is what a
    // genuine repeat looks like.
    TrustedSyncAgentReply submit(TrustedSyncRemoteGenerationEvidenceRequest request, const std::string& requestID) {
        request.envelope = envelope(requestID);
        return Codec::decodeSyncReply(roundTrip(TrustedBoundedXPCOperation::syncSubmitEvidence, Codec::encode(request)),
                                      Op::submitRemoteGenerationEvidence);
    }

    TrustedSyncAgentReply fetch(TrustedSyncPublicationOutboxRequest request, const std::string& requestID) {
        request.envelope = envelope(requestID);
        return Codec::decodeSyncReply(roundTrip(TrustedBoundedXPCOperation::syncFetchOutbox, Codec::encode(request)),
                                      Op::fetchPublicationOutbox);
    }

    TrustedSyncAgentReply receipt(Op operation, const TrustedSyncAuthorityReceipt& receipt,
                                  const std::string& requestID) {
        // The operation is written into the request and also picks the frame, so this helper
        // cannot send a mismatched pair. Tests that need one call the handler directly.
        const TrustedSyncReceiptRequest request(envelope(requestID), operation, receipt);
        return Codec::decodeSyncReply(roundTrip(frameOperation(operation), Codec::encode(request)), operation);
    }

    // Takes the state from a fresh standard policy, not from the connection's own, and works
    // before negotiation. A connection constructed with a different policy would still get the
    // standard state.
    PinnedState state() const {
        return PinnedState::of(*standardPolicy());
    }
};

// The receipt type follows from the operation, which must have one, since the lookup result is
// dereferenced unchecked. A different receiptID yields a different statement for the same
// operation.
TrustedSyncAuthorityReceipt receiptFor(Op operation, const PinnedState& state, const std::string& receiptID = "receipt-1") {
    return ReceiptSpec{.type = *requiredReceiptType(operation), .receiptID = receiptID}.build(state);
}

// The default of 16 entries is the largest count the handler takes; 17 is refused as out of range.
TrustedSyncPublicationOutboxRequest pageRequest(std::int64_t maximumEntries = 16, std::int64_t maximumBytes = 524288) {
    return TrustedSyncPublicationOutboxRequest{{}, "repo-1", std::nullopt, maximumEntries, maximumBytes};
}

// Changing the commit gives evidence that the ledger regards as a different request, even under a
// request ID already used.
EvidenceSpec evidenceFor(const std::string& commit) {
    EvidenceSpec spec;
    spec.commit = commit;
    return spec;
}

// Success becomes {"ok", ""}, so tables can mix accepted and refused rows. It also expects the
// reply not to be marked as replayed, so it does not suit answers that come from the ledger or
// from recovery.
Refusal refusal(const TrustedSyncAgentReply& reply) {
    EXPECT_FALSE(reply.fields().replayed);
    return reply.fields().ok ? Refusal{"ok", ""} : Refusal{reply.fields().code, reply.fields().message};
}

// Two acknowledgements and three controls. The expected call counts in the tests, 2 and 3, come
// from this split.
const std::vector<Op> receiptOperations{Op::acknowledgeUpload, Op::integrityAttest, Op::historyQuery, Op::restore,
                                        Op::semanticReplayAcknowledgement};

// Sends each kind of request once and checks the replies field by field, then the totals. Changing
// the operations sent here means changing the counts at the end.
TEST(TrustedSyncAgentXPCHandler, EveryOperationEndToEndThroughFrames) {
    const auto backend = std::make_shared<MemoryBackend>();
    SyncConnection c(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
    const TrustedXPCReply negotiated = c.negotiate();
    ASSERT_TRUE(negotiated.ok);
    EXPECT_EQ(negotiated.message, "authenticated");
    EXPECT_EQ(negotiated.serviceBuild, "100");
    EXPECT_EQ(negotiated.serverNonce, Bytes(32, 0x5a));
    EXPECT_FALSE(negotiated.status);

    const TrustedXPCReply health = c.health();
    EXPECT_TRUE(health.ok);
    EXPECT_EQ(health.message, "healthy");
    EXPECT_EQ(health.status, "sync-store-ready");

    const auto evidence = EvidenceSpec{}.build(c.state());
    const auto accepted = c.submit(evidence, "evidence-1");
    // The expected hash uses a digest of the evidence as it was before submit() gave it an
    // envelope. Equality therefore also shows that session and sequence number do not enter the
    // digest.
    EXPECT_EQ(accepted.fields(), receiptReply(Op::submitRemoteGenerationEvidence,
                                              trustedSyncSHA256(bytesOf("receipt:" + TrustedSyncAgentReplayDigests::evidence(evidence))),
                                              "evidence accepted")
                                     .fields());

    const auto page = c.fetch(pageRequest(), "fetch-1");
    EXPECT_EQ(page.fields(), pageReply(backend->outbox, "cursor-3").fields());

    // All five requests use the same ID without clashing, because the replay key includes the
    // operation.
    for (Op operation : receiptOperations) {
        const auto reply = c.receipt(operation, receiptFor(operation, c.state()), "receipt-request-1");
        const auto& f = reply.fields();
        EXPECT_TRUE(f.ok) << wireText(operation) << " " << f.message;
        EXPECT_EQ(f.operation, wireText(operation));
        EXPECT_FALSE(f.replayed);
        EXPECT_EQ(f.message, isControl(operation) ? "signed control completed" : "authoritative receipt accepted");
        EXPECT_EQ(f.encryptedResult.has_value(), isControl(operation));
    }
    EXPECT_EQ(backend->count("evidence"), 1);
    EXPECT_EQ(backend->count("fetch"), 1);
    EXPECT_EQ(backend->count("acknowledge"), 2);
    EXPECT_EQ(backend->count("control"), 3);
    // One evidence statement and five receipts make 6. The fetch carries no signed statement and
    // adds nothing.
    EXPECT_EQ(c.policy->calls.load(), 6);
    // Negotiation, health, evidence and fetch give 4 answers, and the five receipt operations
    // bring them to 9.
    EXPECT_EQ(c.repliesGiven, 9);
}

TEST(TrustedSyncAgentXPCHandler, RepeatsAreAnsweredFromTheLedgerWithoutTheBackendOrThePolicy) {
    const auto backend = std::make_shared<MemoryBackend>();
    SyncConnection c(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
    c.negotiate();
    const auto evidence = EvidenceSpec{}.build(c.state());
    const auto first = c.submit(evidence, "evidence-1");
    // The baselines are read after the first submission, so the repeated submission must add
    // nothing to them. Each of the five receipt operations then adds one, from its first sending.
    const int mutations = backend->mutations();
    const int recoveries = backend->count("recover");
    const int verifications = c.policy->calls.load();
    const auto repeat = c.submit(evidence, "evidence-1");
    EXPECT_TRUE(repeat.fields().replayed);
    EXPECT_EQ(repeat.fields().receiptHash, first.fields().receiptHash);
    for (Op operation : receiptOperations) {
        const auto receipt = receiptFor(operation, c.state());
        const auto once = c.receipt(operation, receipt, "receipt-request-1");
        const int before = backend->mutations();
        const auto again = c.receipt(operation, receipt, "receipt-request-1");
        EXPECT_TRUE(again.fields().replayed) << wireText(operation);
        // The two replies differ in the replayed mark, so both are converted with asReplay()
        // before they are compared as a whole.
        EXPECT_EQ(again.asReplay(), once.asReplay());
        EXPECT_EQ(backend->mutations(), before);
    }
    // Checked before the fetches below, because mutations() counts those too.
    EXPECT_EQ(backend->mutations(), mutations + 5);
    EXPECT_EQ(backend->count("recover"), recoveries + 5);  // only the first of each pair asked
    EXPECT_EQ(c.policy->calls.load(), verifications + 5);

    // A repeated fetch runs again and says it was replayed.
    c.fetch(pageRequest(), "fetch-1");
    EXPECT_TRUE(c.fetch(pageRequest(), "fetch-1").fields().replayed);
    EXPECT_EQ(backend->count("fetch"), 2);
}

TEST(TrustedSyncAgentXPCHandler, AnotherRequestUnderAUsedKeyIsRefused) {
    const auto backend = std::make_shared<MemoryBackend>();
    SyncConnection c(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
    c.negotiate();
    c.submit(EvidenceSpec{}.build(c.state()), "evidence-1");
    const Refusal replayDenied{"replay-denied", "replay-denied"};
    // The request ID is the same but the commit differs, so the ledger finds the key with another
    // digest and refuses rather than returning the earlier reply.
    EXPECT_EQ(refusal(c.submit(evidenceFor(hashOf('d')).build(c.state()), "evidence-1")), replayDenied);
    c.receipt(Op::acknowledgeUpload, receiptFor(Op::acknowledgeUpload, c.state()), "ack-1");
    EXPECT_EQ(refusal(c.receipt(Op::acknowledgeUpload, receiptFor(Op::acknowledgeUpload, c.state(), "receipt-2"), "ack-1")),
              replayDenied);
    c.fetch(pageRequest(), "fetch-1");
    // A limit of 8 is in range and the two-entry page would fit, so the refusal can only come from
    // the request differing from the first one, which asked for 16.
    EXPECT_EQ(refusal(c.fetch(pageRequest(8), "fetch-1")), replayDenied);
    // The key holds the operation: the same ID for the other acknowledgement is free.
    EXPECT_EQ(refusal(c.receipt(Op::semanticReplayAcknowledgement,
                                receiptFor(Op::semanticReplayAcknowledgement, c.state()), "ack-1")),
              (Refusal{"ok", ""}));
    // The refused requests left no trace in the store: one evidence commit, and two
    // acknowledgements, one for each acknowledgement operation.
    EXPECT_EQ(backend->count("evidence"), 1);
    EXPECT_EQ(backend->count("acknowledge"), 2);
}

TEST(TrustedSyncAgentXPCHandler, AfterARestartCommittedOutcomesAreRecoveredFromTheBackend) {
    const auto backend = std::make_shared<MemoryBackend>();
    // This temporary connection only supplies the pinned state and serves no request, so it is
    // given no ledger.
    const auto evidence = EvidenceSpec{}.build(SyncConnection(backend, nullptr).state());
    std::optional<std::string> receiptHash;
    {
        // The scope ends this connection together with its ledger. The store outlives it, so the
        // next connection begins with an empty ledger and committed outcomes, as after a restart.
        SyncConnection before(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
        before.negotiate();
        receiptHash = before.submit(evidence, "evidence-1").fields().receiptHash;
    }
    SyncConnection after(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
    after.negotiate();
    const auto recovered = after.submit(evidence, "evidence-1");
    EXPECT_TRUE(recovered.fields().replayed);
    EXPECT_EQ(recovered.fields().receiptHash, receiptHash);
    EXPECT_EQ(backend->count("evidence"), 1);
    // Zero verifications show that recovery is tried before the policy is asked.
    EXPECT_EQ(after.policy->calls.load(), 0);
    EXPECT_EQ(after.ledger->testingMetrics().recordCount, 0);  // recovered outcomes are not recorded

    // A committed outcome that is a failure is not passed off as one.
    backend->recoverOverride = TrustedSyncAgentReply::failure(TrustedXPCError(TrustedXPCError::Case::unavailable),
                                                              Op::submitRemoteGenerationEvidence);
    EXPECT_EQ(refusal(after.submit(evidence, "evidence-2")), (Refusal{"invalid-request", "invalid durableReplayResult"}));
    // This reply is a success, but for another operation, so a recovered reply has to match the
    // operation requested as well as being ok.
    backend->recoverOverride = receiptReply(Op::acknowledgeUpload, hashOf('e'));
    EXPECT_EQ(refusal(after.submit(evidence, "evidence-3")), (Refusal{"invalid-request", "invalid durableReplayResult"}));
}

TEST(TrustedSyncAgentXPCHandler, RefusalsCarryTheirWireTexts) {
    const auto backend = std::make_shared<MemoryBackend>();
    SyncConnection c(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
    c.negotiate();
    const PinnedState state = c.state();
    const Refusal denied{"session-denied", "session-denied"};
    // A signer whose key is not among the standard keys, so its signature cannot be matched to a
    // pinned key.
    const SyncSigner stranger(0x44);

    struct Row {
        const char* name;
        std::function<TrustedSyncAgentReply()> send;
        Refusal expected;
    };
    // One extra byte at the end is enough to make the signed bytes differ from the manifest that
    // is sent.
    Bytes otherBytes = EvidenceSpec{}.manifestBytes();
    otherBytes.push_back(' ');
    // Every row has its own request ID, so no answer can come from an earlier row. Failed
    // signatures and failed freshness are reported as session-denied, without detail, while
    // malformed or mismatched fields give invalid-request and name the field. The last two rows
    // ask for 1 entry against a page of 2, and for 127 bytes against 28 + 100 = 128.
    const std::vector<Row> rows{
        {"evidence signed over other bytes",
         [&] { return c.submit(EvidenceSpec{}.build(state, evidenceSigner(), otherBytes), "e-1"); }, denied},
        {"evidence from a key outside the keyring", [&] { return c.submit(EvidenceSpec{}.build(state, stranger), "e-2"); },
         denied},
        {"evidence naming another commit than its manifest",
         [&] {
             auto request = EvidenceSpec{}.build(state);
             // Changed after the build, so the signed manifest still names the old commit. The
             // expected text shows that the binding check answers here, not the signature check.
             request.semanticCommitHash = hashOf('d');
             return c.submit(request, "e-3");
         },
         {"invalid-request", "invalid signedManifestData.binding"}},
        {"receipt signed over other bytes",
         [&] {
             return c.receipt(Op::acknowledgeUpload,
                              ReceiptSpec{}.build(state, receiptSigner(), bytesOf("authoritative-upload-v1")), "r-1");
         },
         denied},
        {"receipt expired a millisecond ago",
         [&] {
             // Issued a second before the fixed clock, so the issue time is fine and expiry alone
             // causes the refusal.
             return c.receipt(Op::acknowledgeUpload,
                              ReceiptSpec{.issuedAt = receiptNow - 1000, .expiresAt = receiptNow - 1}.build(state), "r-2");
         },
         denied},
        {"receipt issued beyond the skew",
         [&] {
             // The receipt would expire after it is issued and has not expired yet, so its issue
             // time, 30001 ms ahead of the clock, is what gets it refused.
             return c.receipt(Op::acknowledgeUpload,
                              ReceiptSpec{.issuedAt = receiptNow + 30001, .expiresAt = receiptNow + 60000}.build(state),
                              "r-3");
         },
         denied},
        {"receipt of another type", [&] { return c.receipt(Op::acknowledgeUpload, receiptFor(Op::restore, state), "r-4"); },
         {"invalid-request", "invalid receiptType"}},
        {"page size out of range", [&] { return c.fetch(pageRequest(17), "f-1"); },
         {"invalid-request", "invalid maximumEntries"}},
        {"backend page longer than asked", [&] { return c.fetch(pageRequest(1), "f-2"); },
         {"invalid-request", "invalid outboxPage"}},
        {"backend page heavier than asked", [&] { return c.fetch(pageRequest(16, 127), "f-3"); },
         {"invalid-request", "invalid outboxPage"}},
    };
    for (const Row& row : rows) EXPECT_EQ(refusal(row.send()), row.expected) << row.name;

    // Sealed publications outside 28 to 262144 bytes, or of another
    // repository, never leave the daemon.
    struct PageRow {
        std::vector<TrustedSyncPublicationOutboxEntry> entries;
        Refusal expected;
    };
    // The sizes come in pairs one byte apart, 27 and 28, then 262144 and 262145. The default page
    // limit of 524288 bytes is above them all, so the entry's own size decides. The last row
    // repeats an entry, which is refused for the list as a whole and not for a field.
    const std::vector<PageRow> pages{
        {{outboxEntry(1, 27)}, {"invalid-request", "invalid entry.sealedPayload"}},
        {{outboxEntry(1, 28)}, {"ok", ""}},
        {{outboxEntry(1, 262144)}, {"ok", ""}},
        {{outboxEntry(1, 262145)}, {"invalid-request", "invalid entry.sealedPayload"}},
        {{outboxEntry(1, 28, "repo-2")}, {"invalid-request", "invalid entry.repositoryID"}},
        {{outboxEntry(2, 28), outboxEntry(2, 28)}, {"invalid-request", "invalid reply.entries"}},
    };
    // Numbers the pages so that each fetch has an unused ID; a repeated ID would be refused or
    // come back marked as replayed.
    int request = 0;
    for (const PageRow& row : pages) {
        backend->outbox = row.entries;
        EXPECT_EQ(refusal(c.fetch(pageRequest(), "page-" + std::to_string(++request))), row.expected)
            << row.entries.front().sealedPayload.size();
    }

    // The backend's own failures: a receipt hash of the wrong form leaves no
    // record; an error of another kind is reported as session-denied.
    std::string upper = hashOf('e');
    // A single uppercase digit is enough to break the required form of the hash.
    upper[0] = 'E';
    backend->receiptOverride = upper;
    const auto evidence = EvidenceSpec{}.build(state);
    EXPECT_EQ(refusal(c.submit(evidence, "e-9")), (Refusal{"invalid-request", "invalid reply.receiptHash"}));
    // The lane is completely empty because the evidence rows above were refused too, and refused
    // requests leave no record.
    EXPECT_EQ(c.ledger->testingMetrics(TrustedSyncAgentReplayLedger::Lane::evidence).recordCount, 0);
    backend->receiptOverride.reset();
    // The store committed that malformed outcome: recovering it is refused
    // too, and a new request ID goes through.
    EXPECT_EQ(refusal(c.submit(evidence, "e-9")), (Refusal{"invalid-request", "invalid durableReplayResult"}));
    // The store has nothing under this ID, so the evidence is committed afresh, now with a
    // well-formed hash.
    EXPECT_EQ(refusal(c.submit(evidence, "e-10")), (Refusal{"ok", ""}));
    // Only control operations look at this flag, which is why a restore is sent next.
    dynamic_cast<MemoryBackend&>(*backend).foreignFailure = true;
    EXPECT_EQ(refusal(c.receipt(Op::restore, receiptFor(Op::restore, state), "c-1")), denied);

    // Session refusals come from the authorizer.
    TrustedSyncRemoteGenerationEvidenceRequest stale = evidence;
    stale.envelope = c.envelope("s-1");
    // Number 1 was already used by the first request of this test. The handler is called directly
    // because submit() would replace the altered envelope.
    stale.envelope.sequence = 1;
    std::optional<TrustedSyncAgentReply> answered;
    c.handler->submitRemoteGenerationEvidence(stale, [&](const TrustedSyncAgentReply& r) { answered = r; });
    EXPECT_EQ(refusal(*answered), (Refusal{"replay-denied", "replay-denied"}));
    // A new envelope brings a valid sequence number again, so the session ID is the only thing
    // wrong.
    stale.envelope = c.envelope("s-2");
    stale.envelope.sessionID = "session-other";
    c.handler->submitRemoteGenerationEvidence(stale, [&](const TrustedSyncAgentReply& r) { answered = r; });
    EXPECT_EQ(refusal(*answered), denied);
}

// Checks which operation a reply names as well as its outcome. If the request does not fit the
// entry, the reply carries the entry's fallback name, integrity-attest for control; once operation
// and receipt type agree, it carries the requested one.
TEST(TrustedSyncAgentXPCHandler, ReceiptOperationsAnswerForTheOperationTheyServe) {
    SyncConnection c(std::make_shared<MemoryBackend>(), std::make_shared<TrustedSyncAgentReplayLedger>());
    c.negotiate();
    const PinnedState state = c.state();
    struct Row {
        const char* name;
        // A pointer to the handler entry, so a row can send an operation to an entry that does not
        // serve it.
        void (TrustedSyncAgentXPCHandler::*entry)(const TrustedSyncReceiptRequest&,
                                                  const TrustedSyncAgentXPCHandler::SyncReply&);
        // Kept as text rather than as an enumerator, so a row can also hold a name that does not
        // parse.
        std::string operationText;
        TrustedSyncAuthorityReceipt receipt;
        std::string answeredAs;
        Refusal expected;
    };
    // The last row's receipt expired long before the fixed clock, but its type fits, so the
    // refusal is answered as restore. In the first row the type does not fit, and a history query
    // is answered as integrity-attest.
    const std::vector<Row> rows{
        {"history query carrying an integrity receipt", &TrustedSyncAgentXPCHandler::control, "history-query",
         receiptFor(Op::integrityAttest, state), "integrity-attest", {"invalid-request", "invalid receiptType"}},
        {"acknowledge-upload sent to the semantic replay entry", &TrustedSyncAgentXPCHandler::acknowledgeSemanticReplay,
         "acknowledge-upload", receiptFor(Op::acknowledgeUpload, state), "semantic-replay-ack",
         {"role-denied", "role-denied"}},
        {"acknowledge-upload sent to the control entry", &TrustedSyncAgentXPCHandler::control, "acknowledge-upload",
         receiptFor(Op::acknowledgeUpload, state), "integrity-attest", {"role-denied", "role-denied"}},
        {"outbox fetch in a receipt request", &TrustedSyncAgentXPCHandler::acknowledgeUpload,
         "fetch-publication-outbox", receiptFor(Op::acknowledgeUpload, state), "acknowledge-upload",
         {"role-denied", "role-denied"}},
        {"unknown operation text", &TrustedSyncAgentXPCHandler::control, "Restore", receiptFor(Op::restore, state),
         "integrity-attest", {"invalid-request", "invalid operation"}},
        {"restore through control", &TrustedSyncAgentXPCHandler::control, "restore", receiptFor(Op::restore, state),
         "restore", {"ok", ""}},
        {"restore whose receipt fails freshness", &TrustedSyncAgentXPCHandler::control, "restore",
         ReceiptSpec{.type = TrustedSyncAuthorityReceiptType::restore, .issuedAt = 1000, .expiresAt = 2000}.build(state),
         "restore", {"session-denied", "session-denied"}},
    };
    int id = 0;
    for (const Row& row : rows) {
        // Each row gets a new request ID and sequence number, so neither replay nor ordering
        // checks can be the cause of a refusal.
        const TrustedSyncReceiptRequest request(c.envelope("request-" + std::to_string(++id)), row.operationText,
                                                row.receipt);
        int answers = 0;
        std::optional<TrustedSyncAgentReply> reply;
        (c.handler.get()->*row.entry)(request, [&](const TrustedSyncAgentReply& r) {
            ++answers;
            reply = r;
        });
        EXPECT_EQ(answers, 1) << row.name;
        EXPECT_EQ(reply->fields().operation, row.answeredAs) << row.name;
        EXPECT_EQ(refusal(*reply), row.expected) << row.name;
    }
}

TEST(TrustedSyncAgentXPCHandler, RevokeTellsTheBackendOnceAboutALiveSession) {
    const auto backend = std::make_shared<MemoryBackend>();
    SyncConnection never(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
    // No session was negotiated, so there is nothing to report to the backend.
    never.handler->revoke();
    EXPECT_TRUE(backend->invalidated.empty());

    SyncConnection c(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
    c.negotiate();
    c.handler->revoke();
    // The second call must be silent: the list below is expected to hold one entry, not two.
    c.handler->revoke();
    ASSERT_EQ(backend->invalidated.size(), 1u);
    EXPECT_EQ(backend->invalidated[0].second, c.session->peerSessionBindingHash);
    // The client still holds its old session, so these requests are well formed and are refused
    // because of the revocation.
    EXPECT_EQ(refusal(c.submit(EvidenceSpec{}.build(c.state()), "e-1")), (Refusal{"session-denied", "session-denied"}));
    EXPECT_FALSE(c.health().ok);
    // Revocation is final for the connection: negotiating again is refused too.
    EXPECT_EQ(c.negotiate().code, "session-denied");
}

TEST(TrustedSyncAgentXPCHandler, UnavailableBackendAndHealthStatus) {
    SyncConnection c(std::make_shared<TrustedUnavailableSyncAgentBackend>(),
                     std::make_shared<TrustedSyncAgentReplayLedger>());
    c.negotiate();
    // Health still answers with a status when the backend can do no work, so a client can tell a
    // blocked core from a broken connection.
    EXPECT_EQ(c.health().status, "authenticated-sync-transport-ready-unified-core-blocked");
    const Refusal unavailable{"trusted-activation-unavailable", "trusted-activation-unavailable"};
    EXPECT_EQ(refusal(c.submit(EvidenceSpec{}.build(c.state()), "e-1")), unavailable);
    EXPECT_EQ(refusal(c.fetch(pageRequest(), "f-1")), unavailable);
    for (Op operation : receiptOperations) {
        // The same ID serves all five operations, as the key keeps them apart, so each one reaches
        // the backend and gets its own refusal.
        EXPECT_EQ(refusal(c.receipt(operation, receiptFor(operation, c.state()), "r-1")), unavailable);
    }

    const auto backend = std::make_shared<MemoryBackend>();
    // A status of 256 characters is too long for a reply. The handler must turn that into a failed
    // reply, not cut the text or leave the request unanswered.
    backend->healthText = std::string(256, 's');
    SyncConnection loud(backend, std::make_shared<TrustedSyncAgentReplayLedger>());
    loud.negotiate();
    const auto reply = loud.health();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message, "invalid reply.status");
}

// Runs six rounds over two connections, so each lane in use sees six different request IDs but may
// keep two records. Requests must go on succeeding while the bounds hold after every step.
TEST(TrustedSyncAgentXPCHandler, ConnectionsSharingALedgerKeepItsLanesWithinBounds) {
    const auto backend = std::make_shared<MemoryBackend>();
    const auto ledger = std::make_shared<TrustedSyncAgentReplayLedger>(8, 4096);  // 2 records, 1024 bytes a lane
    SyncConnection a(backend, ledger);
    SyncConnection b(backend, ledger);
    a.negotiate();
    b.negotiate();
    for (int i = 0; i < 6; ++i) {
        // In each round b sends the same statements under the same IDs as a did just before, so
        // its requests are repeats and must still come back ok.
        for (SyncConnection* c : {&a, &b}) {
            const std::string id = "request-" + std::to_string(i);
            // Round i takes the i-th hex digit for its commit, so the rounds differ from one
            // another; the last one, i = 5, uses hashOf('5').
            EXPECT_TRUE(c->submit(evidenceFor(hashOf("0123456789abcdef"[i])).build(c->state()), id).fields().ok);
            EXPECT_TRUE(c->receipt(Op::historyQuery, receiptFor(Op::historyQuery, c->state(), "receipt-" + std::to_string(i)), id)
                            .fields()
                            .ok);
            EXPECT_TRUE(c->fetch(pageRequest(), id).fields().ok);
            for (auto lane : {TrustedSyncAgentReplayLedger::Lane::evidence, TrustedSyncAgentReplayLedger::Lane::fetch,
                              TrustedSyncAgentReplayLedger::Lane::acknowledgement,
                              TrustedSyncAgentReplayLedger::Lane::control}) {
                const auto metrics = ledger->testingMetrics(lane);
                EXPECT_LE(metrics.recordCount, 2);
                EXPECT_LE(metrics.retainedReplyBytes, 1024);
            }
        }
    }
    // Both connections are the same peer: b's repeat of a's latest request is
    // answered from the shared ledger.
    const int before = backend->count("evidence");
    // Rebuilds the evidence of round 5, the latest one. An unchanged evidence count shows that the
    // store did not commit it again.
    EXPECT_TRUE(b.submit(evidenceFor(hashOf('5')).build(b.state()), "request-5").fields().replayed);
    EXPECT_EQ(backend->count("evidence"), before);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_sync_agent_xpc_handler_tests
