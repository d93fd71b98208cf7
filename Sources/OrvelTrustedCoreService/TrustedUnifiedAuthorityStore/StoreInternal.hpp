#pragma once

#include <functional>
#include <string>

namespace orvel::trusted_core_service::unified_store_internal {

// The store's durable sync of one descriptor through the system durability
// barrier. True on success; on failure errno holds the failure's POSIX code
// (EIO when it carries none), so callers can tell ENOSPC apart.
bool trustedUnifiedFullSynchronize(int descriptor) noexcept;

// Observation points inside the descriptor-relative file routines, empty in
// production. Each is per thread, so that a test can act between two steps
// of a routine (swap a directory, shrink a file) without racing it.
struct SecureRootSeams {
    // A directory chain looked a component up and is about to open it.
    std::function<void(const std::string& component)> afterComponentLookup;
    // `readFile` checked the open file's metadata and is about to read it.
    std::function<void(int descriptor)> afterFileMetadataChecked;
};
SecureRootSeams& secureRootSeams() noexcept;

}  // namespace orvel::trusted_core_service::unified_store_internal
