#pragma once

#include <cstdint>

namespace orvel::trusted_core {

// The bounds a view store is constructed with and checks in its operations.
struct TrustedViewStoreLimits {
    static constexpr std::int64_t fixedD3MaximumObjectBytes = 536870912;

    std::int64_t maximumGenerationEntries = 100000;
    std::int64_t maximumObjectBytes = fixedD3MaximumObjectBytes;
    std::int64_t maximumReadBytes = 4194304;
    std::int64_t maximumOverlayOperations = 100000;
    std::int64_t maximumRecoveryTransactions = 10000;
    std::int64_t maximumLeases = 10000;
    std::int64_t maximumLeaseTombstones = 10000;
    std::int64_t maximumWriteAssemblies = 1024;
    std::int64_t maximumWriteAssemblyBytes = 2147483648;
    std::int64_t maximumWriteAssemblyLifetimeMilliseconds = 86400000;

    static TrustedViewStoreLimits production() { return {}; }
    static TrustedViewStoreLimits canonicalVector();

    // Throws TrustedViewStoreError invalidInput "production D3 object limit"
    // or "limits" for a value a store does not accept.
    void validate() const;

    friend bool operator==(const TrustedViewStoreLimits&, const TrustedViewStoreLimits&) = default;
};

}  // namespace orvel::trusted_core
