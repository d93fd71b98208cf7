/*
 * Supplies a small set of limits and checks any set before use, throwing on the first of two tests
 * that fails.
 */
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"

#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace orvel::trusted_core {

// Limits not set here keep their defaults, and the result passes validate.
TrustedViewStoreLimits TrustedViewStoreLimits::canonicalVector() {
    TrustedViewStoreLimits limits;
    limits.maximumGenerationEntries = 1024;
    limits.maximumOverlayOperations = 5;
    limits.maximumRecoveryTransactions = 64;
    return limits;
}

void TrustedViewStoreLimits::validate() const {
    // The object limit must equal the constant exactly, so a smaller value is refused too.
    if (maximumObjectBytes != fixedD3MaximumObjectBytes) {
        throw TrustedViewStoreError::invalidInput("production D3 object limit");
    }
    // A limit held to this bound can still have one added to it without overflowing.
    constexpr std::int64_t kLargestLessOne = INT64_MAX - 1;
    // Both shifted bounds are exclusive. The assembly byte limit must hold at least one object of
    // the largest size.
    const bool ok = maximumGenerationEntries >= 1 && maximumGenerationEntries < (std::int64_t{1} << 53) &&
                    maximumReadBytes >= 1 && maximumReadBytes <= fixedD3MaximumObjectBytes &&
                    maximumOverlayOperations >= 1 && maximumOverlayOperations < (std::int64_t{1} << 51) &&
                    maximumRecoveryTransactions >= 1 && maximumRecoveryTransactions <= kLargestLessOne &&
                    maximumLeases >= 1 && maximumLeaseTombstones >= 1 && maximumLeaseTombstones <= kLargestLessOne &&
                    maximumWriteAssemblies >= 1 && maximumWriteAssemblies <= kLargestLessOne &&
                    maximumWriteAssemblyBytes >= fixedD3MaximumObjectBytes &&
                    maximumWriteAssemblyLifetimeMilliseconds >= 1;
    if (!ok) {
        throw TrustedViewStoreError::invalidInput("limits");
    }
}

}  // namespace orvel::trusted_core
