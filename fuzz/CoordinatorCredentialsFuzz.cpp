// Feeds arbitrary text, as the credentials file, to the team client's reader
// of the coordinator address and bearer token. Whatever it accepts must have
// a token that is not empty and an address that may receive a token, and
// reading the same text again gives the same credentials.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"
#include "OrvelSyncModel/Teams/CoordinatorCredentials.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_coordinator_credentials: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto credentials = orvel::sync_model::CoordinatorCredentials::parse(text);
    if (!credentials) return 0;
    if (credentials->token.empty()) finding("accepted an empty token");
    if (!orvel::sync_model::TrustedCoordinatorEndpoint::accepts(credentials->baseURL)) {
        finding("accepted an address that may not receive a token");
    }
    if (orvel::sync_model::CoordinatorCredentials::parse(text) != credentials) finding("a second read differs");
    return 0;
}
