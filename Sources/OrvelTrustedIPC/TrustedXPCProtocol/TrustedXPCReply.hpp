/*
 * Models the control reply as one flat record, where ok, code and message are present in every
 * reply and the optionals hold whatever a given operation returns.
 */
#pragma once

#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedKeyedArchive.hpp"

namespace orvel::trusted_ipc {

class TrustedXPCError;

// The one reply of the control protocol.
struct TrustedXPCReply {
    static constexpr std::string_view className = "OrvelTrustedXPCReply";
    bool ok = false;
    std::string code;
    std::string message;
    // From here on, unset and empty differ: TrustedXPCWireValidation::replyEnvelope skips an unset
    // field, but a sessionID set to an empty string fails its check.
    std::optional<std::string> sessionID;
    std::optional<std::string> peerSessionBindingHash;
    std::optional<Bytes> serverNonce;
    std::optional<std::string> serviceBuild;
    std::optional<std::string> mountID;
    std::optional<std::string> mountIncarnationID;
    std::optional<std::string> rebindCapability;
    std::optional<std::string> previousPeerSessionBindingHash;
    std::optional<std::string> activePeerSessionBindingHash;
    std::optional<std::string> receiptHash;
    std::optional<std::string> leaseID;
    std::optional<std::string> viewHash;
    std::optional<std::string> status;

    // ok false, the error's wire code and failure message, nothing else.
    static TrustedXPCReply failure(const TrustedXPCError& error);

    Bytes archive() const;
    static std::optional<TrustedXPCReply> unarchive(ByteView bytes);
    // Member-wise, so an unset optional and a set empty one compare unequal.
    friend bool operator==(const TrustedXPCReply&, const TrustedXPCReply&) = default;
};

}  // namespace orvel::trusted_ipc
