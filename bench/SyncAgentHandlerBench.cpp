// Sync-agent evidence submissions through the handler, against bare Ed25519
// verification of the same manifest through the same crypto layer (the
// signature check is the floor). Each handler benchmark reports `ratio`: its
// time per submission divided by the time of one bare verification, measured
// right after it in the same process, so 1.0 is the floor. The bare
// verification uses a key decoded once, as the pinned trust policy does;
// `BM_BareEd25519VerifyRawKey` shows the call that decodes the key each time.
//
// Every submission carries a new request ID, so each one runs the whole road:
// request validation, session authorisation, replay digest, recovery look-up,
// trust policy (one Ed25519 verification), ledger admission and commit, and a
// backend that answers at once. The ledger keeps its default bounds and
// evicts its oldest evidence records once the lane is full, as a long-running
// daemon does. `BM_HandlerEvidenceThroughFrames` adds the client's encoding
// and frame sealing, the daemon's frame admission and payload decoding, and
// the reply's encoding, sealing and client-side decoding.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSPKI.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentXPCHandler.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Base64.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::trusted_ipc;
namespace ed25519 = orvel::platform::crypto::ed25519;
using orvel::platform::crypto::bytesOf;
using Clock = std::chrono::steady_clock;

// A key pair grown from one repeated byte, so each run gets the same keys and signatures. The
// trust policy and the signed request both name a key by the same keyID, which is why it is
// derived once, here.
struct Signer {
    ed25519::PrivateKey seed{};
    Bytes spki;
    std::string keyID;

    explicit Signer(std::uint8_t seedByte) {
        seed.fill(seedByte);
        const auto publicKey = ed25519::publicKeyFor(seed);
        // The fixed prefix goes first and the raw public key directly after it. The policy is
        // given this joined form, while the bare verifications take the raw key.
        spki.assign(TrustedIPCSPKI::ed25519Prefix.begin(), TrustedIPCSPKI::ed25519Prefix.end());
        spki.insert(spki.end(), publicKey.begin(), publicKey.end());
        // The digest is taken over the Base64 text of the SPKI, not over its raw bytes, and only
        // its first 32 characters are kept. Hashing the raw bytes would give a different ID.
        keyID = trustedSyncSHA256(bytesOf(orvel::platform::encoding::base64Encode(spki))).substr(0, 32);
    }
};

// A backend that accepts everything at once.
class AcceptingBackend final : public TrustedSyncAgentBackend {
public:
    // Having no earlier result to offer means that no submission can be answered from a recovered
    // one.
    std::optional<TrustedSyncAgentReply> recoverCommittedResult(const TrustedSyncAgentPeerAuthorityContext&,
                                                                TrustedSyncAgentOperation, const std::string&,
                                                                const std::string&) override {
        return std::nullopt;
    }
    // Hands back the digest it was given and stores nothing, so the backend adds next to nothing
    // to the measured time.
    TrustedSyncEvidenceAcceptance submitRemoteGenerationEvidence(const TrustedSyncRemoteGenerationEvidenceRequest&,
                                                                 const TrustedSyncAgentPeerAuthorityContext&,
                                                                 const std::string& digest) override {
        return TrustedSyncEvidenceAcceptance{digest};
    }
    TrustedSyncPublicationPage fetchPublicationOutbox(const TrustedSyncPublicationOutboxRequest&,
                                                      const TrustedSyncAgentPeerAuthorityContext&) override {
        return {};
    }
    std::string acknowledgeUpload(const TrustedSyncReceiptRequest&, const TrustedSyncAgentPeerAuthorityContext&,
                                  const std::string& digest) override {
        return digest;
    }
    // The one call here that refuses: it throws unavailable in place of inventing a control
    // result. The benchmarks submit evidence and do not ask for control.
    TrustedSyncControlResult control(const TrustedSyncReceiptRequest&, const TrustedSyncAgentPeerAuthorityContext&,
                                     const std::string&) override {
        throw TrustedXPCError(TrustedXPCError::Case::unavailable);
    }
    std::string acknowledgeSemanticReplay(const TrustedSyncReceiptRequest&, const TrustedSyncAgentPeerAuthorityContext&,
                                          const std::string& digest) override {
        return digest;
    }
    std::string health(const TrustedSyncAgentPeerAuthorityContext&) noexcept override { return "ready"; }
};

