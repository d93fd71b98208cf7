// Feeds arbitrary bytes to the enumerator's page decoding, as a page the host
// hands back and as the body after the current prefix. Decoding never fails;
// a state carries a token and a scan identifier together or neither, a cursor
// is never empty and is well-formed UTF-8, and the page token made of a
// decoded state decodes to that same state. An initial page with an active
// token starts a scan with a lowercase UUID as its identifier.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelFileProvider/EnumerationPageState.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace {

using orvel::file_provider::decodePageState;
using orvel::file_provider::encodePageToken;
using orvel::file_provider::EnumerationPageState;
using orvel::file_provider::pageTokenPrefix;
using orvel::platform::file_provider::InitialPage;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_page_state_decoder: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

void check(const EnumerationPageState& state, std::string_view input, orvel::platform::crypto::RandomSource& random) {
    if (state.reprojectionToken.has_value() != state.reprojectionScanID.has_value()) {
        finding("a scan identity decoded half", input);
    }
    if (state.cursor) {
        if (state.cursor->empty()) finding("an empty cursor decoded", input);
        if (!orvel::platform::unicode::isValidUtf8(*state.cursor)) finding("a cursor of ill-formed UTF-8", input);
        const std::string token = encodePageToken(*state.cursor, state.reprojectionToken, state.reprojectionScanID);
        if (decodePageState(token, std::nullopt, random) != state) finding("a re-encoded page decodes otherwise", input);
    } else if (state.reprojectionToken) {
        finding("a scan page without a cursor decoded from a non-initial page", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orvel::platform::crypto::SeededRandomSource random(22);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> active = std::string("3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b");

    if (InitialPage::isInitial(input)) {
        const EnumerationPageState state = decodePageState(input, active, random);
        const auto scan = state.reprojectionScanID ? orvel::platform::crypto::Uuid::parse(*state.reprojectionScanID)
                                                   : std::nullopt;
        if (state.cursor || state.reprojectionToken != active || !scan || scan->lowercase() != state.reprojectionScanID) {
            finding("an initial page did not start the active scan", input);
        }
        return 0;
    }
    check(decodePageState(input, active, random), input, random);
    const std::string body = std::string(pageTokenPrefix) + std::string(input);
    check(decodePageState(body, active, random), input, random);
    return 0;
}
