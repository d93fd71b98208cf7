// Decodes arbitrary bytes as one of the session state records (mount,
// provisional mount, lease, open pin) or a table of them, chosen by the first
// byte; the rest is the JSON text. Every refusal must be a JsonError and
// every accepted value must re-encode to identical bytes, tables in the
// canonical key order whatever order the input listed them in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedMountState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountState.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_unified_state_records";

template <typename Record>
void check(std::string_view text) {
    (void)roundTrip<Record>(kTarget, text);
}

using Case = void (*)(std::string_view);

constexpr std::array<Case, 8> kCases{
    &check<TrustedUnifiedMountState>,
    &check<TrustedUnifiedProvisionalMountState>,
    &check<TrustedUnifiedLeaseState>,
    &check<TrustedUnifiedOpenPinState>,
    &check<std::map<std::string, TrustedUnifiedMountState>>,
    &check<std::map<std::string, TrustedUnifiedProvisionalMountState>>,
    &check<std::map<std::string, TrustedUnifiedLeaseState>>,
    &check<std::map<std::string, TrustedUnifiedOpenPinState>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
