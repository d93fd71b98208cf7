#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The evidence that binds the activation of a protected release to its
// authorization, its transition receipts, the installer's evidence and the
// protected coordinates before and after. `installerSignedEnvelopeDigest`
// is given under a strict release binding and absent under the other;
// `runtimeActivationPerformed` is false for every binding `make` builds, and
// an activation accepts no other. Nothing is checked here.
//
// Keys on disk: the field names; an absent envelope digest is left out.
struct TrustedAdapterBuildExecutionBinding {
    std::string authorizationDigest;
    std::string transitionReceiptDigest;
    std::string installerEvidenceDigest;
    std::string protectedTransitionReceiptDigest;
    std::string priorProtectedCoordinateDigest;
    std::string targetProtectedCoordinateDigest;
    std::optional<std::string> installerSignedEnvelopeDigest;
    bool runtimeActivationPerformed = false;

    // A binding of the seven digests, with no runtime activation performed.
    static TrustedAdapterBuildExecutionBinding make(std::string authorizationDigest,
                                                    std::string transitionReceiptDigest,
                                                    std::string installerEvidenceDigest,
                                                    std::string protectedTransitionReceiptDigest,
                                                    std::string priorProtectedCoordinateDigest,
                                                    std::string targetProtectedCoordinateDigest,
                                                    std::optional<std::string> installerSignedEnvelopeDigest);

    // The execution receipt digest: lowercase hexadecimal SHA-256 of the
    // binding's canonical JSON.
    std::string executionReceiptDigest() const;

    static auto unifiedFields() {
        using B = TrustedAdapterBuildExecutionBinding;
        return std::tuple{
            unifiedField("authorizationDigest", &B::authorizationDigest),
            unifiedField("transitionReceiptDigest", &B::transitionReceiptDigest),
            unifiedField("installerEvidenceDigest", &B::installerEvidenceDigest),
            unifiedField("protectedTransitionReceiptDigest", &B::protectedTransitionReceiptDigest),
            unifiedField("priorProtectedCoordinateDigest", &B::priorProtectedCoordinateDigest),
            unifiedField("targetProtectedCoordinateDigest", &B::targetProtectedCoordinateDigest),
            unifiedField("installerSignedEnvelopeDigest", &B::installerSignedEnvelopeDigest),
            unifiedField("runtimeActivationPerformed", &B::runtimeActivationPerformed),
        };
    }

    friend bool operator==(const TrustedAdapterBuildExecutionBinding&,
                           const TrustedAdapterBuildExecutionBinding&) = default;
};

}  // namespace orvel::trusted_core_service
