#pragma once

namespace orvel::trusted_core_service::unified_store_internal {

// The store's durable sync of one descriptor through the system durability
// barrier. True on success; on failure errno holds the failure's POSIX code
// (EIO when it carries none), so callers can tell ENOSPC apart.
bool trustedUnifiedFullSynchronize(int descriptor) noexcept;

}  // namespace orvel::trusted_core_service::unified_store_internal
