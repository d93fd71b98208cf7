// Decodes arbitrary bytes as a combined-view vector envelope. Every refusal
// must be a platform::json::JsonError. An accepted envelope must write
// itself, and its text must decode to an equal envelope that writes the very
// same text (decode, encode, decode is stable).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelSyncModel/CombinedView/TrustedCombinedViewVectorEnvelope.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityJSONCoder.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

using orvel::sync_model::TrustedAuthorityJSONCoder;
using orvel::sync_model::TrustedCombinedViewVectorEnvelope;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_combined_view_vector: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TrustedCombinedViewVectorEnvelope envelope;
    try {
        envelope = TrustedAuthorityJSONCoder::decode<TrustedCombinedViewVectorEnvelope>(text);
    } catch (const orvel::platform::json::JsonError&) {
        return 0;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        finding("refusal that is no JsonError", text);
    }
    std::string written;
    try {
        written = TrustedAuthorityJSONCoder::encode(envelope);
    } catch (...) {
        finding("an accepted envelope does not write", text);
    }
    TrustedCombinedViewVectorEnvelope again;
    try {
        again = TrustedAuthorityJSONCoder::decode<TrustedCombinedViewVectorEnvelope>(written);
    } catch (...) {
        finding("written text does not read back", written);
    }
    if (!(again == envelope)) finding("read-back envelope differs", written);
    if (TrustedAuthorityJSONCoder::encode(again) != written) finding("second writing differs", written);
    return 0;
}
