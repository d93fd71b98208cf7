// Decodes arbitrary bytes as the adapter-build authority's state, as its
// store reads a stored state: refused with a JsonError, or decoded. The
// writer leaves out release fields a state without release enrollment (or
// without the strict schema) holds, so a decoded state need not read back
// equal from its own bytes; those bytes must read back as a state that
// writes them again, and a state is accepted only when its own bytes are
// the input, as the store's canonical check accepts it. An accepted state
// reads back equal and goes through the authority's state check, which may
// refuse it only with the authority's own error.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorityChecks.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthorityState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;

constexpr const char* kTarget = "fuzz_adapter_build_state";

// The authority's state check, with a verifier that accepts every signature
// (no fuzzed bytes carry a real one) so that the checks after the
// signatures are reached, and a fixed clock.
void validateAcceptedState(const TrustedAdapterBuildState& state) {
    TrustedAdapterBuildAuthorityChecks::validateState(
        state, [](std::string_view, orvel::platform::crypto::ByteView) { return true; },
        [] { return std::int64_t{1700000000000}; });
}

std::optional<TrustedAdapterBuildState> decoded(std::string_view text) {
    try {
        return TrustedUnifiedCanonical::decode<TrustedAdapterBuildState>(text);
    } catch (const orvel::platform::json::JsonError&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (...) {
        finding(kTarget, "refusal that is no JsonError", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto state = decoded(text);
    if (!state) return 0;
    const std::string written = TrustedUnifiedCanonical::data(*state);
    const auto again = decoded(written);
    if (!again) finding(kTarget, "own encoding refused", written);
    if (TrustedUnifiedCanonical::data(*again) != written) finding(kTarget, "encoding not stable", written);
    if (written != text) return 0;
    if (!(*again == *state)) finding(kTarget, "accepted state reads back as another value", text);
    try {
        validateAcceptedState(*state);
    } catch (const TrustedUnifiedActivationError&) {
    } catch (...) {
        finding(kTarget, "state check failed with another error", text);
    }
    return 0;
}
