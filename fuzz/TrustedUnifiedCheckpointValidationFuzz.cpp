// Reads arbitrary bytes as a checkpoint payload: the first byte chooses the
// journal sequence (its low seven bits) and whether the protected view set
// must be exact (its high bit); the rest is the recovered state's JSON. A
// payload is refused by the decoder with a JsonError, or decodes to a state
// that re-encodes identically; that state is then validated with store checks
// that accept everything, and the only refusal allowed is corruptStore with a
// "recovered state " detail. An accepted state still re-encodes identically
// after validation, and compacting it never throws and leaves a state that
// re-encodes stably.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecoveredStateValidation.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

constexpr const char* target = "fuzz_trusted_unified_checkpoint_validation";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel::trusted_core_service;
    if (size == 0) return 0;
    const std::int64_t sequence = data[0] & 0x7f;
    const bool exact = (data[0] & 0x80) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto state = unified_record_fuzz::roundTrip<TrustedUnifiedRecoveredState>(target, text);
    if (!state) return 0;

    TrustedUnifiedRecoveredStateChecks checks;
    checks.allocatedInodeHighWaterVerifier = [](const TrustedUnifiedPublishedView&, std::uint64_t) {};
    checks.validateDecision = [](const TrustedUnifiedDecision&) {};
    checks.validateEnrollmentIfPresent = [](const std::optional<TrustedUnifiedEnrollment>&) {};
    const std::string before = TrustedUnifiedCanonical::data(*state);
    try {
        validateRecoveredState(*state, sequence, exact, checks);
    } catch (const TrustedUnifiedAuthorityError& error) {
        if (error.errorCase() != TrustedUnifiedAuthorityError::Case::corruptStore ||
            error.detail().rfind("recovered state ", 0) != 0) {
            unified_record_fuzz::finding(target, "refusal other than a corrupt recovered state", text);
        }
        return 0;
    } catch (...) {
        unified_record_fuzz::finding(target, "validation threw something else", text);
    }
    if (TrustedUnifiedCanonical::data(*state) != before) {
        unified_record_fuzz::finding(target, "accepted state no longer encodes as read", text);
    }

    auto compacted = *state;
    try {
        compacted.compactForCheckpoint(sequence, 1000000 + sequence * 1000,
                                       TrustedUnifiedAuthorityFormat::minimumReplayRetentionMilliseconds,
                                       TrustedUnifiedAuthorityFormat::maximumReplayResults - 1,
                                       TrustedUnifiedAuthorityFormat::maximumReplayTombstones - 1,
                                       TrustedUnifiedAuthorityFormat::maximumAppliedDecisionIDs - 1);
    } catch (...) {
        unified_record_fuzz::finding(target, "compaction threw", text);
    }
    (void)unified_record_fuzz::roundTrip<TrustedUnifiedRecoveredState>(target, TrustedUnifiedCanonical::data(compacted));
    return 0;
}