// One negotiated sync-agent connection and a signed evidence request whose
// manifest holds `entryCount` entries.
struct Setup {
    Signer evidence{0x11};
    // A second key, different because its seed byte differs. It fills the policy's receipt purpose
    // and signs nothing in these benchmarks.
    Signer receipt{0x22};
    std::shared_ptr<TrustedPinnedSyncAgentTrustPolicy> policy;
    std::shared_ptr<TrustedXPCSessionAuthorizer> authorizer;
    std::unique_ptr<TrustedSyncAgentXPCHandler> handler;
    TrustedXPCSession session;
    TrustedSyncRemoteGenerationEvidenceRequest request;

    // The order of the steps matters. The policy comes first because the handler shares it and the
    // request quotes its digests, and the session is negotiated before the request is built
    // because the request carries the session's ID and binding hash.
    explicit Setup(int entryCount) {
        policy = std::make_shared<TrustedPinnedSyncAgentTrustPolicy>(
            std::vector<TrustedSyncVerificationKey>{
                {evidence.keyID, TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence, evidence.spki},
                {receipt.keyID, TrustedSyncVerificationKeyPurpose::remoteAuthorityReceipt, receipt.spki}},
            std::set<std::string>{}, 1);
        // The same profile supplies the build identity to the authorizer and to the negotiation
        // request below, so the two cannot disagree.
        const auto profile = TrustedCodeSigningRequirements::syncAgent("42");
        // The nonce source is fixed at 32 equal bytes, which keeps this input to the negotiation
        // the same in each run.
        authorizer = std::make_shared<TrustedXPCSessionAuthorizer>(
            profile, profile.authenticatedBuildIdentity(), "100", TrustedXPCPeerFacts{-1, 501, 20, 4242},
            std::make_shared<TrustedFixedNonceSource>(Bytes(32, 0x5a)));
        // Each Setup gets its own new ledger. The benchmark functions start again at request-1
        // whenever they are called, and with a shared ledger those IDs would already have been
        // seen.
        handler = std::make_unique<TrustedSyncAgentXPCHandler>(authorizer, std::make_shared<AcceptingBackend>(), policy,
                                                               std::make_shared<TrustedSyncAgentReplayLedger>());
        session = authorizer->negotiate(TrustedXPCNegotiationRequest{2, "sync-agent",
                                                                     profile.authenticatedBuildIdentity(),
                                                                     Bytes(32, 0x11)});

        // A sorted map keyed by digest, so the entries have one order however they were inserted.
        // With entryCount 4 it holds the digests of logical-0 to logical-3, each mapped to the
        // digest of the ciphertext text with the same number.
        std::map<std::string, std::string> entries;
        for (int i = 0; i < entryCount; ++i) {
            entries[trustedSyncSHA256(bytesOf("logical-" + std::to_string(i)))] =
                trustedSyncSHA256(bytesOf("ciphertext-" + std::to_string(i)));
        }
        // The commit ID of 64 letters and the scope repo-1 are repeated in the request's own
        // fields below. Change them in both places, or the request will no longer describe the
        // manifest that was signed.
        const nlohmann::json manifest{{"commit_id", std::string(64, 'c')}, {"scopeId", "repo-1"}, {"entries", entries}};
        Bytes payload = TrustedIPCCanonicalJSON::canonicalData(manifest);
        // The signature covers the canonical manifest bytes alone. The request ID and sequence lie
        // outside them, so the benchmarks can change both for each submission without signing
        // again.
        const auto signature = ed25519::sign(evidence.seed, payload);
        Bytes signatureBytes(signature.begin(), signature.end());
        const nlohmann::json signedManifest{{"manifest", manifest},
                                            {"sig", orvel::platform::encoding::base64Encode(signatureBytes)},
                                            {"signer_key_id", evidence.keyID}};
        Bytes signedBytes = TrustedIPCCanonicalJSON::canonicalData(signedManifest);
        // Hashed while signedBytes still holds its data, since the next statement moves it into
        // the request. In the same way, payload was signed and signatureBytes encoded before they
        // are moved.
        const std::string signedHash = trustedSyncSHA256(signedBytes);
        // The ID request-0 and sequence 0 are only starting values: the handler benchmarks
        // overwrite both in their own copy, beginning at 1. The digests and epoch at the end are
        // asked of the policy, so they match the one the handler holds.
        request = TrustedSyncRemoteGenerationEvidenceRequest{
            {session.sessionID, session.peerSessionBindingHash, "request-0", 0},
            "repo-1",
            std::string(64, 'c'),
            trustedSyncSHA256(TrustedIPCCanonicalJSON::canonicalData(nlohmann::json(entries))),
            std::move(signedBytes),
            signedHash,
            TrustedSyncEd25519Envelope{1, "Ed25519", evidence.keyID, std::move(payload), std::move(signatureBytes),
                                       policy->keyringDigest(), policy->revocationSetDigest(),
                                       policy->revocationEpoch()}};
    }
};

