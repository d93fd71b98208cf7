#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneErrorCode.hpp"

#include <array>

namespace orvel::trusted_ipc {

namespace {
constexpr std::array<std::string_view, trustedXPCDataPlaneErrorCodeCount> texts{
    "unavailable",      "unauthenticated",  "permission-denied",   "no-entry",
    "already-exists",   "not-directory",    "is-directory",        "directory-not-empty",
    "invalid-argument", "file-too-large",   "name-too-long",       "no-space",
    "read-only",        "busy",             "stale-lease",         "revoked",
    "bad-file-descriptor", "invalid-directory-cookie", "integrity-failure", "unsupported",
    "io-failure",       "protocol-mismatch", "capability-mismatch", "build-mismatch",
    "replay-conflict",  "malformed-reply",
};
}  // namespace

std::string_view wireText(TrustedXPCDataPlaneErrorCode code) noexcept { return texts[static_cast<std::size_t>(code)]; }

std::optional<TrustedXPCDataPlaneErrorCode> parseTrustedXPCDataPlaneErrorCode(std::string_view text) noexcept {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<TrustedXPCDataPlaneErrorCode>(i);
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_ipc
