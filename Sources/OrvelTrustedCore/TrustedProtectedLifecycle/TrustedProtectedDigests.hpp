#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedAcquireRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRebindRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReleaseRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRenewRecord.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"

namespace orvel::trusted_core {

// The request digests, derived identifiers and rebind receipt hash of the
// lifecycle journal. Each is the lower-case SHA-256 hex of the canonical JSON
// of one object that names its own "purpose"; the purposes, keys and the
// "macos"/"fskit" values are persisted and must never change. A digest's
// record form and request form agree for a record built from the request.
// The session fields of a request (session, sequence and, except for rebind,
// the binding hash) are in no digest. A value that cannot be written (text
// that is not UTF-8) gives empty text, which matches no stored digest.
struct TrustedProtectedDigests {
    TrustedProtectedDigests() = delete;

    static std::string mountRequest(const TrustedProtectedMountRecord& record);
    static std::string mountRequest(const trusted_ipc::TrustedXPCMountRequest& request, std::string_view codeIdentity);
    // Over the request fields, the peer fields and the approval; not over
    // the digest, incarnation, capability or binding hash.
    static std::string mountID(const TrustedProtectedMountRecord& record);

    static std::string rebindRequest(const TrustedProtectedRebindRecord& record, std::string_view capability);
    static std::string rebindRequest(const trusted_ipc::TrustedXPCMountRebindRequest& request);
    // The receipt returned for a rebind; the capability is not part of it.
    static std::string rebindReceiptHash(const TrustedProtectedRebindRecord& record);

    static std::string acquireRequest(const TrustedProtectedAcquireRecord& record);
    static std::string acquireRequest(const trusted_ipc::TrustedXPCAcquireRequest& request,
                                      std::string_view incarnation);
    // Independent of the lifetime and of the expected view.
    static std::string leaseID(std::string_view mountID, std::string_view requestID, std::string_view incarnation);

    static std::string renewRequest(const TrustedProtectedRenewRecord& record, std::string_view incarnation);
    static std::string renewRequest(const trusted_ipc::TrustedXPCRenewRequest& request, std::string_view incarnation);

    static std::string releaseRequest(const TrustedProtectedReleaseRecord& record, std::string_view incarnation);
    static std::string releaseRequest(const trusted_ipc::TrustedXPCReleaseRequest& request,
                                      std::string_view incarnation);
};

}  // namespace orvel::trusted_core
