// Decodes arbitrary bytes as the registry state or one of the records it
// holds (receipt, pending switch, activation, resource, target preflight,
// cutover evidence, activation handle), chosen by the first byte; the rest
// is the JSON text.
//
// A refusal must be a JsonError. A decoded state is put through the store's
// canonical check (decode, encode again, compare the bytes): its own
// encoding must read back to the same bytes, so the check accepts exactly
// the canonical encoding of a state and nothing else. Only a state the check
// accepts goes on to state validation, which may refuse it only with the
// activation error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityActivationHandle.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityCutoverEvidence.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

namespace service = orvel::trusted_core_service;
using service::TrustedActivationCanonical;
using service::TrustedAuthorityRegistryState;
using service::unified_record_fuzz::finding;
using service::unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_registry_state";

// The registry's validation of a stored state runs here on every state the
// canonical check accepts. It may refuse only with the activation error.
void validateAcceptedState(const TrustedAuthorityRegistryState& state) {
    service::TrustedRootMultiAuthorityRegistry::validate(state);
}

bool sameMaps(const TrustedAuthorityRegistryState& a, const TrustedAuthorityRegistryState& b) {
    return a.revision == b.revision && a.headHash == b.headHash && a.authorities == b.authorities &&
           a.active == b.active && a.lastEpoch == b.lastEpoch && a.pendingSwitches == b.pendingSwitches &&
           a.resources == b.resources && a.operations == b.operations && a.digests == b.digests;
}

void state(std::string_view text) {
    TrustedAuthorityRegistryState value;
    try {
        value = service::TrustedUnifiedCanonical::decode<TrustedAuthorityRegistryState>(text);
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        finding(kTarget, "refusal that is no JsonError", text);
    }
    std::string written;
    try {
        written = TrustedActivationCanonical::data(value);
    } catch (...) {
        finding(kTarget, "decoded state that does not encode", text);
    }
    TrustedAuthorityRegistryState again;
    try {
        again = service::TrustedUnifiedCanonical::decode<TrustedAuthorityRegistryState>(written);
    } catch (...) {
        finding(kTarget, "own encoding refused", written);
    }
    if (!sameMaps(value, again)) finding(kTarget, "own encoding reads back as another state", written);
    if (TrustedActivationCanonical::data(again) != written) finding(kTarget, "encoding not stable", written);

    // The canonical check: anything but the exact canonical bytes is refused.
    if (written != text) return;
    try {
        validateAcceptedState(value);
    } catch (const service::TrustedUnifiedActivationError&) {
    } catch (...) {
        finding(kTarget, "validation refused with another error", text);
    }
}

template <typename Record>
void check(std::string_view text) {
    (void)roundTrip<Record>(kTarget, text);
}

using Case = void (*)(std::string_view);

// Indexed by the first input byte modulo the count; new decoders are only
// ever appended.
constexpr std::array<Case, 8> kCases{
    &state,
    &check<service::TrustedUnifiedAuthorityRegistryReceipt>,
    &check<service::TrustedRegistryPendingSwitch>,
    &check<service::TrustedRegistryActivation>,
    &check<service::TrustedRegistryResource>,
    &check<service::TrustedUnifiedAuthorityTargetPreflight>,
    &check<service::TrustedUnifiedAuthorityCutoverEvidence>,
    &check<service::TrustedUnifiedAuthorityActivationHandle>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
