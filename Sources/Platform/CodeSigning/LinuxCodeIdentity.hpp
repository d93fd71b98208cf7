#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/CodeSigning/CodeRequirement.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"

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
//
// A process's hash is remembered with the identity of the executable it was
// computed from (device, inode, size, modification and status-change times,
// from a status of the opened executable): the next resolution of the same
// process (pid and start time) opens the executable again and hashes it only
// when that identity differs. Any write to the file, or another file behind
// the name, changes the identity; another process, or a later holder of the
// pid, is hashed afresh.
class LinuxCodeIdentity final : public CodeIdentity {
public:
    struct Options {
        std::filesystem::path procRoot = "/proc";
        std::uint32_t requiredManifestOwner = 0;
        std::int32_t selfProcessIdentifier = 0;  // 0: this process
        std::size_t maximumManifestBytes = 16384;
        // How many processes' hashes are remembered; the oldest goes first.
        std::size_t maximumRememberedProcesses = 256;
        // Told of each executable hashed (for tests); may be empty.
        std::function<void()> hashObserver{};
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
    // A hash and the file it was computed from.
    struct RememberedHash {
        std::int32_t processIdentifier = 0;
        std::uint64_t startTime = 0;
        xpc::XpcPeerProcess::ImageIdentity executable;
        Bytes hash;
    };
    std::optional<std::uint64_t> startTime(std::int32_t pid) const;
    std::optional<std::filesystem::path> executable(const CodeHandle& code) const;
    std::optional<Manifest> manifest(const CodeHandle& code) const;
    // The hash of the executable open on `fd`, which `pid` started at
    // `start` runs: the remembered one while the file's identity is the one
    // it was computed from.
    std::optional<Bytes> executableHash(std::int32_t pid, std::uint64_t start, int fd);

    Options options_;
    std::mutex mutex_;
    std::deque<RememberedHash> remembered_;  // oldest first
};

}  // namespace orvel::platform::code_signing
