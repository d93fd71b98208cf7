/*
 * Carries a connection's credentials from raw values to an attested peer. A listener fills an
 * attestation with what it read; calling `attestedPeer` through the interface hands those values
 * to `attested`, which either throws or returns a peer with the token reduced to a digest. Code
 * that needs a peer can depend on the interface alone and not on where the credentials came from.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// A connected process as the kernel describes it: user, group, process and a
// digest of its kernel audit token. Built only by `attested`.
class TrustedKernelAttestedPeer {
public:
    // `attested` demands exactly this many words: 7 or 9 are refused, as is an empty token.
    static constexpr std::size_t auditTokenWords = 8;
    static constexpr std::string_view auditTokenDomain = "quillbank-trusted-kernel-audit-token-v1";

    // malformedIdentity("kernelPeer.credentials") for a process identifier
    // below 1 or a user or group identifier of 4294967295, then
    // malformedIdentity("kernelPeer.auditToken") for a token of another length.
    static TrustedKernelAttestedPeer attested(std::uint32_t userIdentifier, std::uint32_t groupIdentifier,
                                              std::int32_t processIdentifier,
                                              const std::vector<std::uint32_t>& auditToken);

    std::uint32_t userIdentifier() const noexcept { return userIdentifier_; }
    std::uint32_t groupIdentifier() const noexcept { return groupIdentifier_; }
    std::int32_t processIdentifier() const noexcept { return processIdentifier_; }
    const std::string& auditTokenDigest() const noexcept { return auditTokenDigest_; }

    // Tokens are compared through their digests, since the peer keeps no words.
    friend bool operator==(const TrustedKernelAttestedPeer&, const TrustedKernelAttestedPeer&) = default;

private:
    // Tests nothing itself; it is private so that the checks in `attested` can't be bypassed.
    TrustedKernelAttestedPeer(std::uint32_t user, std::uint32_t group, std::int32_t process, std::string digest)
        : userIdentifier_(user), groupIdentifier_(group), processIdentifier_(process), auditTokenDigest_(std::move(digest)) {}
    std::uint32_t userIdentifier_;
    std::uint32_t groupIdentifier_;
    std::int32_t processIdentifier_;
    std::string auditTokenDigest_;
};

// Whatever can produce a kernel-attested peer.
class TrustedKernelPeerAttesting {
public:
    virtual ~TrustedKernelPeerAttesting() = default;
    // May throw: the listener's version passes on the malformedIdentity errors of `attested`.
    virtual TrustedKernelAttestedPeer attestedPeer() const = 0;
};

// The credentials a listener read from its connection, untested until
// `attestedPeer` builds the peer from them.
struct TrustedListenerPeerAttestation final : TrustedKernelPeerAttesting {
    // Public and changeable, so the values can differ between two calls of `attestedPeer`; the
    // checks run again on each call.
    std::uint32_t userIdentifier = 0;
    std::uint32_t groupIdentifier = 0;
    std::int32_t processIdentifier = 0;
    std::vector<std::uint32_t> auditToken;

    TrustedListenerPeerAttestation(std::uint32_t user, std::uint32_t group, std::int32_t process,
                                   std::vector<std::uint32_t> token)
        : userIdentifier(user), groupIdentifier(group), processIdentifier(process), auditToken(std::move(token)) {}

    TrustedKernelAttestedPeer attestedPeer() const override {
        return TrustedKernelAttestedPeer::attested(userIdentifier, groupIdentifier, processIdentifier, auditToken);
    }

    // Written out because a defaulted comparison would also compare the base class, which has no
    // equality operator, and would therefore be deleted.
    friend bool operator==(const TrustedListenerPeerAttestation& a, const TrustedListenerPeerAttestation& b) {
        return a.userIdentifier == b.userIdentifier && a.groupIdentifier == b.groupIdentifier &&
               a.processIdentifier == b.processIdentifier && a.auditToken == b.auditToken;
    }
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedKernelAttestedPeer> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedKernelAttestedPeer& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.userIdentifier(), v.groupIdentifier(), v.processIdentifier(), v.auditTokenDigest());
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedListenerPeerAttestation> {
    // Hashes the same four fields that equality compares, so equal attestations hash alike. A
    // field ignored by equality must stay out of here.
    std::size_t operator()(const orvel::trusted_ipc::TrustedListenerPeerAttestation& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.userIdentifier, v.groupIdentifier, v.processIdentifier, v.auditToken);
    }
};
