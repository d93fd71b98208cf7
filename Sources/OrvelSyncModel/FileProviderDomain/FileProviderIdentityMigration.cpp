/*
 * Moves the control state between deactivated and active by reading the file, checking it and
 * writing a complete replacement. Deactivating starts a new epoch with no runtime identity;
 * activating keeps that epoch and records the identity beside it. Rotating and resuming both
 * demand a readable inactive state, and only resuming leaves the file untouched. Nothing is cached
 * between calls, so each query reflects the file as it is at that moment.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::sync_model {

namespace fs = std::filesystem;

namespace {

std::string newEpoch(const IdentityMigrationEnvironment& environment) {
    return platform::crypto::Uuid::random(*environment.random).lowercase();
}

void writeState(const FileProviderControlState& state, const fs::path& container,
                const IdentityMigrationEnvironment& environment) {
    DurableAtomicFile::write(state.encoded(), container / FileProviderControlState::fileName,
                             FileProviderIdentityMigration::controlFilePermissions, environment.fileManager);
}

}  // namespace

std::optional<std::string> FileProviderIdentityMigration::currentEpoch(const std::optional<fs::path>& containerURL) {
    const auto state = FileProviderControlState::read(containerURL);
    if (!state) {
        return std::nullopt;
    }
    return state->epoch;
}

// An identity recorded in an inactive state is withheld, so a result here means the runtime is
// also admitted.
std::optional<std::string> FileProviderIdentityMigration::activeRuntimeIdentity(
    const std::optional<fs::path>& containerURL) {
    const auto state = FileProviderControlState::read(containerURL);
    if (!state || !state->active) {
        return std::nullopt;
    }
    return state->runtimeIdentity;
}

// Without an expected identity any active state that names one is enough; with one, the two texts
// must match byte for byte.
bool FileProviderIdentityMigration::isActivated(const std::optional<std::string>& expectedRuntimeIdentity,
                                                const std::optional<fs::path>& containerURL) {
    const auto state = FileProviderControlState::read(containerURL);
    if (!state || !state->active || !state->runtimeIdentity) {
        return false;
    }
    if (!expectedRuntimeIdentity) {
        return true;
    }
    return *state->runtimeIdentity == *expectedRuntimeIdentity;
}

// Does not look at the current state first, so it also works when the control file is missing or
// undecodable. An active runtime identity stops being admitted once the write completes, because
// the new state carries none.
std::string FileProviderIdentityMigration::deactivate(const std::optional<fs::path>& containerURL,
                                                      const IdentityMigrationEnvironment& environment) {
    if (!containerURL) {
        throw MigrationStateError::appGroupUnavailable();
    }
    FileProviderControlState state{newEpoch(environment), std::nullopt, false};
    writeState(state, *containerURL, environment);
    return state.epoch;
}

std::string FileProviderIdentityMigration::rotateDeactivatedEpoch(const std::optional<fs::path>& containerURL,
                                                                  const IdentityMigrationEnvironment& environment) {
    const auto current = FileProviderControlState::read(containerURL);
    // The container test also guards the dereference below. A missing container therefore reports
    // invalidControlState here, whereas deactivate and activate report appGroupUnavailable.
    if (!containerURL || !current || current->active) {
        throw MigrationStateError::invalidControlState();
    }
    FileProviderControlState state{newEpoch(environment), std::nullopt, false};
    writeState(state, *containerURL, environment);
    return state.epoch;
}

// Hands back the epoch already on file, so an interrupted replacement can go on with the same
// incarnation instead of starting another.
std::string FileProviderIdentityMigration::resumeDeactivatedEpoch(const std::optional<fs::path>& containerURL) {
    const auto current = FileProviderControlState::read(containerURL);
    if (!current || current->active) {
        throw MigrationStateError::invalidControlState();
    }
    return current->epoch;
}

void FileProviderIdentityMigration::activate(std::string_view runtimeIdentity,
                                             const std::optional<fs::path>& containerURL,
                                             const IdentityMigrationEnvironment& environment) {
    if (!containerURL) {
        throw MigrationStateError::appGroupUnavailable();
    }
    if (runtimeIdentity.empty()) {
        throw MigrationStateError::invalidRuntimeIdentity();
    }
    // Activation is a one-way step from an inactive state: a second call fails here even with the
    // same identity, until the state is deactivated again.
    const auto current = FileProviderControlState::read(containerURL);
    if (!current || current->active) {
        throw MigrationStateError::invalidControlState();
    }
    // The identity must equal the epoch on file, so a runtime left over from an earlier epoch
    // cannot be activated. With epoch E2 on file, a caller still holding E1 is refused and the
    // file stays as it was.
    if (runtimeIdentity != current->epoch) {
        throw MigrationStateError::invalidRuntimeIdentity();
    }
    FileProviderControlState state{current->epoch, std::string(runtimeIdentity), true};
    writeState(state, *containerURL, environment);
}

std::string FileProviderIdentityMigration::diagnosticDigest(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return "none";
    }
    // For the text "abc" this gives "ba7816bf8f01". Twelve digits are 48 bits, enough to tell log
    // entries apart but not to stand in for the identity in a comparison.
    return platform::crypto::Sha256::hex(std::string_view(*text)).substr(0, 12);
}

}  // namespace orvel::sync_model
