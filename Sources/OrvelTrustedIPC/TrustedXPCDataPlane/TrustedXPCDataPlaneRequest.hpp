#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalMountAccess.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"

namespace orvel::trusted_ipc {

// The envelope of every data-plane call. Immutable once built; the designated
// constructor fills the stored fields and computes both digests:
// `requestDigest` covers every field, `replayDigest` every field but the
// session and per-request identity.
class TrustedXPCDataPlaneRequest {
public:
    static constexpr std::string_view requestDigestPurpose = "quillbank-trusted-xpc-data-request-v2";
    static constexpr std::string_view replayDigestPurpose = "quillbank-trusted-xpc-data-replay-v2";

    // The stored fields, in declaration order.
    struct Fields {
        std::int64_t dataPlaneVersion = 0;
        std::string capabilitySet;
        std::string operation;
        std::string sessionID;
        std::string peerSessionBindingHash;
        std::string requestID;
        std::int64_t sequence = 0;
        std::string accountID;
        std::string checkoutID;
        std::string namespaceID;
        std::string mountID;
        std::string mountIncarnationID;
        std::string leaseID;
        std::string viewHash;
        std::string generationID;
        std::optional<std::string> provisionalID;
        std::optional<std::string> provisionalMountID;
        std::optional<std::string> provisionalMountIncarnationID;
        std::optional<std::string> provisionalCapability;
        std::optional<std::string> openID;
        std::optional<std::string> mutationID;
        std::int64_t chunkIndex = 0;
        bool finalChunk = true;
        Bytes payload;
        std::string replayDigest;
        std::string requestDigest;
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    TrustedXPCDataPlaneRequest(std::int64_t dataPlaneVersion, std::string capabilitySet,
                               TrustedXPCDataPlaneOperation operation, std::string sessionID,
                               std::string peerSessionBindingHash, std::string requestID, std::int64_t sequence,
                               const std::optional<TrustedXPCDataPlaneScope>& scope,
                               const std::optional<TrustedXPCProvisionalMountAccess>& provisional,
                               std::optional<std::string> openID, std::optional<std::string> mutationID,
                               std::int64_t chunkIndex, bool finalChunk, Bytes payload);

    // A request holding exactly these stored fields, digests included, as a
    // keyed archive or a test carries them. Nothing is recomputed.
    static TrustedXPCDataPlaneRequest fromStoredFields(Fields fields);

    // Copies keep what the original knows of its fields; a moved-from
    // request knows nothing of what is left in it.
    TrustedXPCDataPlaneRequest(const TrustedXPCDataPlaneRequest& other);
    TrustedXPCDataPlaneRequest(TrustedXPCDataPlaneRequest&& other) noexcept;
    TrustedXPCDataPlaneRequest& operator=(const TrustedXPCDataPlaneRequest& other);
    TrustedXPCDataPlaneRequest& operator=(TrustedXPCDataPlaneRequest&& other) noexcept;
    ~TrustedXPCDataPlaneRequest() = default;

    // Keyed secure coding: an archive of this class holding the wire envelope
    // (TrustedXPCDataPlaneSecureEnvelope). Archiving throws
    // TrustedXPCDataPlaneFailure(invalidArgument, "serialized-envelope") for an
    // envelope over 12288 bytes; unarchiving yields nothing for anything it
    // cannot read back and validates nothing.
    static constexpr std::string_view className = "OrvelTrustedXPCDataPlaneRequest";
    static constexpr bool supportsSecureCoding = true;
    Bytes archive() const;
    static std::optional<TrustedXPCDataPlaneRequest> unarchive(ByteView bytes);

    const Fields& fields() const noexcept { return fields_; }
    const std::string& operation() const noexcept { return fields_.operation; }
    const std::string& requestID() const noexcept { return fields_.requestID; }
    const std::string& peerSessionBindingHash() const noexcept { return fields_.peerSessionBindingHash; }
    const std::string& requestDigest() const noexcept { return fields_.requestDigest; }
    const std::string& replayDigest() const noexcept { return fields_.replayDigest; }
    const Bytes& payload() const noexcept { return fields_.payload; }

    std::optional<TrustedXPCDataPlaneOperation> parsedOperation() const;
    // None when `mountID` is empty, else the eight scope fields.
    std::optional<TrustedXPCDataPlaneScope> scope() const;
    TrustedXPCAuthenticatedRequest authenticated() const;

    // The first failure of the request's rules, in order; identifier and hash
    // fields throw TrustedXPCError, everything else TrustedXPCDataPlaneFailure.
    // The fields never change, so once it has passed it passes at once: the
    // client checks its request before it sends and the codec before it
    // encodes, the codec checks a received one and the handler before it
    // acts, and each such pair validates once.
    void validate() const;

    // The digests recomputed from the stored fields.
    std::string computedRequestDigest() const;
    std::string computedReplayDigest() const;

    // Appends the byte count as an unsigned 64-bit big-endian integer, then
    // the bytes.
    static void append(ByteView bytes, Bytes& buffer);

    friend bool operator==(const TrustedXPCDataPlaneRequest& a, const TrustedXPCDataPlaneRequest& b) {
        return a.fields_ == b.fields_;
    }

private:
    explicit TrustedXPCDataPlaneRequest(Fields fields) : fields_(std::move(fields)) {}
    std::string digest(bool includeIdentity) const;
    // Computes both digests from the stored fields.
    void deriveDigests();
    Fields fields_;
    // True when the digests were computed from these very fields by the
    // designated constructor; the fields never change afterwards.
    bool digestsDerived_ = false;
    // True once validate() has passed on these fields. Atomic: a request is
    // shared between threads freely.
    mutable std::atomic<bool> validated_{false};
};

}  // namespace orvel::trusted_ipc
