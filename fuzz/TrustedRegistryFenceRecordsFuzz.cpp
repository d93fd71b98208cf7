// Decodes arbitrary bytes as one of the registry's release fence records,
// chosen by the first byte: a fence, a released-fence proof or an
// abandoned-fence receipt. A refusal must be a JsonError; an accepted record
// must re-encode stably. A fence's held form differs from it only in its two
// flags, and the capability of a decoded proof carries the digest of
// exactly the proof's canonical bytes. Every decoded value then goes to its
// check against a registry holding a released, an abandoned and a held
// fence (validateReleaseFence, validateReleasedFenceCapability,
// validateAbandonedFenceReceipt), which may refuse it only with the
// activation error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryAbandonedFenceReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleaseFence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleasedFenceProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "TrustedRegistryFenceFuzzSupport.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_registry_fence_records";

TrustedRootMultiAuthorityRegistry& fencedRegistry() {
    static orvel::registry_fence_fuzz::FencedRegistry fenced;
    return *fenced.registry;
}

// Runs one of the registry's fence checks on a decoded value.
template <typename Check>
void checkAgainstRegistry(Check&& check, std::string_view text) {
    try {
        check(fencedRegistry());
    } catch (const TrustedUnifiedActivationError&) {
    } catch (...) {
        finding(kTarget, "check refused with another error", text);
    }
}

void checkHeldForm(const TrustedUnifiedRegistryReleaseFence& fence, std::string_view text) {
    const auto held = fence.held();
    if (held.releasedAfterActivation || held.abandonedBeforeActivation) finding(kTarget, "held form flagged", text);
    auto flagged = held;
    flagged.releasedAfterActivation = fence.releasedAfterActivation;
    flagged.abandonedBeforeActivation = fence.abandonedBeforeActivation;
    if (!(flagged == fence)) finding(kTarget, "held form changed more than the flags", text);
}

void checkFence(std::string_view text) {
    const auto fence = roundTrip<TrustedUnifiedRegistryReleaseFence>(kTarget, text);
    if (!fence) return;
    checkHeldForm(*fence, text);
    checkAgainstRegistry([&](TrustedRootMultiAuthorityRegistry& registry) { registry.validateReleaseFence(*fence); },
                         text);
}

void checkReleasedProof(std::string_view text) {
    const auto proof = roundTrip<TrustedUnifiedRegistryReleasedFenceProof>(kTarget, text);
    if (!proof) return;
    checkHeldForm(proof->fence, text);
    const auto capability = TrustedUnifiedRegistryReleasedFenceCapability::of(*proof);
    if (!(capability.proof == *proof) ||
        capability.canonicalProofDigest != TrustedUnifiedCanonical::hashBytes(TrustedUnifiedCanonical::data(*proof))) {
        finding(kTarget, "capability of another proof", text);
    }
    checkAgainstRegistry(
        [&](TrustedRootMultiAuthorityRegistry& registry) { registry.validateReleasedFenceCapability(capability); },
        text);
}

void checkAbandonedReceipt(std::string_view text) {
    const auto receipt = roundTrip<TrustedUnifiedRegistryAbandonedFenceReceipt>(kTarget, text);
    if (!receipt) return;
    checkHeldForm(receipt->fence, text);
    checkAgainstRegistry(
        [&](TrustedRootMultiAuthorityRegistry& registry) { registry.validateAbandonedFenceReceipt(*receipt); }, text);
}

using Case = void (*)(std::string_view);

constexpr std::array<Case, 3> kCases{&checkFence, &checkReleasedProof, &checkAbandonedReceipt};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
