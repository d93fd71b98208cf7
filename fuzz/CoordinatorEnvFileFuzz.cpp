// Reads arbitrary bytes as the credentials file "coordinator.env". The
// readers must never fail; rendering over the text must keep every line that
// is no managed assignment, read back exactly the values it wrote (whatever
// stood before them), show as signed in and render to itself again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvLine.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"

namespace {

using orvel::platform::url::Url;
using orvel::sync_model::CoordinatorEnvFile;
using orvel::sync_model::CoordinatorEnvLine;
using orvel::sync_model::DesktopCredentialStatus;
using orvel::sync_model::DesktopEnrollCallback;

// The precision argument is needed because a string_view has no terminator. Printing still stops
// at the first NUL byte, so the text shown can be shorter than the input. The abort is what makes
// the fuzzer record the input.
[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_coordinator_env_file: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

void check(bool condition, const char* what, std::string_view input) {
    if (!condition) finding(what, input);
}

// Built once, on the first call, and shared by every input. The address has a port and a path so
// that the status check can show that only the host name is displayed.
const DesktopEnrollCallback& enroll() {
    static const DesktopEnrollCallback callback(*Url::parse("https://coord.example.com:8443/base"), "tok_fuzz-1",
                                                "acct|fuzz.1", "0123456789abcdef");
    return callback;
}

}  // namespace

// Checks the readers on the raw text first, then renders the fixed enrolment over it and reads the
// result back. The last loop compares the raw lines with the rendered text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto account = CoordinatorEnvFile::persistedAccountID(text);
    // A missing account is acceptable; one that is returned must pass the same validity test as an
    // enrolment's account.
    if (account) check(DesktopEnrollCallback::isValidAccountID(*account), "invalid account marker", text);
    for (const auto line : CoordinatorEnvLine::split(text)) {
        check(line.find('\n') == std::string_view::npos, "line holds LF", text);
        const auto classified = CoordinatorEnvLine::classify(line);
        if (classified.kind == CoordinatorEnvLine::Kind::assignment) {
            check(!classified.key.empty(), "empty key", text);
            check(classified.key == CoordinatorEnvLine::trim(classified.key), "untrimmed key", text);
            check(classified.value == CoordinatorEnvLine::trim(classified.value), "untrimmed value", text);
        }
    }

    const std::string rendered = CoordinatorEnvFile::render(text, enroll());
    check(!rendered.empty() && rendered.back() == '\n', "no final LF", text);
    check(CoordinatorEnvFile::persistedAccountID(std::string_view(rendered)) == enroll().accountID,
          "account does not read back", text);
    check(CoordinatorEnvFile::firstAssignment(rendered, CoordinatorEnvFile::tokenKey) == enroll().token,
          "token does not read back", text);
    // The expected name lacks both the port 8443 and the path /base of the enrolled address.
    check(DesktopCredentialStatus::parse(rendered) == DesktopCredentialStatus{true, "coord.example.com"},
          "rendered file is not signed in", text);
    // Rendering over its own output must change nothing, so repeated sign-ins with the same values
    // cannot make the file grow.
    check(CoordinatorEnvFile::render(std::string_view(rendered), enroll()) == rendered, "render is not stable",
          text);

    // Every kept line stands, unchanged and in order, before the managed ones.
    std::size_t at = 0;
    for (const auto line : CoordinatorEnvLine::split(text)) {
        const auto classified = CoordinatorEnvLine::classify(line);
        // Lines for the three managed keys are left out of the comparison, because rendering puts
        // its own values in their place.
        if (classified.isAssignmentOf(CoordinatorEnvFile::urlKey) ||
            classified.isAssignmentOf(CoordinatorEnvFile::tokenKey) ||
            classified.isAssignmentOf(CoordinatorEnvFile::accountKey)) {
            continue;
        }
        const auto found = rendered.find(line, at);
        check(found != std::string::npos, "kept line lost", text);
        // Moving past each match enforces the order and makes duplicates count: two equal kept
        // lines need two separate matches. An empty line matches wherever the search stands.
        at = found + line.size();
    }
    return 0;
}
