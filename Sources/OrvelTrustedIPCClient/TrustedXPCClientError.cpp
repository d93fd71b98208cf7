/*
 * Builds the client's errors through one private constructor, which the named factories call with
 * the payload of their case. The what() text is composed once, at construction, while the parts
 * stay readable on their own, so callers can branch on the case and need not parse the message.
 */
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"

#include <utility>

namespace orvel::trusted_ipc_client {

namespace {

std::string describe(TrustedXPCClientError::Case c, const std::string& text, const std::string& actual) {
    using Case = TrustedXPCClientError::Case;
    switch (c) {
        case Case::invalidReply: return "invalid reply: " + text;
        case Case::remoteDenied: return "remote denied: " + text;
        case Case::serviceBuildMismatch: return "service build mismatch: expected " + text + ", actual " + actual;
        case Case::transport: return "transport: " + text;
        case Case::invalidLocalIdentity: return "invalid local identity";
    }
    // Reached only by a value outside the enumerators; it keeps the function from ending without a
    // return.
    return "invalid local identity";
}

}  // namespace

// The base class is initialized first, so describe reads both texts before they are moved into the
// members.
TrustedXPCClientError::TrustedXPCClientError(Case c, std::string text, std::string actual)
    : std::runtime_error(describe(c, text, actual)), case_(c), text_(std::move(text)), actual_(std::move(actual)) {}

TrustedXPCClientError TrustedXPCClientError::invalidReply(std::string text) {
    return TrustedXPCClientError(Case::invalidReply, std::move(text), {});
}

TrustedXPCClientError TrustedXPCClientError::remoteDenied(std::string code) {
    return TrustedXPCClientError(Case::remoteDenied, std::move(code), {});
}

TrustedXPCClientError TrustedXPCClientError::serviceBuildMismatch(std::string expected, std::string actual) {
    // The expected build takes the text slot: for "7" and "8", text() and expected() give "7",
    // actual() gives "8", and the message ends in "expected 7, actual 8".
    return TrustedXPCClientError(Case::serviceBuildMismatch, std::move(expected), std::move(actual));
}

TrustedXPCClientError TrustedXPCClientError::transport(std::string reason) {
    return TrustedXPCClientError(Case::transport, std::move(reason), {});
}

TrustedXPCClientError TrustedXPCClientError::invalidLocalIdentity() {
    return TrustedXPCClientError(Case::invalidLocalIdentity, {}, {});
}

const char* TrustedXPCClientError::caseName(Case c) noexcept {
    switch (c) {
        case Case::invalidReply: return "invalidReply";
        case Case::remoteDenied: return "remoteDenied";
        case Case::serviceBuildMismatch: return "serviceBuildMismatch";
        case Case::transport: return "transport";
        case Case::invalidLocalIdentity: return "invalidLocalIdentity";
    }
    return "invalidLocalIdentity";
}

}  // namespace orvel::trusted_ipc_client
