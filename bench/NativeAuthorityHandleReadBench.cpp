// Native backend handle reads, in process and without a socket: 128 KiB of
// one file read through "handle.read" as 64 requests of 2048 bytes (the
// payload maximum), each journalled as a read decision, against the chunked
// content store's own `readRange` of the same 128 KiB. Measured in the same
// run: one read decision committed alone, one 2 KiB chunk-store range read,
// and a replayed read (answered from its stored coordinate by reading the
// range again). The per-request figure is reported as a ratio to one decision
// plus one 2 KiB range read.
//
// A plain program with its own timing: every round sends fresh requests, so
// the journal grows by 64 decisions a round, as it does under a mount. The
// store keeps at most 256 replay results until they are acknowledged or
// expire, so the reads make three rounds (192 decisions) and the decisions
// alone are measured on a second volume of their own.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadPayload.hpp"

#include "BenchGoals.hpp"

namespace {

using namespace orvel::trusted_core_service;
using namespace orvel::trusted_core_service::native_authority_test_support;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFileBytes = 131072;
constexpr std::int64_t kRequestBytes = 2048;
constexpr int kRequests = static_cast<int>(kFileBytes / kRequestBytes);  // 64
constexpr int kRounds = 3;
constexpr int kSamples = 200;

std::string patternedText(std::size_t size) {
    std::string text(size, ' ');
    std::mt19937 random(7);
    for (auto& c : text) c = static_cast<char>('a' + random() % 26);
    return text;
}

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of `samples` timings of `body`, in microseconds.
double timed(int samples, const std::function<void(int)>& body) {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const auto start = Clock::now();
        body(i);
        values.push_back(microseconds(Clock::now() - start));
    }
    return median(values);
}

}  // namespace

