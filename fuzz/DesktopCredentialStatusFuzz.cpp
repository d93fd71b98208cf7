// Reads arbitrary bytes as the credentials file and derives the signed-in
// status. Signed in must always come with a non-empty host, signed out never
// with one, and the status must agree with the first assignments of the
// address and the token.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"

namespace {

using orvel::sync_model::CoordinatorEnvFile;
using orvel::sync_model::DesktopCredentialStatus;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_desktop_credential_status: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

void check(bool condition, const char* what, std::string_view input) {
    if (!condition) finding(what, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto status = DesktopCredentialStatus::parse(text);
    if (!status.isSignedIn) {
        check(!status.coordinatorHost, "signed out with a host", text);
        check(status.hostLabel() == "coordinator", "signed-out label", text);
        return 0;
    }
    check(status.coordinatorHost && !status.coordinatorHost->empty(), "signed in without a host", text);
    check(status.hostLabel() == *status.coordinatorHost, "signed-in label", text);
    const auto token = CoordinatorEnvFile::firstAssignment(text, CoordinatorEnvFile::tokenKey);
    check(token && !token->empty(), "signed in without a token", text);
    const auto address = CoordinatorEnvFile::firstAssignment(text, CoordinatorEnvFile::urlKey);
    check(address && address->find(*status.coordinatorHost) != std::string::npos, "host not from the address", text);
    return 0;
}
