// Parses arbitrary bytes as a desktop sign-in callback: the first byte picks
// whether the rest is a whole URL or the query of a "quillbank-auth://enroll"
// URL. Whatever parses must hold a safe token and coordinator text, a valid
// account and state and a coordinator that may receive the token; its
// credentials file must read back the same values and show as signed in;
// and the refusal log line must name only the scheme and the host.
//
// The same text then goes through the URL event handler up to the network:
// the first byte's second bit arms a pending sign-in with the parsed state,
// its third bit makes that sign-in too old. The coordinator is never
// reachable. Every event logs exactly one of the handler's lines, a parsed
// callback only fixed texts (no token, account or address); a request
// leaves only for a parsed callback whose pending sign-in matched, exactly
// one, to the callback's coordinator with its token; and nothing is ever
// written below the home folder.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorAccountIdentityClient.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/DesktopEnrollURLHandler.hpp"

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

// A coordinator that never answers: records each request and fails it as an
// unreachable host does.
class UnreachableSession final : public orvel::platform::http::HttpSession {
public:
    orvel::platform::http::HttpResponse send(const orvel::platform::http::HttpRequest& request) override {
        const std::lock_guard lock(mutex_);
        requests.push_back(request);
        throw orvel::platform::http::HttpError(orvel::platform::http::HttpError::Case::connectionFailed, "refused");
    }
    std::mutex mutex_;
    std::vector<orvel::platform::http::HttpRequest> requests;
};

// The home folder of every run: made once under the temporary folder,
// removed when the fuzzer exits, and must stay empty.
const std::filesystem::path& fuzzHome() { return orvel::fuzz_support::scratchDirectory(); }

using orvel::quillbank::DesktopEnrollURLHandler;

bool isHandlerLine(const std::string& line, const Url* url) {
    const std::string prefix(DesktopEnrollURLHandler::prefix);
    if (line.rfind(prefix, 0) != 0) return false;
    const std::string message = line.substr(prefix.size());
    for (const auto fixed : {DesktopEnrollURLHandler::noParseableURLMessage,
                             DesktopEnrollURLHandler::noPendingSignInMessage,
                             DesktopEnrollURLHandler::unverifiedIncomingMessage}) {
        if (message == fixed) return true;
    }
    return url != nullptr && message == "rejected a " + url->scheme().value_or("?") + "://" +
                                            url->host().value_or("?") +
                                            " callback \xE2\x80\x94 malformed or unsafe; not enrolling.";
}

// Runs the event handler on `text`; `arm` sets a pending sign-in with that
// state first, `stale` 901 seconds before now.
void runHandler(const std::string& text, const std::optional<DesktopEnrollCallback>& callback, bool arm, bool stale,
                const Url* url) {
    const auto defaults = std::make_shared<orvel::platform::settings::InMemorySettingsStore>();
    const auto clock = std::make_shared<orvel::platform::system::ManualClock>();
    const auto sink = std::make_shared<orvel::quillbank::RecordingDiagnosticSink>();
    const auto tasks = std::make_shared<orvel::sync_model::ManualExecutor>();
    const auto session = std::make_shared<UnreachableSession>();
    const bool armed = arm && callback.has_value();
    if (armed) {
        defaults->setString(orvel::sync_model::DesktopEnrollPending::nonceKey, callback->state);
        const double armedAt = static_cast<double>(clock->wallMillis()) / 1000.0 - (stale ? 901.0 : 0.0);
        defaults->set(orvel::sync_model::DesktopEnrollPending::defaultsKey, armedAt);
    }
    orvel::quillbank::DesktopEnrollEnvironment environment;
    environment.roots = orvel::platform::system::SystemRoots(fuzzHome(), "/");
    environment.processIdentifier = 7;
    environment.defaults = defaults;
    environment.clock = clock;
    environment.standardError = sink;
    environment.tasks = tasks;
    environment.identitySession = [session] { return session; };
    environment.launchDomainConfig = [] { return std::nullopt; };
    environment.enqueueDriveOperation = [](auto) { std::abort(); };
    const DesktopEnrollURLHandler handler(environment);

    handler.handle(text);
    if (tasks->runAll() != (url != nullptr ? 1u : 0u)) finding("the event started the wrong number of tasks", text);

    const auto lines = sink->texts();
    check(lines.size() == 1, "an event logged other than one line", text);
    check(isHandlerLine(lines[0], url), "an event logged an unknown line", text);
    if (callback) {
        // Only fixed texts follow for a parsed callback: no token, account or
        // address reaches the log.
        check(lines[0].find("://") == std::string::npos, "a parsed callback was rejected", text);
        // A callback that parsed always uses up its pending sign-in.
        check(!defaults->value(orvel::sync_model::DesktopEnrollPending::nonceKey), "pending sign-in kept", text);
    }
    const bool reachesNetwork = callback.has_value() && armed && !stale;
    check(session->requests.size() == (reachesNetwork ? 1u : 0u), "wrong number of identity requests", text);
    if (reachesNetwork) {
        const auto& request = session->requests[0];
        const auto expected = orvel::sync_model::CoordinatorAccountIdentityClient::identityURL(callback->coordinatorURL);
        check(expected && request.url == *expected, "identity request to another address", text);
        check(request.header("Authorization") == "Bearer " + callback->token, "identity request without its token",
              text);
        check(lines[0] == std::string(DesktopEnrollURLHandler::prefix) +
                              std::string(DesktopEnrollURLHandler::unverifiedIncomingMessage),
              "an unverified credential was not refused", text);
    }
    check(std::filesystem::is_empty(fuzzHome()), "something was written below the home folder", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool wholeURL = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = wholeURL ? std::string(rest) : "quillbank-auth://enroll?" + std::string(rest);

    const auto url = Url::parse(text);
    if (!url) {
        runHandler(text, std::nullopt, false, false, nullptr);
        return 0;
    }
    const std::string logLine = DesktopEnrollCallback::ignoredCallbackLogLine(*url);
    // Scheme and host alone: nothing of the query reaches the log.
    check(logLine == "ignored sign-in callback: scheme " + url->scheme().value_or("(none)") + ", host " +
                         url->host().value_or("(none)"),
          "log line holds more than scheme and host", text);
    const auto callback = DesktopEnrollCallback::parse(*url);
    runHandler(text, callback, (data[0] & 2) != 0, (data[0] & 4) != 0, &*url);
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
