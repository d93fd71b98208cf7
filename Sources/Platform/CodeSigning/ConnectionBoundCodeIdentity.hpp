#pragma once

#include <atomic>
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
// Every message's code is checked afresh. An admission asks for the peer's
// code twice, by message and then by pid: the pid lookup that follows a
// message's successful check on the same thread takes that check's result
// once instead of repeating it, provided nothing on the way refused the
// peer's code. Only requirement checks that held and signing information
// read for the peer's code may come in between, and after signing
// information a requirement check must hold again (a caller that refuses
// what it read goes no further); any other call, a failed check, or a call
// from another thread forgets the message's check, and every later message
// checks again.
class ConnectionBoundCodeIdentity final : public CodeIdentity {
public:
    ConnectionBoundCodeIdentity(std::shared_ptr<CodeIdentity> inner, std::shared_ptr<const xpc::XpcPeerProcess> peer);

    // The peer's code, or nothing when it could not be resolved, the facts
    // are not the peer's, or the peer is no longer the process that connected.
    std::optional<CodeHandle> codeForMessage(const xpc::XpcConnectionFacts& connection,
                                             const xpc::XpcDictionary& message) override;
    // The peer's pid as `codeForMessage` (the first such lookup after a
    // message's successful check on the same thread takes its result); any
    // other pid from the inner service.
    std::optional<CodeHandle> codeForProcess(std::int32_t processIdentifier) override;
    std::optional<CodeHandle> codeForSelf() override;
    bool checkValidity(const CodeHandle& code, std::string_view requirementText) override;
    std::optional<SigningInformation> signingInformation(const CodeHandle& code) override;

    // The peer's code as resolved at construction.
    const std::optional<CodeHandle>& peerCode() const noexcept { return peerCode_; }

private:
    std::optional<CodeHandle> boundCode();
    // Keeps the message's check for the calling thread's pid lookup only
    // when `keep` and the check is this thread's; `ready` says whether the
    // lookup may take it right now.
    void carryCheck(bool keep, bool ready);

    const std::shared_ptr<CodeIdentity> inner_;
    const std::shared_ptr<const xpc::XpcPeerProcess> peer_;
    std::optional<CodeHandle> peerCode_;
    // The thread (its never reused ticket, shifted left by one) whose message
    // check passed and has not been taken by a pid lookup yet; the low bit
    // set while that lookup may take it. 0: none.
    std::atomic<std::uint64_t> checkedFor_{0};

    std::mutex mutex_;
    std::map<std::string, bool, std::less<>> validity_;
    std::optional<std::optional<SigningInformation>> signing_;
};

}  // namespace orvel::platform::code_signing
