// Decodes arbitrary bytes as one of the adapter-build authority's evidence
// records, chosen by the first byte: execution binding, transition receipt,
// activated-release proof, protected-release operation record, pending
// authorization, release enrollment or either release binding. A refusal
// must be a JsonError; an accepted record must re-encode stably. The digests
// of a binding and a proof are those of their canonical bytes, and a
// record's recovery value is built or refused as corrupt state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthorityState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_adapter_build_receipts";

template <typename Record>
void check(std::string_view text) {
    (void)roundTrip<Record>(kTarget, text);
}

void checkExecutionBinding(std::string_view text) {
    const auto binding = roundTrip<TrustedAdapterBuildExecutionBinding>(kTarget, text);
    if (binding && binding->executionReceiptDigest() !=
                       TrustedUnifiedCanonical::hashBytes(TrustedUnifiedCanonical::data(*binding))) {
        finding(kTarget, "execution receipt digest of other bytes", text);
    }
}

void checkProof(std::string_view text) {
    const auto proof = roundTrip<TrustedAdapterBuildActivatedReleaseProof>(kTarget, text);
    if (!proof) return;
    const auto capability = TrustedAdapterBuildActivatedReleaseCapability::of(*proof);
    if (capability.proof != *proof ||
        capability.canonicalReceiptDigest != TrustedUnifiedCanonical::hashBytes(TrustedUnifiedCanonical::data(*proof))) {
        finding(kTarget, "capability of another proof", text);
    }
}

void checkOperationRecord(std::string_view text) {
    const auto record = roundTrip<TrustedProtectedReleaseAuthorityOperationRecord>(kTarget, text);
    if (!record) return;
    try {
        const auto recovery = record->recovery();
        if (recovery != record->recovery()) finding(kTarget, "recovery not deterministic", text);
    } catch (const TrustedUnifiedActivationError& error) {
        if (error.errorCase() != TrustedUnifiedActivationError::Case::corruptState) {
            finding(kTarget, "recovery refused with another error", text);
        }
    }
}

using Case = void (*)(std::string_view);

constexpr std::array<Case, 8> kCases{
    &checkExecutionBinding,
    &check<TrustedAdapterBuildTransitionReceipt>,
    &checkProof,
    &checkOperationRecord,
    &check<TrustedPendingBuildAuthorization>,
    &check<TrustedAdapterBuildReleaseEnrollment>,
    &check<TrustedAdapterBuildReleaseBinding>,
    &check<TrustedAdapterBuildReleaseBindingV3>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