// Gives the mean time of one verification. The count must be above zero because it is the divisor.
// Message and signature are read from the setup's own request, so that request must still be whole
// when this runs.
double verifyNanoseconds(const Setup& setup, std::int64_t iterations) {
    const ed25519::VerificationKey key(ed25519::publicKeyFor(setup.evidence.seed));
    const Bytes& message = setup.request.signedEnvelope.canonicalPayload;
    const Bytes& signature = setup.request.signedEnvelope.signature;
    // The clock starts after the key has been decoded, which keeps the decoding out of the mean.
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) {
        benchmark::DoNotOptimize(key.verify(message, signature));
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(iterations);
}

// Call this straight after the timed loop: its first step reads the clock, so work placed between
// the two would count as submission time. A submission of 120 microseconds against a verification
// of 80 gives a ratio of 1.5.
void report(benchmark::State& state, const Setup& setup, Clock::time_point start) {
    const double perSubmission = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                                 static_cast<double>(state.iterations());
    // Runs as many verifications as there were submissions, so both means rest on the same number
    // of samples.
    const double verify = verifyNanoseconds(setup, state.iterations());
    state.counters["verify_ns"] = verify;
    state.counters["ratio"] = perSubmission / verify;
    // This is the size of the whole signed manifest, which is larger than the verified message
    // because it also holds the signature and the key ID.
    state.SetLabel(std::to_string(setup.request.signedManifestData.size()) + "-byte manifest");
    state.SetItemsProcessed(state.iterations());
}

void BM_BareEd25519Verify(benchmark::State& state) {
    const Setup setup(static_cast<int>(state.range(0)));
    const ed25519::VerificationKey key(ed25519::publicKeyFor(setup.evidence.seed));
    const Bytes& message = setup.request.signedEnvelope.canonicalPayload;
    const Bytes& signature = setup.request.signedEnvelope.signature;
    for (auto _ : state) benchmark::DoNotOptimize(key.verify(message, signature));
    state.SetItemsProcessed(state.iterations());
}

void BM_BareEd25519VerifyRawKey(benchmark::State& state) {
    const Setup setup(static_cast<int>(state.range(0)));
    const ed25519::PublicKey publicKey = ed25519::publicKeyFor(setup.evidence.seed);
    const Bytes& message = setup.request.signedEnvelope.canonicalPayload;
    const Bytes& signature = setup.request.signedEnvelope.signature;
    // The view points at the local publicKey, which outlives the loop.
    for (auto _ : state) benchmark::DoNotOptimize(ed25519::verify(ByteView(publicKey), message, signature));
    state.SetItemsProcessed(state.iterations());
}

void BM_HandlerEvidence(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    // A copy is changed in the loop, leaving the setup's request intact for the bare verification
    // in report.
    TrustedSyncRemoteGenerationEvidenceRequest request = setup.request;
    std::int64_t sequence = 0;
    bool ok = true;
    const auto start = Clock::now();
    for (auto _ : state) {
        // Counting up before use makes the first submission 1 and request-1, and the ID and
        // sequence stay in step from there.
        ++sequence;
        request.envelope.sequence = sequence;
        request.envelope.requestID = "request-" + std::to_string(sequence);
        setup.handler->submitRemoteGenerationEvidence(
            request, [&ok](const TrustedSyncAgentReply& reply) { ok = ok && reply.fields().ok; });
    }
    report(state, setup, start);
    // A single refusal marks the whole run as failed, so a quick refusal cannot pass for a fast
    // submission.
    if (!ok) state.SkipWithError("a submission was refused");
}

