/*
 * Supplies the two preset configurations and the checks that hold a configuration to its rules.
 * The presets are filled in without any check. Numbers are judged by validate and the root and
 * owner by validateCanonicalRoot; neither calls the other, so a caller that needs both must run
 * both.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreConfiguration.hpp"

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"

namespace orvel::trusted_core {

namespace {

// Both ends are accepted. The error names neither the setting nor the value.
void requireConfigurationRange(std::int64_t value, std::int64_t lowest, std::int64_t highest) {
    if (value < lowest || value > highest) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

}  // namespace

TrustedProtectedStoreConfiguration TrustedProtectedStoreConfiguration::production() {
    // Built on injected, so a value changed there changes production too.
    TrustedProtectedStoreConfiguration configuration = injected(TrustedProtectedStoreFormat::productionRoot(), 0);
    configuration.requireCanonicalProductionRoot = true;
    return configuration;
}

TrustedProtectedStoreConfiguration TrustedProtectedStoreConfiguration::injected(std::filesystem::path rootURL,
                                                                                std::uint32_t expectedOwnerID) {
    // Values are matched to fields by declaration order alone. Swapping two neighbouring integer
    // fields in the struct would still compile and silently exchange their limits.
    return {std::move(rootURL),
            expectedOwnerID,
            true,
            false,
            256,
            TrustedProtectedStoreFormat::maximumReplayRetentionMilliseconds,
            maximumRetiredMountsLimit,
            maximumRetiredLeasesLimit,
            maximumRebindRequestTombstonesPerMountLimit,
            maximumRenewReplaysPerLeaseLimit,
            "/"};
}

void TrustedProtectedStoreConfiguration::validate() const {
    requireConfigurationRange(checkpointIntervalRecords, minimumCheckpointIntervalRecords,
                              maximumCheckpointIntervalRecords);
    validateRetentionAndCaps();
}

void TrustedProtectedStoreConfiguration::validateRetentionAndCaps() const {
    requireConfigurationRange(replayRetentionMilliseconds,
                              TrustedProtectedStoreFormat::minimumReplayRetentionMilliseconds,
                              TrustedProtectedStoreFormat::maximumReplayRetentionMilliseconds);
    // A cap of 0 is refused, so a cap cannot be used to switch retention off.
    requireConfigurationRange(maximumRetiredMounts, 1, maximumRetiredMountsLimit);
    requireConfigurationRange(maximumRetiredLeases, 1, maximumRetiredLeasesLimit);
    requireConfigurationRange(maximumRebindRequestTombstonesPerMount, 1, maximumRebindRequestTombstonesPerMountLimit);
    requireConfigurationRange(maximumRenewReplaysPerLease, 1, maximumRenewReplaysPerLeaseLimit);
}

void TrustedProtectedStoreConfiguration::validateCanonicalRoot() const {
    // Paths are compared as written, without asking the file system: another spelling of the same
    // directory, even one with a trailing slash, is refused.
    if (requireCanonicalProductionRoot &&
        (rootURL != TrustedProtectedStoreFormat::productionRoot() || expectedOwnerID != 0)) {
        throw TrustedProtectedStoreError::invalidLayout();
    }
}

}  // namespace orvel::trusted_core
