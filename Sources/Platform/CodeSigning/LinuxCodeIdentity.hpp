#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/CodeSigning/CodeRequirement.hpp"

namespace orvel::platform::code_signing {

// Code identity on Linux. A process's code is the SHA-256 of its executable
// (read through <proc>/<pid>/exe), bound to the pid's start time, which is
// read before and after hashing so a reused pid is never mistaken for the
// original. Identifier, team and build come from the identity manifest
// installed beside the executable ("<executable>.identity.json"):
//
//   {"identifier": "...", "teamIdentifier": "...", "bundleVersion": "...",
//    "codeHash": "<64 lowercase hex of the executable's SHA-256>"}
//
// The manifest must be a regular file owned by the required owner (root in
// production) and writable by nobody else, and its code hash must be the
// executable's; otherwise the code carries no trusted signature.
class LinuxCodeIdentity final : public CodeIdentity {
public:
    struct Options {
        std::filesystem::path procRoot = "/proc";
        std::uint32_t requiredManifestOwner = 0;
        std::int32_t selfProcessIdentifier = 0;  // 0: this process
        std::size_t maximumManifestBytes = 16384;
    };

    LinuxCodeIdentity();
    explicit LinuxCodeIdentity(Options options);

    std::optional<CodeHandle> codeForMessage(const xpc::XpcConnectionFacts& connection,
                                             const xpc::XpcDictionary& message) override;
    std::optional<CodeHandle> codeForProcess(std::int32_t processIdentifier) override;
    std::optional<CodeHandle> codeForSelf() override;
    bool checkValidity(const CodeHandle& code, std::string_view requirementText) override;
    std::optional<SigningInformation> signingInformation(const CodeHandle& code) override;

    static std::optional<std::uint64_t> parseStartTime(std::string_view statLine);

private:
    struct Manifest {
        std::string identifier;
        std::string teamIdentifier;
        std::string bundleVersion;
    };
    std::optional<std::uint64_t> startTime(std::int32_t pid) const;
    std::optional<std::filesystem::path> executable(const CodeHandle& code) const;
    std::optional<Manifest> manifest(const CodeHandle& code) const;

    Options options_;
};

}  // namespace orvel::platform::code_signing
