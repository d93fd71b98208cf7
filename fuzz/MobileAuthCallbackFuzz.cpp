// Parses arbitrary bytes as a URI reference and then as a mobile sign-in
// callback. A parsed callback has a non-empty token, an expiry above 0 and an
// endpoint the coordinator trust rule accepts: "https", or "http" to a
// loopback host only.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/MobileAuthCallback.hpp"
#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"
#include "OrvelSyncModel/ApiBase.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_mobile_auth_callback: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvel::sync_model::MobileAuthCallback;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = orvel::platform::url::Url::parseReference(input);
    if (!url) return 0;
    const auto callback = MobileAuthCallback::parse(*url);
    if (!callback) return 0;
    if (url->scheme() != "quillbank") finding("another scheme parsed", input);
    if (callback->token.empty()) finding("an empty token", input);
    if (callback->expiresAtMs <= 0) finding("an expiry at or below 0", input);
    const auto& endpoint = callback->endpoint;
    if (!orvel::sync_model::TrustedCoordinatorEndpoint::accepts(endpoint)) finding("an untrusted endpoint", input);
    const auto& scheme = endpoint.scheme();
    if (scheme != "https" && !(scheme == "http" && endpoint.host() && orvel::sync_model::isLoopbackHost(*endpoint.host()))) {
        finding("a token in the clear beyond this machine", input);
    }
    // The same URL parses to the same callback again.
    if (MobileAuthCallback::parse(*url) != callback) finding("parsing is not repeatable", input);
    return 0;
}
