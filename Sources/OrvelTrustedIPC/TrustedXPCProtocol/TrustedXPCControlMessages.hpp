/*
 * Declares the control requests that peers send, each a plain struct with a conversion to and from
 * archive bytes. The negotiation request stands alone, while the others inherit the session fields
 * from a common base, so code that authorizes a request can work on the base without knowing the
 * concrete type. A decoded request is only well formed; its values still have to be validated.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedKeyedArchive.hpp"

namespace orvel::trusted_ipc {

// The session fields of every session-bound request. Requests of the control,
// data-plane and sync-agent families are authorized through them.
struct TrustedXPCAuthenticatedRequest {
    std::string sessionID;
    std::string peerSessionBindingHash;
    std::string requestID;
    // Signed, and 0 by default, which is also what decoding gives for an absent value; the two
    // cannot be told apart afterwards.
    std::int64_t sequence = 0;

    // Gives the session part of any derived request. The reference points into the request itself
    // and must not outlive it.
    const TrustedXPCAuthenticatedRequest& authenticated() const noexcept { return *this; }
    friend bool operator==(const TrustedXPCAuthenticatedRequest&, const TrustedXPCAuthenticatedRequest&) = default;
};

// The control requests. Constructing or decoding one checks nothing; the
// wire validation and the session authorizer judge the fields afterwards.
// Each has a keyed-archive form (`archive`, `unarchive`) whose decoding needs
// every text/data object present with its class; integers read as 0 when
// absent.
struct TrustedXPCNegotiationRequest {
    // Stored in the archive and compared exactly on opening, so both ends must use the same text.
    static constexpr std::string_view className = "OrvelTrustedXPCNegotiationRequest";
    // An absent version also decodes to 0, which differs from the current
    // `TrustedXPC::protocolVersion` of 2.
    std::int64_t protocolVersion = 0;
    std::string role;
    std::string clientBuild;
    // Any length decodes; the 32-byte rule is enforced when the session binding is hashed.
    Bytes clientNonce;

    Bytes archive() const;
    static std::optional<TrustedXPCNegotiationRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedXPCNegotiationRequest&, const TrustedXPCNegotiationRequest&) = default;
};

// Adds no data to the base. The class name alone sets its archive apart from those of the other
// requests.
struct TrustedXPCSessionRequest : TrustedXPCAuthenticatedRequest {
    static constexpr std::string_view className = "OrvelTrustedXPCSessionRequest";

    Bytes archive() const;
    static std::optional<TrustedXPCSessionRequest> unarchive(ByteView bytes);
    // The defaulted comparison covers the base as well, so requests that differ only in `sequence`
    // are unequal.
    friend bool operator==(const TrustedXPCSessionRequest&, const TrustedXPCSessionRequest&) = default;
};

struct TrustedXPCMountRequest : TrustedXPCAuthenticatedRequest {
    static constexpr std::string_view className = "OrvelTrustedXPCMountRequest";
    std::string accountID;
    std::string checkoutID;
    std::string mountInstanceID;
    std::string namespaceID;
    std::string operatingSystemVersion;
    std::string capabilityEvidenceHash;

    Bytes archive() const;
    static std::optional<TrustedXPCMountRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedXPCMountRequest&, const TrustedXPCMountRequest&) = default;
};

struct TrustedXPCMountRebindRequest : TrustedXPCAuthenticatedRequest {
    static constexpr std::string_view className = "OrvelTrustedXPCMountRebindRequest";
    std::string mountID;
    std::string mountIncarnationID;
    std::string rebindCapability;
    // Separate from the inherited `peerSessionBindingHash`, which belongs to the session sending
    // this request.
    std::string previousPeerSessionBindingHash;

    Bytes archive() const;
    static std::optional<TrustedXPCMountRebindRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedXPCMountRebindRequest&, const TrustedXPCMountRebindRequest&) = default;
};

struct TrustedXPCAcquireRequest : TrustedXPCAuthenticatedRequest {
    static constexpr std::string_view className = "OrvelTrustedXPCAcquireRequest";
    std::string mountID;
    std::string expectedViewHash;
    // In milliseconds and unchecked here; the protocol's upper limit is 300000, or five minutes.
    std::int64_t leaseMilliseconds = 0;

    Bytes archive() const;
    static std::optional<TrustedXPCAcquireRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedXPCAcquireRequest&, const TrustedXPCAcquireRequest&) = default;
};

struct TrustedXPCRenewRequest : TrustedXPCAuthenticatedRequest {
    static constexpr std::string_view className = "OrvelTrustedXPCRenewRequest";
    std::string mountID;
    std::string leaseID;
    std::int64_t leaseMilliseconds = 0;

    Bytes archive() const;
    static std::optional<TrustedXPCRenewRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedXPCRenewRequest&, const TrustedXPCRenewRequest&) = default;
};

struct TrustedXPCReleaseRequest : TrustedXPCAuthenticatedRequest {
    static constexpr std::string_view className = "OrvelTrustedXPCReleaseRequest";
    std::string mountID;
    // Held as text; decoding requires it to be present but accepts an empty string.
    std::string leaseID;

    Bytes archive() const;
    static std::optional<TrustedXPCReleaseRequest> unarchive(ByteView bytes);
    friend bool operator==(const TrustedXPCReleaseRequest&, const TrustedXPCReleaseRequest&) = default;
};

}  // namespace orvel::trusted_ipc
