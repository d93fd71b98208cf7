/*
 * Builds the protocol error and its texts. The case determines the wire code, and the field name
 * adds detail only for `invalidRequest`, both in the exception text and in the reply message.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_ipc {

namespace {
// For field "nonce" this gives "invalid-request: nonce"; other cases give the bare code.
std::string describe(TrustedXPCError::Case c, const std::string& field) {
    std::string text(TrustedXPCError::wireCode(c));
    if (c == TrustedXPCError::Case::invalidRequest) text += ": " + field;
    return text;
}
}  // namespace

TrustedXPCError::TrustedXPCError(Case c) : TrustedXPCError(c, std::string()) {}

// The base is initialized first, so `describe` reads `field` before it is moved into `field_`.
TrustedXPCError::TrustedXPCError(Case c, std::string field)
    : std::runtime_error(describe(c, field)), case_(c), field_(std::move(field)) {}

TrustedXPCError TrustedXPCError::invalidRequest(std::string field) {
    return TrustedXPCError(Case::invalidRequest, std::move(field));
}

std::string_view TrustedXPCError::wireCode(Case c) noexcept {
    switch (c) {
        case Case::invalidRequest: return "invalid-request";
        case Case::alreadyNegotiated: return "already-negotiated";
        case Case::invalidPeer: return "invalid-peer";
        case Case::predecessorDetachPending: return "predecessor-detach-pending";
        case Case::roleDenied: return "role-denied";
        // Peers see these strings, and some differ from the enumerator's name, as here.
        case Case::replay: return "replay-denied";
        case Case::sessionDenied: return "session-denied";
        case Case::unavailable: return "trusted-activation-unavailable";
    }
    // Reached only for a value outside the enumeration.
    return "invalid-request";
}

std::string TrustedXPCError::failureMessage() const {
    if (case_ == Case::invalidRequest) return "invalid " + field_;
    return std::string(wireCode(case_));
}

}  // namespace orvel::trusted_ipc
