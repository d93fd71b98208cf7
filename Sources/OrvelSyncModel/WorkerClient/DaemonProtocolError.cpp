/*
 * Builds the error's message and answers which cases carry a text. The message is the case name,
 * followed by the payload where there is one: missingField with "repo" reads "missingField: repo".
 */
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace orvel::sync_model {
namespace {

std::string describe(DaemonProtocolError::Case c, const std::string& text) {
    std::string out = DaemonProtocolError::caseName(c);
    if (DaemonProtocolError::hasText(c)) {
        out += ": ";
        out += text;
    }
    return out;
}

}  // namespace

// The base class is initialised before the members, so describe still sees the whole text before
// it is moved into text_. A text given with a case that takes none is dropped, which keeps
// equality on the case alone.
DaemonProtocolError::DaemonProtocolError(Case c, std::string text)
    : std::runtime_error(describe(c, text)), case_(c), text_(hasText(c) ? std::move(text) : std::string()) {}

// A new case must be listed here and in caseName.
bool DaemonProtocolError::hasText(Case c) noexcept {
    switch (c) {
        case Case::malformedReply:
        case Case::daemonError:
        case Case::missingField:
        case Case::conflict:
            return true;
        case Case::encodeFailed:
        case Case::notJSONObject:
        case Case::repoNotEmpty:
        case Case::scopeLocked:
            return false;
    }
    return false;
}

const char* DaemonProtocolError::caseName(Case c) noexcept {
    switch (c) {
        case Case::malformedReply: return "malformedReply";
        case Case::daemonError: return "daemonError";
        case Case::missingField: return "missingField";
        case Case::conflict: return "conflict";
        case Case::encodeFailed: return "encodeFailed";
        case Case::notJSONObject: return "notJSONObject";
        case Case::repoNotEmpty: return "repoNotEmpty";
        case Case::scopeLocked: return "scopeLocked";
    }
    return "unknown";
}

}  // namespace orvel::sync_model
