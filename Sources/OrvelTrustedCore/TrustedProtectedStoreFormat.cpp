/*
 * Holds the store's production root path, built on the first call and shared by reference
 * afterwards.
 */
#include "OrvelTrustedCore/TrustedProtectedStoreFormat.hpp"

namespace orvel::trusted_core {

const std::filesystem::path& TrustedProtectedStoreFormat::productionRoot() {
    static const std::filesystem::path root("/Library/Application Support/Quillbank/Trusted/v1");
    return root;
}

}  // namespace orvel::trusted_core
