#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneErrorCode.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalMountAccess.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionRecords.hpp"

namespace orvel::trusted_ipc {

// The answer to one data-plane request: the echoed operation, identifier and
// request digest, the outcome, a result payload, and possibly the mount
// access of a commit/recover or the provisional access of a prepare.
class TrustedXPCDataPlaneReply {
public:
    struct Fields {
        std::int64_t dataPlaneVersion = 0;
        std::string capabilitySet;
        std::string operation;
        std::string requestID;
        std::string requestDigest;
        bool ok = false;
        std::string code;
        std::string message;
        bool replayed = false;
        Bytes payload;
        std::optional<std::string> mountID;
        std::optional<std::string> mountIncarnationID;
        std::optional<std::string> rebindCapability;
        std::optional<std::string> activePeerSessionBindingHash;
        std::optional<std::string> provisionalID;
        std::optional<std::string> provisionalMountID;
        std::optional<std::string> provisionalMountIncarnationID;
        std::optional<std::string> provisionalCommitCapability;
        std::optional<std::string> provisionalAbortCapability;
        std::int64_t provisionalExpiresAtMilliseconds = 0;
        std::optional<std::string> provisionalPeerSessionBindingHash;
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    // The message is cut to whole characters within 1024 characters and
    // 1024 UTF-8 bytes, so every reply built here fits the wire limit.
    TrustedXPCDataPlaneReply(const TrustedXPCDataPlaneRequest& request, bool ok,
                             std::optional<TrustedXPCDataPlaneErrorCode> code, std::string_view message, bool replayed,
                             Bytes payload, const std::optional<TrustedXPCMountAccess>& mountAccess,
                             const std::optional<TrustedXPCProvisionalMountAccess>& provisionalAccess);
    TrustedXPCDataPlaneReply(const TrustedXPCDataPlaneRequest& request, const TrustedXPCDataPlaneFailure& failure);

    static TrustedXPCDataPlaneReply fromStoredFields(Fields fields);

    // Keyed secure coding: an archive of this class holding the wire envelope
    // (TrustedXPCDataPlaneSecureEnvelope). Archiving throws
    // TrustedXPCDataPlaneFailure(invalidArgument, "serialized-envelope") for an
    // envelope over 12288 bytes; unarchiving yields nothing for anything it
    // cannot read back and validates nothing.
    static constexpr std::string_view className = "OrvelTrustedXPCDataPlaneReply";
    static constexpr bool supportsSecureCoding = true;
    Bytes archive() const;
    static std::optional<TrustedXPCDataPlaneReply> unarchive(ByteView bytes);

    const Fields& fields() const noexcept { return fields_; }
    bool ok() const noexcept { return fields_.ok; }
    const std::string& code() const noexcept { return fields_.code; }
    const std::string& message() const noexcept { return fields_.message; }
    const Bytes& payload() const noexcept { return fields_.payload; }

    std::optional<TrustedXPCMountAccess> mountAccess() const;
    std::optional<TrustedXPCProvisionalMountAccess> provisionalAccess() const;
    // None on success; otherwise the failure the reply names (`malformedReply`
    // for a code that is no error code).
    std::optional<TrustedXPCDataPlaneFailure> error() const;

    // Checks the reply against the request it answers; throws the first
    // failure (TrustedXPCDataPlaneFailure or TrustedXPCError).
    void validate(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedXPCDataPlaneReply& a, const TrustedXPCDataPlaneReply& b) {
        return a.fields_ == b.fields_;
    }

private:
    explicit TrustedXPCDataPlaneReply(Fields fields) : fields_(std::move(fields)) {}
    Fields fields_;
};

}  // namespace orvel::trusted_ipc
