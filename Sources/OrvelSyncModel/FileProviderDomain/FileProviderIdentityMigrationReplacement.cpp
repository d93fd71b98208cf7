/*
 * Keeps the application's records of a domain replacement: the phase journal, the receipt that
 * ties a legacy upgrade to a boot session, and the receipt naming a preserved location. The
 * journal and the upgrade receipt live in the support directory, and reading them turns a missing
 * or unusable file into no value, while writing and clearing throw when there is no such
 * directory. The upgrade check compares the stored boot session with the current one, so its
 * answer changes only after a restart. The phase rules are pure functions of the journalled phase
 * and of whether the domain was observed.
 */
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementJournal.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/LegacyUpgradeReceipt.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/Files/ContainerDirectory.hpp"

namespace orvel::sync_model {

namespace fs = std::filesystem;
using Phase = DomainReplacementPhase;

namespace {

// The result refers into the environment, so it must not outlive it.
const fs::path& requireSupportDirectory(const IdentityMigrationEnvironment& environment) {
    if (!environment.supportDirectory) {
        throw MigrationStateError::replacementJournalUnavailable();
    }
    return *environment.supportDirectory;
}

// An absent directory, a failed read and a failed decode all look the same to callers: no receipt.
// The current time goes to the decoder along with the bytes.
std::optional<LegacyUpgradeReceipt> readUpgradeReceipt(const std::optional<fs::path>& directory,
                                                       const IdentityMigrationEnvironment& environment) {
    if (!directory) {
        return std::nullopt;
    }
    const auto file = platform::files::readBoundedFile(*directory / LegacyUpgradeReceipt::fileName,
                                                       LegacyUpgradeReceipt::readLimit);
    if (!file.ok()) {
        return std::nullopt;
    }
    return LegacyUpgradeReceipt::decode(file.bytes, environment.nowMillis());
}

}  // namespace

// Trimming serves only the emptiness test; the identifier is returned untrimmed. Callers that
// compare sessions must put it through canonicalBootSessionIdentifier first.
std::string FileProviderIdentityMigration::currentBootSessionIdentifier(
    const IdentityMigrationEnvironment& environment) {
    auto identifier = environment.bootSession ? environment.bootSession->read() : std::nullopt;
    // Unicode white space and line ends count as nothing, as the ASCII ones do.
    if (!identifier || trimWhitespaceAndNewlines(*identifier).empty()) {
        throw MigrationStateError::bootSessionUnavailable();
    }
    return *identifier;
}

void FileProviderIdentityMigration::recordReplacementPhase(Phase phase,
                                                           const IdentityMigrationEnvironment& environment) {
    const fs::path& directory = requireSupportDirectory(environment);
    // The directory has to exist before the journal can be written into it.
    DurableAtomicFile::ensureDirectory(directory, controlDirectoryPermissions, environment.fileManager);
    const DomainReplacementJournal journal{phase, environment.nowMillis()};
    DurableAtomicFile::write(journal.encoded(), directory / DomainReplacementJournal::fileName,
                             controlFilePermissions, environment.fileManager);
}

// No result covers both "nothing recorded" and "recorded but unreadable";
// retainedDomainRequiresUpgradePreflight treats that as a reason for the preflight.
std::optional<Phase> FileProviderIdentityMigration::replacementPhase(const IdentityMigrationEnvironment& environment) {
    if (!environment.supportDirectory) {
        return std::nullopt;
    }
    const auto file = platform::files::readBoundedFile(*environment.supportDirectory / DomainReplacementJournal::fileName,
                                                       DomainReplacementJournal::readLimit);
    if (!file.ok()) {
        return std::nullopt;
    }
    const auto journal = DomainReplacementJournal::decode(file.bytes);
    if (!journal) {
        return std::nullopt;
    }
    return journal->phase;
}

void FileProviderIdentityMigration::clearReplacementPhase(const IdentityMigrationEnvironment& environment) {
    DurableAtomicFile::removeIfPresent(requireSupportDirectory(environment) / DomainReplacementJournal::fileName,
                                       environment.fileManager);
}

void FileProviderIdentityMigration::clearLegacyUpgradeReceipt(const IdentityMigrationEnvironment& environment) {
    DurableAtomicFile::removeIfPresent(requireSupportDirectory(environment) / LegacyUpgradeReceipt::fileName,
                                       environment.fileManager);
}

bool FileProviderIdentityMigration::shouldAdoptRuntimeAfterResume(Phase phase) {
    return phase == Phase::domainAbsent || phase == Phase::domainAddedAwaitingRuntime;
}

// The phase has no influence: the answer depends on the observed domain alone.
bool FileProviderIdentityMigration::shouldBootstrapControlListenerBeforeResume(Phase, bool observedDomainPresent) {
    return !observedDomainPresent;
}

bool FileProviderIdentityMigration::retainedDomainRequiresUpgradePreflight(std::optional<Phase> phase,
                                                                          bool observedDomainPresent) {
    if (!observedDomainPresent) {
        return false;
    }
    // A retained domain without a usable journal is handled like one in the prepared phase. In
    // domainAddedAwaitingRuntime, for example, the answer is false.
    return !phase || *phase == Phase::prepared || *phase == Phase::signedOutDomainAbsent;
}

// False only when the domain is present and its phase allows the runtime to be adopted. A present
// domain in domainAbsent gives false; the same domain in prepared gives true, and so does an
// absent domain in either phase.
bool FileProviderIdentityMigration::shouldQuiesceRuntimeBeforeResume(Phase phase, bool observedDomainPresent) {
    return !observedDomainPresent || !shouldAdoptRuntimeAfterResume(phase);
}

bool FileProviderIdentityMigration::requiresLaterBootRetirement(bool domainPresent,
                                                                const std::optional<fs::path>& containerURL,
                                                                const IdentityMigrationEnvironment& environment) {
    if (!domainPresent) {
        return false;
    }
    // A receipt decides the question by its generation alone; the control state counts only when
    // there is no receipt. A receipt of the current generation thus gives false even if the
    // control file is missing.
    if (const auto receipt = readUpgradeReceipt(environment.supportDirectory, environment)) {
        return receipt->generation != currentGeneration;
    }
    return !FileProviderControlState::read(containerURL);
}

// Suppose a domain is present with neither receipt nor control state. In boot A this writes a
// receipt for A and returns rebootRequired, and repeated calls in A return the same. In boot B the
// stored A differs, so the result is readyAfterReboot. The receipt is not removed here, so that
// answer lasts until clearLegacyUpgradeReceipt runs.
LegacyUpgradeReadiness FileProviderIdentityMigration::legacyUpgradeReadiness(
    bool domainPresent, const std::optional<fs::path>& containerURL, const IdentityMigrationEnvironment& environment) {
    // Read before the domain is considered, so an unavailable boot session throws even when no
    // domain is present.
    const std::string identifier = currentBootSessionIdentifier(environment);
    if (!domainPresent) {
        return LegacyUpgradeReadiness::ready;
    }
    // Receipts hold the canonical form, so the current session must be brought to it before the
    // two are compared. An identifier without a canonical form counts as unavailable.
    const auto currentBoot = canonicalBootSessionIdentifier(identifier);
    if (!currentBoot) {
        throw MigrationStateError::bootSessionUnavailable();
    }
    const fs::path& directory = requireSupportDirectory(environment);
    DurableAtomicFile::ensureDirectory(directory, controlDirectoryPermissions, environment.fileManager);
    const auto receipt = readUpgradeReceipt(directory, environment);
    if (receipt && receipt->generation == currentGeneration) {
        return receipt->firstBootSessionIdentifier == *currentBoot ? LegacyUpgradeReadiness::rebootRequired
                                                                   : LegacyUpgradeReadiness::readyAfterReboot;
    }
    // A receipt that reaches this point belongs to another generation. It is replaced by one for
    // the current boot, which starts the wait for a restart afresh even if the machine has
    // restarted since the old one was written.
    if (receipt || !FileProviderControlState::read(containerURL)) {
        const LegacyUpgradeReceipt fresh{std::string(currentGeneration), *currentBoot, environment.nowMillis()};
        DurableAtomicFile::write(fresh.encoded(), directory / LegacyUpgradeReceipt::fileName, controlFilePermissions,
                                 environment.fileManager);
        return LegacyUpgradeReadiness::rebootRequired;
    }
    return LegacyUpgradeReadiness::ready;
}

// Answers without writing anything: true only while the boot session that recorded the current
// generation's receipt is still running.
bool FileProviderIdentityMigration::pendingUpgradeRestart(std::string_view bootSessionIdentifier,
                                                          const std::optional<fs::path>& directoryURL,
                                                          const IdentityMigrationEnvironment& environment) {
    const auto boot = canonicalBootSessionIdentifier(bootSessionIdentifier);
    if (!boot) {
        return false;
    }
    const auto receipt = readUpgradeReceipt(directoryURL, environment);
    return receipt && receipt->generation == currentGeneration && receipt->firstBootSessionIdentifier == *boot;
}

// An unavailable boot session means no restart can be shown to be pending, so it becomes false.
// Other exception types pass through.
bool FileProviderIdentityMigration::pendingUpgradeRestart(const IdentityMigrationEnvironment& environment) {
    try {
        return pendingUpgradeRestart(currentBootSessionIdentifier(environment), environment.supportDirectory,
                                     environment);
    } catch (const MigrationStateError&) {
        return false;
    }
}

// Tries both destinations independently, the fallback first, and turns each failure into a
// warning. One written receipt is enough for success, so callers should look at the warnings to
// learn that the other is missing.
RecoveryReceiptWriteResult FileProviderIdentityMigration::recordPreservedLocation(
    const fs::path& location, const std::optional<fs::path>& containerURL,
    const std::optional<fs::path>& fallbackDirectoryURL, const IdentityMigrationEnvironment& environment) {
    const std::string path = location.string();
    // Encoded once so that both copies carry the same timestamp.
    const std::string bytes = MigrationRecoveryReceipt{path, environment.nowMillis()}.encoded();
    RecoveryReceiptWriteResult result;
    if (!fallbackDirectoryURL) {
        result.warnings.push_back("fallback receipt: destination unavailable");
    } else {
        try {
            DurableAtomicFile::ensureDirectory(*fallbackDirectoryURL, controlDirectoryPermissions,
                                               environment.fileManager);
            const fs::path file = *fallbackDirectoryURL / MigrationRecoveryReceipt::fileName;
            DurableAtomicFile::write(bytes, file, controlFilePermissions, environment.fileManager);
            // Set only after the write has returned, so a location in the result always names a
            // receipt that was written.
            result.fallbackLocation = file;
        } catch (const std::exception& error) {
            result.warnings.push_back(std::string("fallback receipt: ") + error.what());
        }
    }
    if (!containerURL) {
        result.warnings.push_back("App Group receipt: destination unavailable");
    } else {
        try {
            // Unlike the fallback directory, the container is not created here; if it cannot be
            // written to, the failure becomes a warning.
            const fs::path file = *containerURL / MigrationRecoveryReceipt::fileName;
            DurableAtomicFile::write(bytes, file, controlFilePermissions, environment.fileManager);
            result.primaryLocation = file;
        } catch (const std::exception& error) {
            result.warnings.push_back(std::string("App Group receipt: ") + error.what());
        }
    }
    // With neither destination given, the reason reads "fallback receipt: destination unavailable;
    // App Group receipt: destination unavailable".
    if (!result.primaryLocation && !result.fallbackLocation) {
        std::string reason;
        for (const auto& warning : result.warnings) {
            reason += (reason.empty() ? "" : "; ") + warning;
        }
        throw MigrationStateError::recoveryReceiptUnavailable(path, reason);
    }
    return result;
}

RecoveryReceiptWriteResult FileProviderIdentityMigration::recordPreservedLocation(
    const fs::path& location, const IdentityMigrationEnvironment& environment) {
    return recordPreservedLocation(location, environment.appGroupContainer, environment.supportDirectory,
                                   environment);
}

// Leaves the container out even when the environment has one. The fallback is then the only
// destination, so its failure throws, and a successful result still carries the App Group warning.
RecoveryReceiptWriteResult FileProviderIdentityMigration::recordPreservedLocationOutsideAppGroup(
    const fs::path& location, const IdentityMigrationEnvironment& environment) {
    return recordPreservedLocation(location, std::nullopt, environment.supportDirectory, environment);
}

}  // namespace orvel::sync_model
