// Decodes arbitrary bytes as one of the replay records (key, retention,
// stored answer, read, rebind and lease payloads, acknowledgement, authority
// receipt consumption, cursor, replay entry, tombstone, applied decision) or
// a replay or tombstone table, chosen by the first byte; the rest is the
// JSON text. Every refusal must be a JsonError and every accepted value must
// re-encode to identical bytes. A decoded key's hash must be the digest of
// its canonical bytes, and a cursor must compare equal to its read-back copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedAppliedDecisionState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedAuthorityReceiptConsumption.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRebindReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayAcknowledgement.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayTombstone.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_unified_replay_records";

template <typename Record>
void check(std::string_view text) {
    (void)roundTrip<Record>(kTarget, text);
}

void key(std::string_view text) {
    const auto decoded = roundTrip<TrustedUnifiedReplayKey>(kTarget, text);
    if (!decoded) return;
    if (decoded->keyHash() != TrustedUnifiedCanonical::hashBytes(TrustedUnifiedCanonical::data(*decoded))) {
        finding(kTarget, "key hash is not the digest of the key", text);
    }
}

void cursor(std::string_view text) {
    const auto decoded = roundTrip<TrustedUnifiedReplayCursor>(kTarget, text);
    if (!decoded) return;
    const auto again =
        TrustedUnifiedCanonical::decode<TrustedUnifiedReplayCursor>(TrustedUnifiedCanonical::data(*decoded));
    if ((*decoded <=> again) != 0 || *decoded < again || again < *decoded) {
        finding(kTarget, "cursor orders apart from its copy", text);
    }
}

using Case = void (*)(std::string_view);

constexpr std::array<Case, 14> kCases{
    &key,
    &check<TrustedUnifiedReplayRetention>,
    &check<TrustedUnifiedReplayResult>,
    &check<TrustedUnifiedReadReplayCoordinate>,
    &check<TrustedUnifiedRebindReplayPayload>,
    &check<TrustedUnifiedLeaseReplayPayload>,
    &check<TrustedUnifiedReplayAcknowledgement>,
    &check<TrustedUnifiedAuthorityReceiptConsumption>,
    &cursor,
    &check<TrustedUnifiedReplayState>,
    &check<TrustedUnifiedReplayTombstone>,
    &check<TrustedUnifiedAppliedDecisionState>,
    &check<std::map<std::string, TrustedUnifiedReplayState>>,
    &check<std::map<std::string, TrustedUnifiedReplayTombstone>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
