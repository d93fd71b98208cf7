#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"

namespace orvel::sync_model {

// Proves signed manifests and head authorities: well formed, bound to what
// the caller expects, named for the given signer key, and signed (Ed25519)
// over the canonical text of their object form. Throws OrvelE2EEError.
struct OrvelManifestVerifier {
    OrvelManifestVerifier() = delete;

    static OrvelEncryptedHeadAuthorityBody verifyAuthority(const OrvelSignedEncryptedHeadAuthority& signedAuthority,
                                                           std::string_view signerPublicDer);
    static TextMap verify(const OrvelSignedStorageManifest& signedManifest, std::string_view signerPublicDer,
                          const std::optional<std::string>& expectedCommitId,
                          const std::optional<std::string>& expectedScopeId,
                          const std::vector<std::string>& treeLogicalIds);
};

}  // namespace orvel::sync_model
