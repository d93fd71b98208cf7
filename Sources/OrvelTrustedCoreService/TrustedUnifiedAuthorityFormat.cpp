#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"

namespace orvel::trusted_core_service {

// Each made once, on first use; static locals are initialised thread-safely.
const std::filesystem::path& TrustedUnifiedAuthorityFormat::productionRoot() {
    static const std::filesystem::path root("/Library/Application Support/Quillbank/Trusted/v2");
    return root;
}

// The first-generation store owns its root; this is the same object.
const std::filesystem::path& TrustedUnifiedAuthorityFormat::legacyLifecycleRoot() {
    return trusted_core::TrustedProtectedStoreFormat::productionRoot();
}

const std::filesystem::path& TrustedUnifiedAuthorityFormat::legacyViewRoot() {
    static const std::filesystem::path root("/Library/Application Support/Quillbank/TrustedCore");
    return root;
}

}  // namespace orvel::trusted_core_service
