#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"

namespace orvel::trusted_core {

namespace {

constexpr std::size_t kLifecycleIdentifierMaximumBytes = 255;

bool isLifecycleIdentifierLead(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isLifecycleIdentifierTail(char c) noexcept {
    return isLifecycleIdentifierLead(c) || c == '.' || c == '_' || c == ':' || c == '@' || c == '+' || c == '-';
}

}  // namespace

bool TrustedProtectedValidation::identifierExpression(std::string_view text) noexcept {
    if (text.empty() || text.size() > kLifecycleIdentifierMaximumBytes || !isLifecycleIdentifierLead(text.front())) {
        return false;
    }
    for (const char c : text.substr(1)) {
        if (!isLifecycleIdentifierTail(c)) {
            return false;
        }
    }
    return true;
}

bool TrustedProtectedValidation::hashExpression(std::string_view text) noexcept {
    return trusted_ipc::TrustedWireGrammar::isLowercaseSHA256Hex(text);
}

void TrustedProtectedValidation::identifier(std::string_view text) {
    if (text.size() > kLifecycleIdentifierMaximumBytes || !identifierExpression(text) ||
        text.find("..") != std::string_view::npos) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

void TrustedProtectedValidation::hash(std::string_view text) {
    if (!hashExpression(text)) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

}  // namespace orvel::trusted_core
