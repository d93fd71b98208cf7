#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityActivationHandle.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// A release fence: pins one protected release of the mount adapter (its
// release operation ID and the digest of its signed installer envelope) to
// the authority that was active for the coordinate at one activation epoch.
// While it is held, the registry keeps a resource of kind `releaseFence`
// with identifier `resourceID` bound to that authority and epoch. It ends
// released (after the adapter build was activated) or abandoned (before
// activation); the two flags say which, and are never both true. Only the
// registry builds a fence; nothing is checked here.
//
// `resourceID` is the fence digest: the SHA-256 of the acquisition material
// (its domain, `handle`, `releaseOperationID`, `signedEnvelopeDigest`), so
// it depends on those three alone.
//
// Keys on disk, every one required: `abandonedBeforeActivation`, `handle`,
// `releasedAfterActivation`, `releaseOperationID`, `resourceID`,
// `signedEnvelopeDigest` (the writer ignores letter case, so
// `releasedAfterActivation` comes before `releaseOperationID`).
struct TrustedUnifiedRegistryReleaseFence {
    // Registry operations of a fence: one of these, then the release
    // operation ID, with no separator.
    static constexpr std::string_view acquirePrefix = "release-fence-acquire-";
    static constexpr std::string_view releasePrefix = "release-fence-release-";
    static constexpr std::string_view abandonPrefix = "release-fence-abandon-";

    TrustedUnifiedAuthorityActivationHandle handle;  // the acquiring authority and epoch
    std::string releaseOperationID;                  // the protected release it guards
    std::string signedEnvelopeDigest;                // 64 lowercase hexadecimal digits
    std::string resourceID;                          // the fence digest
    bool releasedAfterActivation = false;            // its release is recorded
    bool abandonedBeforeActivation = false;          // its abandonment is recorded

    static auto unifiedFields() {
        using F = TrustedUnifiedRegistryReleaseFence;
        return std::tuple{
            unifiedField("handle", &F::handle),
            unifiedField("releaseOperationID", &F::releaseOperationID),
            unifiedField("signedEnvelopeDigest", &F::signedEnvelopeDigest),
            unifiedField("resourceID", &F::resourceID),
            unifiedField("releasedAfterActivation", &F::releasedAfterActivation),
            unifiedField("abandonedBeforeActivation", &F::abandonedBeforeActivation),
        };
    }

    // The registry operation IDs of the fence of `releaseOperationID`.
    static std::string acquireID(std::string_view releaseOperationID);
    static std::string releaseID(std::string_view releaseOperationID);
    static std::string abandonID(std::string_view releaseOperationID);

    // The same fence with both flags false: the form the release and
    // abandonment digests embed, whatever the flags of a presented value.
    TrustedUnifiedRegistryReleaseFence held() const;

    // The resource key of the fence's registry resource: "releaseFence:"
    // followed by `resourceID`.
    std::string resourceKey() const;

    friend bool operator==(const TrustedUnifiedRegistryReleaseFence&,
                           const TrustedUnifiedRegistryReleaseFence&) = default;
};

}  // namespace orvel::trusted_core_service
