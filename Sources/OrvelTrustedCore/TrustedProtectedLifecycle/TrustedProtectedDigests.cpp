/*
 * Computes the digests that identify mount, rebind, acquire, renew and release requests, and
 * derives mount IDs, lease IDs and rebind receipt hashes. Each one is the SHA-256 hex of a
 * canonical JSON object. For every request kind, one overload takes the stored record and another
 * the incoming request, and both pass through the same private builder, so equal fields give equal
 * digests and a repeated request can be matched with its record. Key names, purpose texts and
 * constants are all hashed, so changing one changes the results for data already stored.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"

#include <cstdint>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace orvel::trusted_core {

namespace {

using platform::json::Json;

// The persisted values of the mount digests.
constexpr std::string_view kDigestPlatform = "macos";
constexpr std::string_view kDigestAdapter = "fskit";
// Hashed into mount IDs and rebind receipts only. The request digests carry their version at the
// end of the purpose text instead.
constexpr std::int64_t kBindingVersion = 2;

// The order in which callers fill the object does not matter, because the canonical form sorts the
// keys. A value that cannot be encoded, such as text that is not UTF-8, gives an empty string
// instead of an exception.
std::string lifecycleDigestOf(const Json& object) {
    try {
        return trusted_ipc::TrustedIPCSHA256::hex(trusted_ipc::TrustedIPCCanonicalJSON::canonicalData(object));
    } catch (const trusted_ipc::TrustedIPCValidationError&) {
        return {};
    }
}

// The request fields a mount digest and a mount ID share.
struct MountRequestFields {
    // These are views, not copies: the record or request they were taken from must outlive the
    // struct.
    std::string_view requestID;
    std::string_view accountID;
    std::string_view checkoutID;
    std::string_view mountInstanceID;
    std::string_view namespaceID;
    std::string_view operatingSystemVersion;
    std::string_view capabilityEvidenceHash;

    Json toJson() const {
        Json object = Json::object();
        // The digest keys end in "Id" while the journal records use "ID". The two spellings belong
        // to separate formats and must not be unified.
        object["requestId"] = requestID;
        object["accountId"] = accountID;
        object["checkoutId"] = checkoutID;
        object["mountInstanceId"] = mountInstanceID;
        object["namespaceId"] = namespaceID;
        object["platform"] = kDigestPlatform;
        object["adapter"] = kDigestAdapter;
        object["osVersion"] = operatingSystemVersion;
        object["capabilityEvidenceHash"] = capabilityEvidenceHash;
        return object;
    }
};

MountRequestFields mountFieldsOf(const TrustedProtectedMountRecord& record) {
    // Matched by position with seven fields of one type, so a swap would compile and silently
    // change the digest. The request overload of mountRequest fills the same struct and must keep
    // the same order.
    return {record.requestID,   record.accountID,           record.checkoutID, record.mountInstanceID,
            record.namespaceID, record.operatingSystemVersion, record.capabilityEvidenceHash};
}

std::string mountRequestDigest(const MountRequestFields& fields, std::string_view codeIdentity) {
    Json object = fields.toJson();
    // The purpose is part of the hashed object, so digests of different kinds differ even where
    // their other members agree. Here it is added beside the request fields, at the top level.
    object["purpose"] = "trusted-native-mount-request-v1";
    object["peerCodeIdentity"] = codeIdentity;
    return lifecycleDigestOf(object);
}

std::string rebindRequestDigest(std::string_view requestID, std::string_view mountID,
                                std::string_view incarnation, std::string_view capability,
                                std::string_view previousBinding, std::string_view binding) {
    Json object = Json::object();
    object["purpose"] = "trusted-native-rebind-request-v1";
    object["requestId"] = requestID;
    object["mountId"] = mountID;
    object["mountIncarnationId"] = incarnation;
    // The capability is hashed with the rest, so the same rebind sent with another capability has
    // another digest.
    object["rebindCapability"] = capability;
    object["previousPeerSessionBindingHash"] = previousBinding;
    object["peerSessionBindingHash"] = binding;
    return lifecycleDigestOf(object);
}

std::string acquireRequestDigest(std::string_view requestID, std::string_view mountID, std::string_view viewHash,
                                 std::int64_t leaseMilliseconds, std::string_view incarnation) {
    Json object = Json::object();
    object["purpose"] = "trusted-native-acquire-request-v1";
    object["requestId"] = requestID;
    object["mountId"] = mountID;
    object["expectedViewHash"] = viewHash;
    // Hashed as a JSON number. Asking again under the same request ID for 60000 instead of 30000
    // therefore gives a different digest.
    object["leaseMilliseconds"] = leaseMilliseconds;
    object["holderMountIncarnationId"] = incarnation;
    return lifecycleDigestOf(object);
}

std::string renewRequestDigest(std::string_view requestID, std::string_view mountID, std::string_view leaseID,
                               std::int64_t leaseMilliseconds, std::string_view incarnation) {
    Json object = Json::object();
    object["purpose"] = "trusted-native-renew-request-v1";
    object["requestId"] = requestID;
    object["mountId"] = mountID;
    // A renewal names an existing lease, so it hashes the lease ID where an acquire hashes the
    // expected view hash.
    object["leaseId"] = leaseID;
    object["leaseMilliseconds"] = leaseMilliseconds;
    object["holderMountIncarnationId"] = incarnation;
    return lifecycleDigestOf(object);
}

// Same members as a renewal without the duration, since a release asks for no time.
std::string releaseRequestDigest(std::string_view requestID, std::string_view mountID, std::string_view leaseID,
                                 std::string_view incarnation) {
    Json object = Json::object();
    object["purpose"] = "trusted-native-release-request-v1";
    object["requestId"] = requestID;
    object["mountId"] = mountID;
    object["leaseId"] = leaseID;
    object["holderMountIncarnationId"] = incarnation;
    return lifecycleDigestOf(object);
}

}  // namespace

std::string TrustedProtectedDigests::mountRequest(const TrustedProtectedMountRecord& record) {
    return mountRequestDigest(mountFieldsOf(record), record.peerCodeIdentity);
}

// The code identity is a separate argument because the caller supplies it apart from the request,
// while the overload above reads it from the record.
std::string TrustedProtectedDigests::mountRequest(const trusted_ipc::TrustedXPCMountRequest& request,
                                                  std::string_view codeIdentity) {
    const MountRequestFields fields{request.requestID,   request.accountID,
                                    request.checkoutID,  request.mountInstanceID,
                                    request.namespaceID, request.operatingSystemVersion,
                                    request.capabilityEvidenceHash};
    return mountRequestDigest(fields, codeIdentity);
}

std::string TrustedProtectedDigests::mountID(const TrustedProtectedMountRecord& record) {
    Json object = Json::object();
    object["version"] = kBindingVersion;
    object["purpose"] = "trusted-mount-binding";
    // The request fields are nested under their own key here, not spread at the top level as in
    // the mount request digest. The peer's principal, instance and code identity and the approval
    // are added, so the same request under another approval yields another mount ID.
    object["request"] = mountFieldsOf(record).toJson();
    object["peerPrincipalId"] = record.peerPrincipalID;
    object["peerInstanceId"] = record.peerInstanceID;
    object["peerCodeIdentity"] = record.peerCodeIdentity;
    object["approvalId"] = record.approvalID;
    return lifecycleDigestOf(object);
}

// The capability is passed in, not read from the record. To reproduce the digest of the original
// request, the caller must supply the same capability again.
std::string TrustedProtectedDigests::rebindRequest(const TrustedProtectedRebindRecord& record,
                                                   std::string_view capability) {
    return rebindRequestDigest(record.requestID, record.mountID, record.mountIncarnationID, capability,
                               record.previousPeerSessionBindingHash, record.activePeerSessionBindingHash);
}

std::string TrustedProtectedDigests::rebindRequest(const trusted_ipc::TrustedXPCMountRebindRequest& request) {
    return rebindRequestDigest(request.requestID, request.mountID, request.mountIncarnationID,
                               request.rebindCapability, request.previousPeerSessionBindingHash,
                               request.peerSessionBindingHash);
}

// Hashes the outcome of a rebind. It leaves out the capability, so the hash can be computed again
// from the record alone.
std::string TrustedProtectedDigests::rebindReceiptHash(const TrustedProtectedRebindRecord& record) {
    Json object = Json::object();
    object["version"] = kBindingVersion;
    object["mountId"] = record.mountID;
    object["mountIncarnationId"] = record.mountIncarnationID;
    object["requestId"] = record.requestID;
    object["previousPeerSessionBindingHash"] = record.previousPeerSessionBindingHash;
    object["peerSessionBindingHash"] = record.activePeerSessionBindingHash;
    object["purpose"] = "trusted-mount-rebind-receipt";
    return lifecycleDigestOf(object);
}

std::string TrustedProtectedDigests::acquireRequest(const TrustedProtectedAcquireRecord& record) {
    return acquireRequestDigest(record.requestID, record.mountID, record.expectedViewHash, record.leaseMilliseconds,
                                record.holderMountIncarnationID);
}

// The incarnation comes from the caller; the overload above takes it from the record's
// holderMountIncarnationID. The two digests agree only when these are the same.
std::string TrustedProtectedDigests::acquireRequest(const trusted_ipc::TrustedXPCAcquireRequest& request,
                                                    std::string_view incarnation) {
    return acquireRequestDigest(request.requestID, request.mountID, request.expectedViewHash,
                                request.leaseMilliseconds, incarnation);
}

// Depends only on the mount, the request ID and the holder's incarnation. A request repeated with
// 60000 in place of 30000 milliseconds keeps its lease ID, while its acquireRequest digest
// changes.
std::string TrustedProtectedDigests::leaseID(std::string_view mountID, std::string_view requestID,
                                             std::string_view incarnation) {
    Json object = Json::object();
    object["purpose"] = "trusted-native-view-lease-v1";
    object["mountId"] = mountID;
    object["requestId"] = requestID;
    object["holderMountIncarnationId"] = incarnation;
    return lifecycleDigestOf(object);
}

// Both renew overloads take the incarnation as an argument. To compare a stored renewal with an
// incoming one, pass the same incarnation to both.
std::string TrustedProtectedDigests::renewRequest(const TrustedProtectedRenewRecord& record,
                                                  std::string_view incarnation) {
    return renewRequestDigest(record.requestID, record.mountID, record.leaseID, record.leaseMilliseconds,
                              incarnation);
}

std::string TrustedProtectedDigests::renewRequest(const trusted_ipc::TrustedXPCRenewRequest& request,
                                                  std::string_view incarnation) {
    return renewRequestDigest(request.requestID, request.mountID, request.leaseID, request.leaseMilliseconds,
                              incarnation);
}

// As with renewals, the incarnation is an argument of both overloads, so a release repeated under
// a new incarnation does not match the earlier digest.
std::string TrustedProtectedDigests::releaseRequest(const TrustedProtectedReleaseRecord& record,
                                                    std::string_view incarnation) {
    return releaseRequestDigest(record.requestID, record.mountID, record.leaseID, incarnation);
}

std::string TrustedProtectedDigests::releaseRequest(const trusted_ipc::TrustedXPCReleaseRequest& request,
                                                    std::string_view incarnation) {
    return releaseRequestDigest(request.requestID, request.mountID, request.leaseID, incarnation);
}

}  // namespace orvel::trusted_core
