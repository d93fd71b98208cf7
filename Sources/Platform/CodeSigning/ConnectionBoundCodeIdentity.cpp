#include "Platform/CodeSigning/ConnectionBoundCodeIdentity.hpp"

#include <stdexcept>

namespace orvel::platform::code_signing {

ConnectionBoundCodeIdentity::ConnectionBoundCodeIdentity(std::shared_ptr<CodeIdentity> inner,
                                                         std::shared_ptr<const xpc::XpcPeerProcess> peer)
    : inner_(std::move(inner)), peer_(std::move(peer)) {
    if (!inner_ || !peer_) throw std::invalid_argument("a connection-bound code identity needs an identity and a peer");
    const auto& facts = peer_->facts();
    auto code = inner_->codeForProcess(facts.processIdentifier);
    // The code must be that of the process that connected: a handle that
    // names another start time belongs to a later holder of the pid.
    if (code && code->startTime != 0 && facts.processStartTime != 0 && code->startTime != facts.processStartTime) {
        code.reset();
    }
    if (code && !peer_->isSamePinnedImage()) code.reset();
    peerCode_ = std::move(code);
}

std::optional<CodeHandle> ConnectionBoundCodeIdentity::boundCode() {
    // Still the process that connected, still running the code resolved for it.
    if (!peerCode_ || !peer_->isSamePinnedImage()) return std::nullopt;
    return peerCode_;
}

std::optional<CodeHandle> ConnectionBoundCodeIdentity::codeForMessage(const xpc::XpcConnectionFacts& connection,
                                                                      const xpc::XpcDictionary&) {
    const auto& facts = peer_->facts();
    if (connection.processIdentifier != facts.processIdentifier ||
        (connection.processStartTime != 0 && connection.processStartTime != facts.processStartTime)) {
        return std::nullopt;
    }
    return boundCode();
}

CodeIdentity::SenderCode ConnectionBoundCodeIdentity::codeForMessageAndSender(
    const xpc::XpcConnectionFacts& connection, const xpc::XpcDictionary& message) {
    // The message's facts name the peer's pid, so the process lookup is the
    // peer's too: one check answers both.
    SenderCode code;
    code.message = codeForMessage(connection, message);
    code.process = code.message;
    return code;
}

std::optional<CodeHandle> ConnectionBoundCodeIdentity::codeForProcess(std::int32_t processIdentifier) {
    if (processIdentifier == peer_->facts().processIdentifier) return boundCode();
    return inner_->codeForProcess(processIdentifier);
}

std::optional<CodeHandle> ConnectionBoundCodeIdentity::codeForSelf() {
    return inner_->codeForSelf();
}

bool ConnectionBoundCodeIdentity::checkValidity(const CodeHandle& code, std::string_view requirementText) {
    if (!peerCode_ || !(code == *peerCode_)) {
        return inner_->checkValidity(code, requirementText);
    }
    bool valid = false;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = validity_.find(requirementText); it != validity_.end()) {
            valid = it->second;
        } else {
            valid = inner_->checkValidity(code, requirementText);
            validity_.emplace(std::string(requirementText), valid);
        }
    }
    return valid;
}

std::optional<SigningInformation> ConnectionBoundCodeIdentity::signingInformation(const CodeHandle& code) {
    if (!peerCode_ || !(code == *peerCode_)) {
        return inner_->signingInformation(code);
    }
    std::optional<SigningInformation> information;
    {
        std::lock_guard lock(mutex_);
        if (!signing_) signing_ = inner_->signingInformation(code);
        information = *signing_;
    }
    return information;
}

}  // namespace orvel::platform::code_signing
