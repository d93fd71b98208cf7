#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/XPC/XpcConnectionFacts.hpp"
#include "Platform/XPC/XpcDictionary.hpp"

namespace orvel::platform::code_signing {

using crypto::Bytes;

// A running piece of code as the signing layer knows it. Two handles are the
// same code when they name the same process incarnation and executable hash.
struct CodeHandle {
    std::int32_t processIdentifier = 0;
    std::uint64_t startTime = 0;  // the process's start time, to tell pid reuse apart
    Bytes codeHash;               // SHA-256 of the executable

    friend bool operator==(const CodeHandle&, const CodeHandle&) = default;
};

// What the signature of a piece of code reports. Absent members are entries
// the signing information did not carry.
struct SigningInformation {
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> identifier;
    std::optional<Bytes> uniqueCodeHash;
    std::optional<std::int64_t> status;
};

// Code identity services: the code behind a message, a process or this
// process, whether it satisfies a requirement text, and its signing
// information. Every call succeeds or gives nothing/false.
class CodeIdentity {
public:
    virtual ~CodeIdentity() = default;

    virtual std::optional<CodeHandle> codeForMessage(const xpc::XpcConnectionFacts& connection,
                                                     const xpc::XpcDictionary& message) = 0;
    virtual std::optional<CodeHandle> codeForProcess(std::int32_t processIdentifier) = 0;

    // The code behind a message and the code of the process its connection
    // names, as an admission compares them. By default the two lookups one
    // after the other (the process's only when the message has code); a
    // service that knows both from one look at the sender answers both at
    // once.
    struct SenderCode {
        std::optional<CodeHandle> message;
        std::optional<CodeHandle> process;
    };
    virtual SenderCode codeForMessageAndSender(const xpc::XpcConnectionFacts& connection,
                                               const xpc::XpcDictionary& message) {
        SenderCode code;
        code.message = codeForMessage(connection, message);
        if (code.message) code.process = codeForProcess(connection.processIdentifier);
        return code;
    }
    virtual std::optional<CodeHandle> codeForSelf() = 0;
    // False when the text is no valid requirement or the code does not satisfy it.
    virtual bool checkValidity(const CodeHandle& code, std::string_view requirementText) = 0;
    virtual std::optional<SigningInformation> signingInformation(const CodeHandle& code) = 0;
};

}  // namespace orvel::platform::code_signing
