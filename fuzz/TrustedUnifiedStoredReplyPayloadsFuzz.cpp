// Reads arbitrary bytes as the payload of a stored reply, chosen by the
// first byte: a read's replay coordinate, a rebind's receipt payload or a
// lease's payload; the rest is the payload. Every refusal of the decoder
// must be a JsonError and what it decodes must encode stably. The record
// decoders pass over members they do not know, so the store reads a stored
// payload as the strict reader here does: decoded, encoded again and
// compared, accepting exactly the payloads that are their own canonical
// encoding. A read coordinate is also checked the way the store checks a
// stored read reply: a keyed read decision carrying it may pass the
// decision check only when the strict reader accepts the payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRebindReplayPayload.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_unified_stored_reply_payloads";

// The payload as the strict reader accepts it: decoded, and its encoding
// the very bytes read; nothing otherwise.
template <typename Payload>
std::optional<Payload> storedPayload(std::string_view bytes) {
    auto decoded = roundTrip<Payload>(kTarget, bytes);
    if (!decoded || TrustedUnifiedCanonical::data(*decoded) != bytes) return std::nullopt;
    // Accepted: read back, it is the same value and the same bytes again.
    const auto again = TrustedUnifiedCanonical::decode<Payload>(TrustedUnifiedCanonical::data(*decoded));
    if (!(again == *decoded) || TrustedUnifiedCanonical::data(again) != bytes) {
        finding(kTarget, "accepted payload does not read back as itself", bytes);
    }
    return decoded;
}

void readCoordinate(std::string_view bytes) {
    const auto decoded = storedPayload<TrustedUnifiedReadReplayCoordinate>(bytes);

    TrustedUnifiedDecision decision;
    decision.decisionID = "decision-1";
    decision.expectedViewHash = std::string(64, 'd');
    decision.replayKey = TrustedUnifiedReplayKey{std::string(64, '7'), "handle.read",
                                                 "request-1700000000000-" + std::string(64, 'a'), 0};
    decision.replayDigest = std::string(64, '8');
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = "ok";
    result.payload.assign(bytes.begin(), bytes.end());
    decision.replayResult = result;
    decision.replayRetention = TrustedUnifiedReplayRetention::recomputableRead;
    bool accepted = false;
    try {
        TrustedUnifiedAuthorityStore::validateDecision(decision);
        accepted = true;
    } catch (const TrustedUnifiedAuthorityError&) {
    } catch (const orvel::trusted_ipc::TrustedXPCError&) {
    } catch (...) {
        finding(kTarget, "decision check failed with an unexpected error", bytes);
    }
    if (accepted && !decoded) {
        finding(kTarget, "decision check accepted a payload that is not its own canonical encoding", bytes);
    }
}

void rebindPayload(std::string_view bytes) { (void)storedPayload<TrustedUnifiedRebindReplayPayload>(bytes); }
void leasePayload(std::string_view bytes) { (void)storedPayload<TrustedUnifiedLeaseReplayPayload>(bytes); }

using Case = void (*)(std::string_view);
constexpr std::array<Case, 3> kCases{&readCoordinate, &rebindPayload, &leasePayload};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](bytes);
    return 0;
}
