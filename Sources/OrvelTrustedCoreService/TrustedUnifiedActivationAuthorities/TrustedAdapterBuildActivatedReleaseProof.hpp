#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildExecutionBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildTransitionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The complete evidence of one activated protected release: its signed
// authorization and digest, the installer envelope digest and registry
// release fence given at staging, the execution binding, operation ID and
// command digest of the activation, and its `activated` receipt. The root
// multi-authority registry keeps it in the released-fence proof.
// Keys on disk: the field names, all required.
struct TrustedAdapterBuildActivatedReleaseProof {
    TrustedAdapterBuildAuthorization authorization;
    std::string authorizationDigest;
    std::string signedInstallerEnvelopeDigest;
    std::string registryReleaseFenceResourceID;
    TrustedAdapterBuildExecutionBinding executionBinding;
    std::string activationOperationID;
    std::string activationCommandDigest;
    TrustedAdapterBuildTransitionReceipt activatedReceipt;

    // Lowercase hexadecimal SHA-256 of the proof's canonical JSON.
    std::string canonicalReceiptDigest() const;

    static auto unifiedFields() {
        using P = TrustedAdapterBuildActivatedReleaseProof;
        return std::tuple{
            unifiedField("authorization", &P::authorization),
            unifiedField("authorizationDigest", &P::authorizationDigest),
            unifiedField("signedInstallerEnvelopeDigest", &P::signedInstallerEnvelopeDigest),
            unifiedField("registryReleaseFenceResourceID", &P::registryReleaseFenceResourceID),
            unifiedField("executionBinding", &P::executionBinding),
            unifiedField("activationOperationID", &P::activationOperationID),
            unifiedField("activationCommandDigest", &P::activationCommandDigest),
            unifiedField("activatedReceipt", &P::activatedReceipt),
        };
    }

    friend bool operator==(const TrustedAdapterBuildActivatedReleaseProof&,
                           const TrustedAdapterBuildActivatedReleaseProof&) = default;
};

// What the registry needs to release the fence of an activated protected
// release: the proof and the digest of its canonical JSON. Held in memory
// only, never coded.
struct TrustedAdapterBuildActivatedReleaseCapability {
    TrustedAdapterBuildActivatedReleaseProof proof;
    std::string canonicalReceiptDigest;

    // The capability of `proof`, its digest computed.
    static TrustedAdapterBuildActivatedReleaseCapability of(TrustedAdapterBuildActivatedReleaseProof proof);

    friend bool operator==(const TrustedAdapterBuildActivatedReleaseCapability&,
                           const TrustedAdapterBuildActivatedReleaseCapability&) = default;
};

}  // namespace orvel::trusted_core_service
