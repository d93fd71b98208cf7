#pragma once

#include <cstdint>
#include <filesystem>

namespace orvel::trusted_core {

// The settings of one first-generation lifecycle store. Building one checks
// nothing; `validate` is the range check the backend runs before the store
// is opened.
struct TrustedProtectedStoreConfiguration {
    // The store's root directory as written ("/" standing for the system root).
    std::filesystem::path rootURL;
    // Owner of the root and of every directory and file the store opens there.
    std::uint32_t expectedOwnerID = 0;
    // An absent root may be created and bootstrapped.
    bool createIfMissing = true;
    // Only the production root, owned by user 0, is accepted.
    bool requireCanonicalProductionRoot = false;
    // A checkpoint is written once this many records follow the last one.
    std::int64_t checkpointIntervalRecords = 256;
    // Completed requests stay replayable this long behind a checkpoint.
    std::int64_t replayRetentionMilliseconds = 2'592'000'000;
    std::int64_t maximumRetiredMounts = 32;
    std::int64_t maximumRetiredLeases = 64;
    std::int64_t maximumRebindRequestTombstonesPerMount = 8;
    std::int64_t maximumRenewReplaysPerLease = 8;
    // Where the "/" of `rootURL` lies: every path is walked from here. Not a
    // setting of the store, so no binding records it.
    std::filesystem::path systemRoot = "/";

    // Accepted ranges, inclusive.
    static constexpr std::int64_t minimumCheckpointIntervalRecords = 2;
    static constexpr std::int64_t maximumCheckpointIntervalRecords = 2048;
    static constexpr std::int64_t maximumRetiredMountsLimit = 32;
    static constexpr std::int64_t maximumRetiredLeasesLimit = 64;
    static constexpr std::int64_t maximumRebindRequestTombstonesPerMountLimit = 8;
    static constexpr std::int64_t maximumRenewReplaysPerLeaseLimit = 8;

    // The production preset: the production root, owner 0, canonical root
    // required, the largest retention and caps, a checkpoint every 256 records.
    static TrustedProtectedStoreConfiguration production();
    // The production values for a caller-chosen root and owner, without the
    // canonical-root requirement.
    static TrustedProtectedStoreConfiguration injected(std::filesystem::path rootURL, std::uint32_t expectedOwnerID);

    // corruptState unless every ranged field lies in its range.
    void validate() const;
    // corruptState unless the retention and the four caps lie in their
    // ranges; the checkpoint interval is not looked at.
    void validateRetentionAndCaps() const;
    // invalidLayout when the canonical root is required and the root is not
    // the production root or the owner is not 0.
    void validateCanonicalRoot() const;

    friend bool operator==(const TrustedProtectedStoreConfiguration&,
                           const TrustedProtectedStoreConfiguration&) = default;
};

}  // namespace orvel::trusted_core
