#pragma once

#include <cstdint>
#include <filesystem>

namespace orvel::trusted_core_service {

// The on-disk format of the unified authority: versions, size and table
// limits of its journal and recovered state, replay retention bounds and the
// fixed directories of the v2 store and of the two first-generation stores.
struct TrustedUnifiedAuthorityFormat {
    TrustedUnifiedAuthorityFormat() = delete;

    // Written into and required of every journal record and of HEAD.
    static constexpr std::int64_t schemaVersion = 2;
    static constexpr std::int64_t protocolFloor = 2;

    // Largest encoded journal record whose event is not a checkpoint.
    static constexpr std::int64_t maximumDecisionBytes = 262144;
    // Largest encoded checkpoint record, and the read limit of any journal file.
    static constexpr std::int64_t maximumCheckpointBytes = 33554432;
    static constexpr std::int64_t maximumReplayResultBytes = 4096;
    static constexpr std::int64_t maximumReplayResults = 256;
    static constexpr std::int64_t maximumReplayTombstones = 512;
    static constexpr std::int64_t maximumAppliedDecisionIDs = 1024;
    static constexpr std::int64_t maximumMounts = 64;
    static constexpr std::int64_t maximumProvisionalMounts = 32;
    static constexpr std::int64_t maximumLeases = 256;
    static constexpr std::int64_t maximumOpenPins = 1024;
    static constexpr std::int64_t maximumPendingProjectionReceipts = 128;
    static constexpr std::int64_t maximumConsumedAuthorityReceipts = 256;
    // The published view, the previous one and 1024 more held by leases and pins.
    static constexpr std::int64_t maximumProtectedViews = 1026;
    // Most journal record files one journal directory may hold.
    static constexpr std::int64_t maximumRecords = 100000;
    static constexpr std::int64_t maximumRecomputableReplayPayloadBytes = 1024;
    static constexpr std::int64_t minimumReplayRetentionMilliseconds = 60000;          // one minute
    static constexpr std::int64_t maximumReplayRetentionMilliseconds = 31536000000;    // 365 days

    // "/Library/Application Support/Quillbank/Trusted/v2", the v2 store root.
    static const std::filesystem::path& productionRoot();
    // "/Library/Application Support/Quillbank/Trusted/v1", the first-generation lifecycle store.
    static const std::filesystem::path& legacyLifecycleRoot();
    // "/Library/Application Support/Quillbank/TrustedCore", the first-generation view store.
    static const std::filesystem::path& legacyViewRoot();
};

}  // namespace orvel::trusted_core_service
