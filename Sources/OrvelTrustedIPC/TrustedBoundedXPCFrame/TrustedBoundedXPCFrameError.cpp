/*
 * Maps each error case to its wire text and back through one shared table, which also supplies the
 * exception message.
 */
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"

#include <array>
#include <string>

namespace orvel::trusted_ipc {

namespace {
// Entries stand in enumerator order, as the case value is the index: operationDenied is 5 and
// picks "operation-denied". Reordering one side alone would change the wire texts.
constexpr std::array<std::string_view, 11> texts{
    "context-mismatch",      "declared-length-mismatch", "digest-mismatch", "malformed-dictionary",
    "non-canonical-payload", "operation-denied",         "over-limit",      "frame-replay-denied",
    "frame-sequence-exhausted", "type-mismatch",         "unknown-key"};
}  // namespace

TrustedBoundedXPCFrameError::TrustedBoundedXPCFrameError(Case c)
    : std::runtime_error(std::string(wireText(c))), case_(c) {}

std::string_view TrustedBoundedXPCFrameError::wireText(Case c) noexcept { return texts[static_cast<std::size_t>(c)]; }

// Only an exact, case-sensitive match counts; other text gives nullopt.
std::optional<TrustedBoundedXPCFrameError::Case> TrustedBoundedXPCFrameError::fromWireText(std::string_view text) noexcept {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<Case>(i);
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_ipc
