#pragma once

#include <map>
#include <mutex>

#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/CodeSigning/CodeRequirement.hpp"

namespace orvel::platform::code_signing {

// A code identity service with identities fixed by the test: each known
// process id has its code, signature facts and requirement subject.
class FixedCodeIdentity final : public CodeIdentity {
public:
    struct Process {
        CodeHandle code;
        SigningInformation signing;
        RequirementSubject subject;
    };

    // A well-formed identity: anchored, Developer ID, the given team,
    // identifier and build, a code hash derived from the identifier.
    static Process signedProcess(std::int32_t pid, const std::string& team, const std::string& identifier,
                                 const std::string& build);

    void add(const Process& process);
    void setSelf(std::int32_t pid);
    // The code reported for messages, regardless of the connection's pid.
    void setMessageCodeOverride(std::optional<Process> process);
    // Changes the identity reported after the next `n` signing-information reads.
    void replaceAfterReads(std::int32_t pid, int reads, const Process& replacement);

    std::optional<CodeHandle> codeForMessage(const xpc::XpcConnectionFacts& connection,
                                             const xpc::XpcDictionary& message) override;
    std::optional<CodeHandle> codeForProcess(std::int32_t processIdentifier) override;
    std::optional<CodeHandle> codeForSelf() override;
    bool checkValidity(const CodeHandle& code, std::string_view requirementText) override;
    std::optional<SigningInformation> signingInformation(const CodeHandle& code) override;

    int validityChecks() const;

private:
    std::optional<Process> lookup(const CodeHandle& code) const;

    mutable std::mutex mutex_;
    std::map<std::int32_t, Process> processes_;
    std::optional<Process> messageOverride_;
    std::int32_t self_ = 0;
    int validityChecks_ = 0;
    struct Pending {
        int reads;
        Process replacement;
    };
    std::map<std::int32_t, Pending> pending_;
};

}  // namespace orvel::platform::code_signing
