#pragma once

#include <string>

namespace orvel::sync_model {

// What an artifact inspector reports about the installed file-system module:
// its bundle identifier, the path it inspected, its code-signing identity and
// its code digest.
struct TrustedActivationFSKitArtifactObservation {
    std::string bundleIdentifier;
    std::string extensionPath;
    std::string codeIdentity;
    std::string codeDigest;

    friend bool operator==(const TrustedActivationFSKitArtifactObservation&,
                           const TrustedActivationFSKitArtifactObservation&) = default;
};

}  // namespace orvel::sync_model
