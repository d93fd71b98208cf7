#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationStateError.hpp"

namespace orvel::sync_model {

// The identity control plane of the drive domain: which incarnation (epoch)
// of the domain is current and whether its runtime is admitted. The
// application moves the control state; the extension only reads it. Readers
// never throw: a missing, unreadable, undecodable or foreign-generation file
// is no state. Writers replace the file atomically through DurableAtomicFile
// (mode 0600) and throw MigrationStateError or the durable write's error.
struct FileProviderIdentityMigration {
    using MigrationStateError = sync_model::MigrationStateError;
    using ControlState = FileProviderControlState;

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
};

}  // namespace orvel::sync_model
