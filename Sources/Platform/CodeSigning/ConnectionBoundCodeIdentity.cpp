#include "Platform/CodeSigning/ConnectionBoundCodeIdentity.hpp"

#include <stdexcept>

namespace orvel::platform::code_signing {

namespace {

// A number for the calling thread that no other thread ever gets (a thread
// id may be handed to a later thread), never 0.
std::uint64_t threadTicket() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t ticket = next.fetch_add(1, std::memory_order_relaxed);
    return ticket;
}

constexpr std::uint64_t ready = 1;

}  // namespace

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
    if (code && (!peer_->isSameProcess() || !peer_->isSameImage())) code.reset();
    peerCode_ = std::move(code);
}

std::optional<CodeHandle> ConnectionBoundCodeIdentity::boundCode() {
    // Still the process that connected, still running the code resolved for it.
    if (!peerCode_ || !peer_->isSameProcess() || !peer_->isSameImage()) return std::nullopt;
    return peerCode_;
}

void ConnectionBoundCodeIdentity::carryCheck(bool keep, bool readyNow) {
    auto current = checkedFor_.load();
    if (current == 0) return;
    const std::uint64_t mine = threadTicket() << 1;
    const std::uint64_t next = keep && (current & ~ready) == mine ? (mine | (readyNow ? ready : 0)) : 0;
    // Lost only to another call that changed it meanwhile, which decided for itself.
    checkedFor_.compare_exchange_strong(current, next);
}

std::optional<CodeHandle> ConnectionBoundCodeIdentity::codeForMessage(const xpc::XpcConnectionFacts& connection,
                                                                      const xpc::XpcDictionary&) {
    checkedFor_.store(0);  // every message is checked afresh
    const auto& facts = peer_->facts();
    if (connection.processIdentifier != facts.processIdentifier ||
        (connection.processStartTime != 0 && connection.processStartTime != facts.processStartTime)) {
        return std::nullopt;
    }
    auto code = boundCode();
    if (code) checkedFor_.store((threadTicket() << 1) | ready);
    return code;
}

std::optional<CodeHandle> ConnectionBoundCodeIdentity::codeForProcess(std::int32_t processIdentifier) {
    if (processIdentifier == peer_->facts().processIdentifier) {
        // The lookup right after this thread's message check: that check
        // stands for this one, once.
        auto armed = (threadTicket() << 1) | ready;
        if (checkedFor_.compare_exchange_strong(armed, 0)) return peerCode_;
        checkedFor_.store(0);
        return boundCode();
    }
    carryCheck(false, false);
    return inner_->codeForProcess(processIdentifier);
}

std::optional<CodeHandle> ConnectionBoundCodeIdentity::codeForSelf() {
    carryCheck(false, false);
    return inner_->codeForSelf();
}

bool ConnectionBoundCodeIdentity::checkValidity(const CodeHandle& code, std::string_view requirementText) {
    if (!peerCode_ || !(code == *peerCode_)) {
        carryCheck(false, false);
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
    carryCheck(valid, true);
    return valid;
}

std::optional<SigningInformation> ConnectionBoundCodeIdentity::signingInformation(const CodeHandle& code) {
    if (!peerCode_ || !(code == *peerCode_)) {
        carryCheck(false, false);
        return inner_->signingInformation(code);
    }
    std::optional<SigningInformation> information;
    {
        std::lock_guard lock(mutex_);
        if (!signing_) signing_ = inner_->signingInformation(code);
        information = *signing_;
    }
    // Whoever reads it may still refuse it: only a requirement check that
    // holds after it lets the pid lookup take the message's check.
    carryCheck(information.has_value(), false);
    return information;
}

}  // namespace orvel::platform::code_signing
