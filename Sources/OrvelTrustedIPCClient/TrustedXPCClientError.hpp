#pragma once

#include <stdexcept>
#include <string>

namespace orvel::trusted_ipc_client {

// The error of every client operation. `transport` is the only case after
// which the clients drop their connection and session.
class TrustedXPCClientError : public std::runtime_error {
public:
    enum class Case { invalidReply, remoteDenied, serviceBuildMismatch, transport, invalidLocalIdentity };

    static TrustedXPCClientError invalidReply(std::string text);
    static TrustedXPCClientError remoteDenied(std::string code);
    static TrustedXPCClientError serviceBuildMismatch(std::string expected, std::string actual);
    static TrustedXPCClientError transport(std::string reason);
    static TrustedXPCClientError invalidLocalIdentity();

    Case errorCase() const noexcept { return case_; }
    // The payload text: what broke (invalidReply), the reply's code
    // (remoteDenied), the failure reason (transport), the expected build
    // (serviceBuildMismatch); empty for invalidLocalIdentity.
    const std::string& text() const noexcept { return text_; }
    // serviceBuildMismatch only: the build the reply named.
    const std::string& actual() const noexcept { return actual_; }
    const std::string& expected() const noexcept { return text_; }

    static const char* caseName(Case c) noexcept;

    friend bool operator==(const TrustedXPCClientError& a, const TrustedXPCClientError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.actual_ == b.actual_;
    }

private:
    TrustedXPCClientError(Case c, std::string text, std::string actual);

    Case case_;
    std::string text_;
    std::string actual_;
};

}  // namespace orvel::trusted_ipc_client
