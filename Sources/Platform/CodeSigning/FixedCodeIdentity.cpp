#include "Platform/CodeSigning/FixedCodeIdentity.hpp"

#include "Platform/Crypto/Sha256.hpp"

namespace orvel::platform::code_signing {

FixedCodeIdentity::Process FixedCodeIdentity::signedProcess(std::int32_t pid, const std::string& team,
                                                            const std::string& identifier, const std::string& build) {
    const auto digest = crypto::Sha256::hash(identifier + "@" + build);
    Bytes hash(digest.bytes.begin(), digest.bytes.end());
    Process process;
    process.code = CodeHandle{pid, 1000, hash};
    process.signing = SigningInformation{team, identifier, hash, 0};
    process.subject = RequirementSubject{true, true, team, identifier, build};
    return process;
}

void FixedCodeIdentity::add(const Process& process) {
    std::lock_guard lock(mutex_);
    processes_[process.code.processIdentifier] = process;
}

void FixedCodeIdentity::setSelf(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    self_ = pid;
}

void FixedCodeIdentity::setMessageCodeOverride(std::optional<Process> process) {
    std::lock_guard lock(mutex_);
    messageOverride_ = std::move(process);
}

void FixedCodeIdentity::replaceAfterReads(std::int32_t pid, int reads, const Process& replacement) {
    std::lock_guard lock(mutex_);
    pending_[pid] = Pending{reads, replacement};
}

std::optional<CodeHandle> FixedCodeIdentity::codeForMessage(const xpc::XpcConnectionFacts& connection,
                                                            const xpc::XpcDictionary&) {
    std::lock_guard lock(mutex_);
    if (messageOverride_) return messageOverride_->code;
    auto it = processes_.find(connection.processIdentifier);
    if (it == processes_.end()) return std::nullopt;
    return it->second.code;
}

std::optional<CodeHandle> FixedCodeIdentity::codeForProcess(std::int32_t processIdentifier) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(processIdentifier);
    if (it == processes_.end()) return std::nullopt;
    return it->second.code;
}

std::optional<CodeHandle> FixedCodeIdentity::codeForSelf() { return codeForProcess(self_); }

std::optional<FixedCodeIdentity::Process> FixedCodeIdentity::lookup(const CodeHandle& code) const {
    if (messageOverride_ && messageOverride_->code == code) return messageOverride_;
    auto it = processes_.find(code.processIdentifier);
    if (it == processes_.end() || !(it->second.code == code)) return std::nullopt;
    return it->second;
}

bool FixedCodeIdentity::checkValidity(const CodeHandle& code, std::string_view requirementText) {
    auto requirement = CodeRequirement::parse(requirementText);
    std::lock_guard lock(mutex_);
    ++validityChecks_;
    if (!requirement) return false;
    auto process = lookup(code);
    return process && requirement->isSatisfiedBy(process->subject);
}

std::optional<SigningInformation> FixedCodeIdentity::signingInformation(const CodeHandle& code) {
    std::lock_guard lock(mutex_);
    auto process = lookup(code);
    if (!process) return std::nullopt;
    auto pending = pending_.find(code.processIdentifier);
    if (pending != pending_.end() && --pending->second.reads <= 0) {
        processes_[code.processIdentifier] = pending->second.replacement;
        processes_[code.processIdentifier].code = code;
        pending_.erase(pending);
    }
    return process->signing;
}

int FixedCodeIdentity::validityChecks() const {
    std::lock_guard lock(mutex_);
    return validityChecks_;
}

}  // namespace orvel::platform::code_signing