int main() {
    NativeAuthorityVolume volume;
    const std::string content = patternedText(static_cast<std::size_t>(kFileBytes));

    // Publish a view whose /docs/alpha.txt holds the 128 KiB, then mount on it.
    {
        const auto generation = volume.view().prepareGeneration(volumeInput(content)).generationID;
        const auto candidate = volume.view().prepareProjectionCandidate("bench-publish", volume.genesis(), generation);
        unified_projection_coordinator_test_support::commitOnly(*volume.authority().governedProjectionCoordinator(),
                                                                "bench-publish", candidate,
                                                                publishedOf(volume.genesis()));
    }
    const auto session = volume.mountSession();

    // The same bytes in a chunk store of their own.
    const auto chunkRoot = volume.stores().scratch("chunks");
    std::filesystem::create_directories(chunkRoot);
    std::filesystem::permissions(chunkRoot, std::filesystem::perms::owner_all);
    const orvel::trusted_core::TrustedChunkedContentAuthority chunks(chunkRoot / "content-chunks-v2",
                                                                    chunkRoot / "content-manifests-v2", 536870912);
    const auto reference = chunks.storeBytes(orvel::platform::crypto::bytesOf(content));

    const auto readRequest = [&](const std::string& seed, std::int64_t index) {
        const orvel::trusted_ipc::TrustedReadPayload payload{kAlphaID, std::nullopt,
                                                              static_cast<std::uint64_t>(index * kRequestBytes),
                                                              kRequestBytes};
        return volume.request(session, Operation::read, payload, seed);
    };

    // 128 KiB through "handle.read", a round of 64 fresh requests at a time.
    std::vector<double> rounds;
    std::vector<double> perRequest;
    std::vector<Request> lastRound;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Request> requests;
        for (int i = 0; i < kRequests; ++i) {
            requests.push_back(readRequest("bench-" + std::to_string(round) + "-" + std::to_string(i), i));
        }
        std::string joined;
        const auto start = Clock::now();
        for (const auto& request : requests) {
            const auto requestStart = Clock::now();
            const Reply reply = volume.send(session, request);
            perRequest.push_back(microseconds(Clock::now() - requestStart));
            joined.append(reply.payload().begin(), reply.payload().end());
        }
        rounds.push_back(microseconds(Clock::now() - start));
        if (joined.size() < static_cast<std::size_t>(kFileBytes)) {
            std::fprintf(stderr, "short read\n");
            return 1;
        }
        lastRound = std::move(requests);
    }

    // The chunk store's own read of the same 128 KiB, and of one 2 KiB range.
    const double chunkWhole = timed(kSamples, [&](int) {
        const auto bytes = chunks.readRange(reference, 0, kFileBytes);
        if (bytes.size() != static_cast<std::size_t>(kFileBytes)) std::abort();
    });
    const double chunkRange = timed(kSamples, [&](int i) {
        const auto bytes = chunks.readRange(reference, (i % kRequests) * kRequestBytes, kRequestBytes);
        if (bytes.size() != static_cast<std::size_t>(kRequestBytes)) std::abort();
    });

    // One read decision committed alone: the decision "handle.read" journals,
    // with a coordinate of the same size.
    NativeAuthorityVolume decisions;
    const auto decisionSession = decisions.mountSession();
    const std::string recovery = decisionSession.peer.recoveryIdentityHash;
    const double decisionAlone = timed(kSamples, [&](int i) {
        const std::string requestID = decisions.requestID("decision-" + std::to_string(i));
        TrustedUnifiedReadReplayCoordinate coordinate{decisionSession.scope.viewHash,
                                                      decisionSession.scope.generationID, kAlphaID,
                                                      kAlphaID, kAlphaInode, 0, kRequestBytes,
                                                      orvel::trusted_ipc::TrustedIPCSHA256::hex(requestID)};
        TrustedUnifiedReplayResult result;
        result.ok = true;
        result.message = "read";
        result.payload = orvel::platform::crypto::toBytes(TrustedUnifiedCanonical::data(coordinate));
        TrustedUnifiedDecision decision;
        decision.decisionID = "xpc-read-" + requestID;
        decision.expectedViewHash = decisions.store().publishedView().viewHash;
        decision.replayKey = TrustedUnifiedReplayKey{recovery, "handle.read", requestID, 0};
        decision.replayCursorRequestID = requestID;
        decision.replayDigest = orvel::trusted_ipc::TrustedIPCSHA256::hex("digest:" + requestID);
        decision.replayResult = std::move(result);
        decision.replayRetention = TrustedUnifiedReplayRetention::recomputableRead;
        decisions.store().decide(decision);
    });

    // A replayed read: the last round's requests sent again.
    const double replayed = timed(kSamples, [&](int i) {
        const Reply reply = volume.send(session, lastRound[static_cast<std::size_t>(i % kRequests)]);
        if (!reply.fields().replayed) std::abort();
    });

    const double round = median(rounds);
    const double request = median(perRequest);
    std::printf("handle.read of 128 KiB as 64 x 2 KiB requests: %.1f us (median of %d rounds)\n", round, kRounds);
    std::printf("chunk store readRange of the same 128 KiB:     %.1f us\n", chunkWhole);
    std::printf("  ratio:                                        %.1fx\n", round / chunkWhole);
    std::printf("one 2 KiB handle.read request:                  %.1f us (median of %zu)\n", request,
                perRequest.size());
    std::printf("one read decision committed alone:              %.1f us\n", decisionAlone);
    std::printf("one 2 KiB chunk store range read:               %.1f us\n", chunkRange);
    std::printf("  request / (decision + range read):            %.2fx (goal at most 1.5x)\n",
                request / (decisionAlone + chunkRange));
    std::printf("one replayed 2 KiB read:                        %.1f us\n", replayed);
    orvel::bench::reportRatio("one 2 KiB handle.read / (read decision + 2 KiB range read)",
                              request / (decisionAlone + chunkRange), orvel::bench::Goal::atMost(1.5));
    orvel::bench::reportRatio("128 KiB through handle.read / chunk store readRange", round / chunkWhole,
                              orvel::bench::Goal::none());
    orvel::bench::reportRatio("replayed 2 KiB read / first read", replayed / request, orvel::bench::Goal::none());
    return 0;
}
