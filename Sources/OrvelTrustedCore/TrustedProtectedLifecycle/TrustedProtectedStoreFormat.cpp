/*
 * Gives the store's root path and renders bytes as the hexadecimal text used for identifiers.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "Platform/Encoding/Hex.hpp"

namespace orvel::trusted_core {

const std::filesystem::path& TrustedProtectedStoreFormat::productionRoot() {
    // Initialised once even when threads race here, so the returned reference stays valid for
    // later callers.
    static const std::filesystem::path root("/Library/Application Support/Quillbank/Trusted/v1");
    return root;
}

std::filesystem::path TrustedProtectedStoreFormat::productionRoot(const platform::system::SystemRoots& roots) {
    return roots.inSystem(productionRoot().native());
}

std::string TrustedProtectedStoreFormat::lowercaseHex(platform::crypto::ByteView bytes) {
    return platform::encoding::hexLower(bytes);
}

std::string TrustedProtectedStoreFormat::randomIdentifier(platform::crypto::ByteView nonce) {
    // Checked before rendering, so a short or empty draw never becomes a shorter identifier.
    if (nonce.size() != nonceByteCount) {
        throw TrustedProtectedStoreError::corruptState();
    }
    return lowercaseHex(nonce);
}

}  // namespace orvel::trusted_core
