// Decodes arbitrary bytes as one of the change records a decision carries
// (lifecycle successor, provisional mount change, open pin change, lease view
// advance) or a list of them, chosen by the first byte; the rest is the JSON
// text. Every refusal must be a JsonError and every accepted value must
// re-encode to identical bytes. An open pin change's node binding must
// round-trip as well.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseViewAdvance.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountChange.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_unified_change_records";

template <typename Record>
void check(std::string_view text) {
    (void)roundTrip<Record>(kTarget, text);
}

void openPin(std::string_view text) {
    const auto change = roundTrip<TrustedUnifiedOpenPinChange>(kTarget, text);
    if (!change) return;
    (void)roundTrip<TrustedUnifiedNodeBinding>(kTarget, TrustedUnifiedCanonical::data(change->nodeBinding()));
}

using Case = void (*)(std::string_view);

constexpr std::array<Case, 8> kCases{
    &check<TrustedUnifiedLifecycleSuccessor>,
    &check<TrustedUnifiedProvisionalMountChange>,
    &openPin,
    &check<TrustedUnifiedLeaseViewAdvance>,
    &check<std::vector<TrustedUnifiedLifecycleSuccessor>>,
    &check<std::vector<TrustedUnifiedProvisionalMountChange>>,
    &check<std::vector<TrustedUnifiedOpenPinChange>>,
    &check<std::vector<TrustedUnifiedLeaseViewAdvance>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
