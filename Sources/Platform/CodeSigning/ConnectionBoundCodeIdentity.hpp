#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"

namespace orvel::platform::code_signing {

// The code identity of one connection's peer, bound to the process that
// connected. The peer's code is resolved once, when the connection is
// accepted, and is reported for its messages only while the pinned process
// is still the one behind the pid and still runs the executable it ran: a
// client that hands its socket on and exits, leaving its pid to be reused, is
// no longer anybody, nor is one that execs other code. While both hold the
// image cannot have changed, so the requirement checks and signing
// information of the peer's code are computed once and kept; everything
// about other code goes to the inner identity service.
//
// Every lookup of the peer's code, by message, by pid or both at once, checks
// the pinned process again (XpcPeerProcess::isSamePinnedImage: one lookup of its
// executable through its held process directory).
class ConnectionBoundCodeIdentity final : public CodeIdentity {
public:
    ConnectionBoundCodeIdentity(std::shared_ptr<CodeIdentity> inner, std::shared_ptr<const xpc::XpcPeerProcess> peer);

    // The peer's code, or nothing when it could not be resolved, the facts
    // are not the peer's, or the peer is no longer the process that connected.
    std::optional<CodeHandle> codeForMessage(const xpc::XpcConnectionFacts& connection,
                                             const xpc::XpcDictionary& message) override;
    // The peer's pid as `codeForMessage`; any other pid from the inner service.
    std::optional<CodeHandle> codeForProcess(std::int32_t processIdentifier) override;
    // Both from one check of the pinned process: the message's sender is the
    // pinned peer, and so is the process its facts name, or neither has code.
    SenderCode codeForMessageAndSender(const xpc::XpcConnectionFacts& connection,
                                       const xpc::XpcDictionary& message) override;
    std::optional<CodeHandle> codeForSelf() override;
    bool checkValidity(const CodeHandle& code, std::string_view requirementText) override;
    std::optional<SigningInformation> signingInformation(const CodeHandle& code) override;

    // The peer's code as resolved at construction.
    const std::optional<CodeHandle>& peerCode() const noexcept { return peerCode_; }

private:
    std::optional<CodeHandle> boundCode();

    const std::shared_ptr<CodeIdentity> inner_;
    const std::shared_ptr<const xpc::XpcPeerProcess> peer_;
    std::optional<CodeHandle> peerCode_;
    std::mutex mutex_;
    std::map<std::string, bool, std::less<>> validity_;
    std::optional<std::optional<SigningInformation>> signing_;
};

}  // namespace orvel::platform::code_signing
