#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedInitialization.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalHead.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreConfiguration.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

// The bootstrap state kept beside a first-generation root: how far the
// creation of the root got, which configuration and identity it belongs to
// and, for an adopted legacy root, exactly what was adopted.
//
// Byte form: one JSON object per record, keys in the platform encoder's
// sorted-keys order, no white space, "/" unescaped, absent optionals left
// out. A reader accepts only bytes that are exactly the re-encoding of what
// they decode to.
namespace orvel::trusted_core {

// Progress of a bootstrap; the raw value of each case is its name. Ordered:
// a writer only ever raises the phase.
enum class BootstrapRecoveryPhase {
    intent,
    rootDurable,
    journalDurable,
    initialRecordFileDurable,
    initialRecordPublished,
    initialHeadFileDurable,
    initialHeadRenamed,
    initialized,
    completed,
};

std::string_view rawValue(BootstrapRecoveryPhase phase) noexcept;
// Exactly the nine raw values; any other text is no phase.
std::optional<BootstrapRecoveryPhase> bootstrapRecoveryPhase(std::string_view rawValue) noexcept;
// The larger of the two in the order of progress.
BootstrapRecoveryPhase raisedPhase(BootstrapRecoveryPhase phase, BootstrapRecoveryPhase target) noexcept;

// The store configuration as the bootstrap state records it.
struct BootstrapConfigurationBinding {
    std::string rootPath;
    std::uint32_t expectedOwnerID = 0;
    bool createIfMissing = false;
    bool requireCanonicalProductionRoot = false;
    std::int64_t checkpointIntervalRecords = 0;
    std::int64_t replayRetentionMilliseconds = 0;
    std::int64_t maximumRetiredMounts = 0;
    std::int64_t maximumRetiredLeases = 0;
    std::int64_t maximumRebindRequestTombstonesPerMount = 0;
    std::int64_t maximumRenewReplaysPerLease = 0;

    // Field by field; `rootPath` is the configured root as written.
    static BootstrapConfigurationBinding of(const TrustedProtectedStoreConfiguration& configuration);

    platform::json::Json toJson() const;
    static BootstrapConfigurationBinding fromJson(const platform::json::JsonView& view);
    friend bool operator==(const BootstrapConfigurationBinding&, const BootstrapConfigurationBinding&) = default;
};

// The journal of an adopted root: how many record files it held and the
// SHA-256 of their sorted names.
struct LegacyJournalInventoryBinding {
    std::int64_t entryCount = 0;
    std::string sortedNamesSHA256;

    platform::json::Json toJson() const;
    static LegacyJournalInventoryBinding fromJson(const platform::json::JsonView& view);
    friend bool operator==(const LegacyJournalInventoryBinding&, const LegacyJournalInventoryBinding&) = default;
};

// What an adoption bound the store to.
struct LegacyAdoptionBinding {
    static constexpr std::string_view requiredFormatFloor = "protected-store-v1@fc2e8371";
    static constexpr std::int64_t requiredFormatFloorSchemaVersion = 1;
    static const std::vector<std::string>& requiredRootInventory();  // HEAD, journal, store.lock

    std::string formatFloor;
    std::int64_t formatFloorSchemaVersion = 0;
    bool historicalProducerProvenance = false;
    std::vector<std::string> rootInventory;
    TrustedProtectedEnrollment enrollment;
    TrustedProtectedJournalHead head;
    LegacyJournalInventoryBinding journalInventory;

    platform::json::Json toJson() const;
    static LegacyAdoptionBinding fromJson(const platform::json::JsonView& view);
    friend bool operator==(const LegacyAdoptionBinding&, const LegacyAdoptionBinding&) = default;
};

// The bootstrap record of a root: version 1 for a root this store created,
// version 2 (always "completed", with `legacyAdoption`) for an adopted one.
struct BootstrapRecoveryMarker {
    std::int64_t version = 1;
    BootstrapRecoveryPhase phase = BootstrapRecoveryPhase::intent;
    BootstrapConfigurationBinding configuration;
    TrustedProtectedInitialization initialization;
    std::optional<LegacyAdoptionBinding> legacyAdoption;

    platform::json::Json toJson() const;
    static BootstrapRecoveryMarker fromJson(const platform::json::JsonView& view);
    friend bool operator==(const BootstrapRecoveryMarker&, const BootstrapRecoveryMarker&) = default;
};

// The content of the bootstrap state file: version 1, the marker and the
// SHA-256 of the marker's bytes.
struct BootstrapRecoveryEnvelope {
    std::int64_t version = 1;
    BootstrapRecoveryMarker marker;
    std::string checksum;

    platform::json::Json toJson() const;
    static BootstrapRecoveryEnvelope fromJson(const platform::json::JsonView& view);
    friend bool operator==(const BootstrapRecoveryEnvelope&, const BootstrapRecoveryEnvelope&) = default;
};

// The largest bootstrap state file, written or read.
inline constexpr std::int64_t kBootstrapStateMaximumBytes = 8192;
// The most journal records an adopted root may hold.
inline constexpr std::int64_t kLegacyJournalMaximumEntries = 4096;

// The marker's bytes. Fails only when a text is not UTF-8 (platform JsonError).
platform::crypto::Bytes bootstrapRecoveryMarkerData(const BootstrapRecoveryMarker& marker);
// The bytes of the state file: the envelope of version 1 with the checksum
// of `bootstrapRecoveryMarkerData(marker)`, nothing added to its preimage.
platform::crypto::Bytes bootstrapRecoveryStateData(const BootstrapRecoveryMarker& marker);

// The reading rules of the bootstrap state, in order, for a store opened with
// `configuration`: exact bytes and envelope version, checksum, configuration
// binding, the version's own rules, then the initialization. Throws
// TrustedProtectedStoreError (invalidLayout, or corruptState for an
// impossible identifier or hash), never a decoding error.
BootstrapRecoveryMarker decodeBootstrapRecoveryState(platform::crypto::ByteView bytes,
                                                     const TrustedProtectedStoreConfiguration& configuration);

}  // namespace orvel::trusted_core
