// Decodes arbitrary bytes as a decision, a decision receipt, a projection
// successor or a pending projection commit receipt, chosen by the first
// byte; the rest is the JSON text. Every refusal must be a JsonError and
// every accepted value must re-encode to identical bytes. An accepted
// decision's digest must not move when it is read back, and its projection,
// when it has one, must round-trip as a commit receipt too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecisionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionCommitReceipt.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_unified_decision";

template <typename Record>
void check(std::string_view text) {
    (void)roundTrip<Record>(kTarget, text);
}

void decision(std::string_view text) {
    const auto decoded = roundTrip<TrustedUnifiedDecision>(kTarget, text);
    if (!decoded) return;
    const auto again = TrustedUnifiedCanonical::decode<TrustedUnifiedDecision>(TrustedUnifiedCanonical::data(*decoded));
    if (TrustedUnifiedCanonical::hash(again) != TrustedUnifiedCanonical::hash(*decoded)) {
        finding(kTarget, "decision digest moved on reading back", text);
    }
    if (decoded->projection) {
        const auto receipt = TrustedUnifiedProjectionCommitReceipt::of(*decoded->projection, decoded->decisionID, 1);
        if (receipt.successor() != *decoded->projection) finding(kTarget, "receipt lost a successor field", text);
        (void)roundTrip<TrustedUnifiedProjectionCommitReceipt>(kTarget, TrustedUnifiedCanonical::data(receipt));
    }
}

using Case = void (*)(std::string_view);

constexpr std::array<Case, 4> kCases{
    &decision,
    &check<TrustedUnifiedDecisionReceipt>,
    &check<TrustedUnifiedProjectionSuccessor>,
    &check<TrustedUnifiedProjectionCommitReceipt>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
