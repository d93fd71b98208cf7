#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/DomainReplacementPhase.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationStateError.hpp"
#include "OrvelSyncModel/FileProviderDomain/RecoveryReceiptWriteResult.hpp"

namespace orvel::sync_model {

// The identity control plane of the drive domain: which incarnation (epoch)
// of the domain is current and whether its runtime is admitted. The
// application moves the control state; the extension only reads it. Readers
// never throw: a missing, unreadable, undecodable or foreign-generation file
// is no state. Writers replace the file atomically through DurableAtomicFile
// (mode 0600) and throw MigrationStateError or the durable write's error.
//
// The application's bookkeeping of a domain replacement lives here too: the
// replacement journal and the legacy upgrade receipt in the support
// directory, the migration-recovery receipt, and the phase rules.
struct FileProviderIdentityMigration {
    using MigrationStateError = sync_model::MigrationStateError;
    using ControlState = FileProviderControlState;
    using DomainReplacementPhase = sync_model::DomainReplacementPhase;
    using LegacyUpgradeReadiness = sync_model::LegacyUpgradeReadiness;
    using RecoveryReceiptWriteResult = sync_model::RecoveryReceiptWriteResult;

    static constexpr std::string_view currentGeneration = "control-plane-gate-v13";
    static constexpr std::string_view domainEpochUserInfoKey = "quillbankGenerationEpoch";
    static constexpr mode_t controlFilePermissions = 0600;
    static constexpr mode_t controlDirectoryPermissions = 0700;

    // Readers of the control state in `containerURL` (the control container).
    static std::optional<std::string> currentEpoch(const std::optional<std::filesystem::path>& containerURL);
    static std::optional<std::string> activeRuntimeIdentity(const std::optional<std::filesystem::path>& containerURL);
    static bool isActivated(const std::optional<std::string>& expectedRuntimeIdentity,
                            const std::optional<std::filesystem::path>& containerURL);

    // Writers. Each new epoch is a random UUID in lowercase text.
    static std::string deactivate(const std::optional<std::filesystem::path>& containerURL,
                                  const IdentityMigrationEnvironment& environment);
    static std::string rotateDeactivatedEpoch(const std::optional<std::filesystem::path>& containerURL,
                                              const IdentityMigrationEnvironment& environment);
    static std::string resumeDeactivatedEpoch(const std::optional<std::filesystem::path>& containerURL);
    static void activate(std::string_view runtimeIdentity, const std::optional<std::filesystem::path>& containerURL,
                         const IdentityMigrationEnvironment& environment);

    // The first 12 lowercase hexadecimal digits of the SHA-256 of the text,
    // "none" for an absent or empty text: how identities appear in logs.
    static std::string diagnosticDigest(const std::optional<std::string>& text);

    // Replacement journal (support directory; replacementJournalUnavailable
    // when there is none). Reading never throws.
    static void recordReplacementPhase(DomainReplacementPhase phase, const IdentityMigrationEnvironment& environment);
    static std::optional<DomainReplacementPhase> replacementPhase(const IdentityMigrationEnvironment& environment);
    static void clearReplacementPhase(const IdentityMigrationEnvironment& environment);
    static void clearLegacyUpgradeReceipt(const IdentityMigrationEnvironment& environment);

    // Phase rules.
    static bool shouldAdoptRuntimeAfterResume(DomainReplacementPhase phase);
    static bool shouldBootstrapControlListenerBeforeResume(DomainReplacementPhase phase, bool observedDomainPresent);
    static bool retainedDomainRequiresUpgradePreflight(std::optional<DomainReplacementPhase> phase,
                                                       bool observedDomainPresent);
    static bool shouldQuiesceRuntimeBeforeResume(DomainReplacementPhase phase, bool observedDomainPresent);

    // Legacy control upgrade. `containerURL` is the control container, read
    // only for the control state.
    static bool requiresLaterBootRetirement(bool domainPresent,
                                            const std::optional<std::filesystem::path>& containerURL,
                                            const IdentityMigrationEnvironment& environment);
    static LegacyUpgradeReadiness legacyUpgradeReadiness(bool domainPresent,
                                                         const std::optional<std::filesystem::path>& containerURL,
                                                         const IdentityMigrationEnvironment& environment);
    static bool pendingUpgradeRestart(const IdentityMigrationEnvironment& environment);
    static bool pendingUpgradeRestart(std::string_view bootSessionIdentifier,
                                      const std::optional<std::filesystem::path>& directoryURL,
                                      const IdentityMigrationEnvironment& environment);

    // Migration-recovery receipt.
    static RecoveryReceiptWriteResult recordPreservedLocation(const std::filesystem::path& location,
                                                              const IdentityMigrationEnvironment& environment);
    static RecoveryReceiptWriteResult recordPreservedLocation(
        const std::filesystem::path& location, const std::optional<std::filesystem::path>& containerURL,
        const std::optional<std::filesystem::path>& fallbackDirectoryURL,
        const IdentityMigrationEnvironment& environment);
    static RecoveryReceiptWriteResult recordPreservedLocationOutsideAppGroup(
        const std::filesystem::path& location, const IdentityMigrationEnvironment& environment);

    // The current boot session identifier as its source gives it; throws
    // bootSessionUnavailable when it cannot be read.
    static std::string currentBootSessionIdentifier(const IdentityMigrationEnvironment& environment);
};

}  // namespace orvel::sync_model
