// Decodes arbitrary bytes as the enrollment or one of the identity records
// it leans on (published view, node binding, inode allocation batch, a list
// of node bindings), chosen by the first byte; the rest is the JSON text.
// Every refusal must be a JsonError and every accepted value must re-encode
// to identical bytes. A list of bindings that makes an exact allocation batch
// must give the batch its own digest, and the batch must round-trip too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedInodeAllocationBatch.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_unified_enrollment";

template <typename Record>
void check(std::string_view text) {
    (void)roundTrip<Record>(kTarget, text);
}

void bindings(std::string_view text) {
    const auto nodes = roundTrip<std::vector<TrustedUnifiedNodeBinding>>(kTarget, text);
    if (!nodes) return;
    try {
        const auto batch = TrustedUnifiedInodeAllocationBatch::exact(*nodes);
        if (batch.inventoryDigest != TrustedUnifiedCanonical::hash(*nodes) || batch.nodes != *nodes) {
            finding(kTarget, "batch does not cover exactly its nodes", text);
        }
        const std::string written = TrustedUnifiedCanonical::data(batch);
        (void)roundTrip<TrustedUnifiedInodeAllocationBatch>(kTarget, written);
    } catch (const TrustedUnifiedAuthorityError& error) {
        if (error.errorCase() != TrustedUnifiedAuthorityError::Case::invalidDecision ||
            (error.detail() != "inodeAllocationBatch" && error.detail() != "empty inode allocation batch")) {
            finding(kTarget, "batch refused with another error", text);
        }
    }
}

using Case = void (*)(std::string_view);

// Indexed by the first input byte modulo the count; new decoders are only
// ever appended.
constexpr std::array<Case, 5> kCases{
    &check<TrustedUnifiedEnrollment>,
    &check<TrustedUnifiedPublishedView>,
    &check<TrustedUnifiedNodeBinding>,
    &check<TrustedUnifiedInodeAllocationBatch>,
    &bindings,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