void BM_HandlerEvidenceThroughFrames(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    TrustedSyncRemoteGenerationEvidenceRequest request = setup.request;
    const TrustedBoundedXPCContext context{1, 2, 3, 4};
    constexpr auto operation = TrustedBoundedXPCOperation::syncSubmitEvidence;
    TrustedBoundedXPCCopyMetrics metrics;
    // Kept outside the loop so that one buffer serves all the iterations. Each request frame is
    // parsed in place and finished with before the next makeRequest writes over it.
    Bytes connectionBuffer;
    std::int64_t sequence = 0;
    bool ok = true;
    const auto start = Clock::now();
    for (auto _ : state) {
        ++sequence;
        request.envelope.sequence = sequence;
        request.envelope.requestID = "request-" + std::to_string(sequence);
        const auto frameSequence = static_cast<std::uint64_t>(sequence);
        // The operation, frame sequence and context given here are given again to the parser and
        // to both response calls. All four calls must agree on them.
        TrustedBoundedXPCFrameCodec::makeRequest(connectionBuffer, operation, frameSequence, context,
                                                 TrustedCanonicalXPCPayloadCodec::encode(request));
        const auto frame =
            TrustedBoundedXPCFrameCodec::parseRequestInPlace(connectionBuffer, {context}, frameSequence, metrics);
        // Empty at the start of each iteration, so an earlier reply cannot be taken for this one.
        // The callback has to fill it before the submit call returns, because makeResponse reads
        // it next.
        Bytes replyPayload;
        setup.handler->submitRemoteGenerationEvidence(
            TrustedCanonicalXPCPayloadCodec::decodeSyncEvidence(frame.payload),
            [&replyPayload](const TrustedSyncAgentReply& reply) {
                replyPayload = TrustedCanonicalXPCPayloadCodec::encode(
                    reply, TrustedSyncAgentOperation::submitRemoteGenerationEvidence);
            });
        const auto response =
            TrustedBoundedXPCFrameCodec::makeResponse(nullptr, operation, frameSequence, 0, context, replyPayload);
        const auto parsed = TrustedBoundedXPCFrameCodec::parseResponse(response, operation, context, frameSequence);
        // The result is read from the reply as the client decodes it, not from the handler's own
        // object. After a first refusal the decoding is skipped, but that run is reported as
        // failed anyway.
        ok = ok && TrustedCanonicalXPCPayloadCodec::decodeSyncReply(
                       parsed.payload, TrustedSyncAgentOperation::submitRemoteGenerationEvidence)
                       .fields()
                       .ok;
    }
    report(state, setup, start);
    if (!ok) state.SkipWithError("a submission was refused");
}

}  // namespace

// Manifests of 4 and 64 entries (about 0.7 and 9 KiB signed).
BENCHMARK(BM_BareEd25519Verify)->Arg(4)->Arg(64);
BENCHMARK(BM_BareEd25519VerifyRawKey)->Arg(4)->Arg(64);
// Each Arg becomes part of the benchmark's name, as in BM_HandlerEvidence/4, and main looks the
// results up by exactly those names.
BENCHMARK(BM_HandlerEvidence)->Arg(4)->Arg(64);
BENCHMARK(BM_HandlerEvidenceThroughFrames)->Arg(4)->Arg(64);
int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // A limit of 1.3 leaves the rest of the handler's work 30 percent of one verification:
        // with a verification of 100 microseconds, a submission may take 130.
        runs.reportCounter("handler / bare Ed25519 verify, 4-entry manifest", "BM_HandlerEvidence/4", "ratio",
                           Goal::atMost(1.3));
        runs.reportCounter("handler / bare Ed25519 verify, 64-entry manifest", "BM_HandlerEvidence/64", "ratio",
                           Goal::atMost(1.3));
        // The ratios through frames are reported without a limit, since they include encoding and
        // sealing on top of the handler's work.
        runs.reportCounter("handler through frames / bare verify, 4 entries", "BM_HandlerEvidenceThroughFrames/4",
                           "ratio", Goal::none());
        runs.reportCounter("handler through frames / bare verify, 64 entries", "BM_HandlerEvidenceThroughFrames/64",
                           "ratio", Goal::none());
    });
}
