// Decodes arbitrary bytes as a recovered state, the checkpoint payload of
// the unified authority journal. Every refusal must be a JsonError and every
// accepted state must re-encode to identical bytes, its tables and its owner
// set in the writer's order whatever order the input listed them in.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel::trusted_core_service;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)unified_record_fuzz::roundTrip<TrustedUnifiedRecoveredState>("fuzz_trusted_unified_recovered_state", text);
    return 0;
}
