// Parses arbitrary bytes as a desktop sign-in callback: the first byte picks
// whether the rest is a whole URL or the query of a "quillbank-auth://enroll"
// URL. Whatever parses must hold a safe token and coordinator text, a valid
// account and state and a coordinator that may receive the token; its
// credentials file must read back the same values and show as signed in;
// and the refusal log line must name only the scheme and the host.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"

namespace {

using orvel::platform::url::Url;
using orvel::sync_model::CoordinatorEnvFile;
using orvel::sync_model::DesktopCredentialStatus;
using orvel::sync_model::DesktopEnrollCallback;
using orvel::sync_model::TrustedCoordinatorEndpoint;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_desktop_enroll_callback: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

void check(bool condition, const char* what, std::string_view input) {
    if (!condition) finding(what, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool wholeURL = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = wholeURL ? std::string(rest) : "quillbank-auth://enroll?" + std::string(rest);

    const auto url = Url::parse(text);
    if (!url) return 0;
    const std::string logLine = DesktopEnrollCallback::ignoredCallbackLogLine(*url);
    // Scheme and host alone: nothing of the query reaches the log.
    check(logLine == "ignored sign-in callback: scheme " + url->scheme().value_or("(none)") + ", host " +
                         url->host().value_or("(none)"),
          "log line holds more than scheme and host", text);
    const auto callback = DesktopEnrollCallback::parse(*url);
    if (!callback) return 0;

    check(DesktopEnrollCallback::isSafeValue(callback->token), "unsafe token", text);
    check(DesktopEnrollCallback::isSafeValue(callback->coordinatorURL.absoluteString()), "unsafe coordinator", text);
    check(DesktopEnrollCallback::isValidAccountID(callback->accountID), "invalid account", text);
    check(DesktopEnrollCallback::isValidState(callback->state), "invalid state", text);
    check(TrustedCoordinatorEndpoint::accepts(callback->coordinatorURL), "untrusted coordinator", text);

    const std::string file = CoordinatorEnvFile::render(std::nullopt, *callback);
    check(CoordinatorEnvFile::persistedAccountID(std::string_view(file)) == callback->accountID,
          "account does not read back", text);
    check(CoordinatorEnvFile::firstAssignment(file, CoordinatorEnvFile::tokenKey) == callback->token,
          "token does not read back", text);
    check(CoordinatorEnvFile::firstAssignment(file, CoordinatorEnvFile::urlKey) ==
              callback->coordinatorURL.absoluteString(),
          "coordinator does not read back", text);
    // Exactly the three managed lines: the state is never written.
    check(file == "ORVEL_COORDINATOR_URL=" + callback->coordinatorURL.absoluteString() +
                      "\nORVEL_COORDINATOR_TOKEN=" + callback->token + "\nORVEL_ACCOUNT_ID=" + callback->accountID +
                      "\n",
          "unexpected credentials file", text);
    const auto status = DesktopCredentialStatus::parse(file);
    check(status.isSignedIn && status.coordinatorHost == callback->coordinatorURL.host(), "not signed in", text);
    return 0;
}
