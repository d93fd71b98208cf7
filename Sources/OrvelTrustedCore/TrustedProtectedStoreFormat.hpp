#pragma once

#include <filesystem>

namespace orvel::trusted_core {

// The on-disk constants of the first-generation protected lifecycle store.
struct TrustedProtectedStoreFormat {
    TrustedProtectedStoreFormat() = delete;

    // "/Library/Application Support/Quillbank/Trusted/v1", the store's
    // production root; made once, on first use.
    static const std::filesystem::path& productionRoot();
};

}  // namespace orvel::trusted_core
