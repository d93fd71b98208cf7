// Feeds arbitrary bytes, as a reply body, to every reader of the team
// client's successful replies: the overview, the member list, the three
// identifier replies and the acknowledgement. A reader either returns or
// throws TeamManagementError::malformedResponse with its own message prefix;
// anything else (another exception, a crash, a sanitizer report) is a
// finding. What an identifier reader returns is never empty.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Teams/TeamManagementError.hpp"
#include "OrvelSyncModel/Teams/TeamReplyReaders.hpp"

namespace {

using orvel::sync_model::TeamManagementError;
using orvel::sync_model::TeamReplyReaders;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_team_reply_readers: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Runs one reader; a refusal must be a malformed reply whose message starts
// with one of the reader's two prefixes.
void expectReaderRefusal(const char* reader, const std::function<void()>& read, std::string_view prefix,
                         std::string_view otherPrefix = {}) {
    try {
        read();
    } catch (const TeamManagementError& e) {
        if (e.errorCase() != TeamManagementError::Case::malformedResponse) finding(reader, "wrong case");
        const std::string& message = e.message();
        const bool known = message.starts_with(prefix) || (!otherPrefix.empty() && message.starts_with(otherPrefix));
        if (!known) finding(reader, "unexpected message " + message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    expectReaderRefusal("overview", [&] { (void)TeamReplyReaders::overview(body); }, "teams overview: ");
    expectReaderRefusal("members", [&] { (void)TeamReplyReaders::members(body); }, "members list: ");
    for (const std::string key : {"teamId", "folderId", "token"}) {
        expectReaderRefusal(
            "identifier",
            [&] {
                if (TeamReplyReaders::identifier(body, key).empty()) finding("identifier", "empty identifier");
            },
            key + " response is not a JSON object", key + " response missing a non-empty '" + key + "'");
    }
    expectReaderRefusal("acknowledgement", [&] { TeamReplyReaders::acknowledgement(body); },
                        "ack response is not a JSON object", "ack response missing 'ok: true'");
    return 0;
}
