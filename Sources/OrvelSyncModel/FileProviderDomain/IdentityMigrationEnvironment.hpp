#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/BootSessionSource.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::sync_model {

// What the identity control plane takes from the machine: randomness for new
// epochs, the wall clock for "recordedAtMs", the boot session, the
// application's support directory, the main app-group container and the
// durable file manager.
struct IdentityMigrationEnvironment {
    std::shared_ptr<platform::crypto::RandomSource> random;
    std::shared_ptr<platform::system::Clock> clock;
    std::shared_ptr<const platform::system::BootSessionSource> bootSession;
    // "Library/Application Support/Quillbank" in the user's home folder; none
    // when there is no home folder.
    std::optional<std::filesystem::path> supportDirectory;
    // The main app group's container, for the primary migration-recovery receipt.
    std::optional<std::filesystem::path> appGroupContainer;
    DurableFileManager fileManager;

    static constexpr const char* supportDirectoryPath = "Library/Application Support/Quillbank";
    static std::filesystem::path supportDirectoryIn(const platform::system::SystemRoots& roots);

    // The system's random source, clock and kernel boot session, the support
    // directory under `roots` and the standard durable file manager.
    static IdentityMigrationEnvironment system(const platform::system::SystemRoots& roots,
                                               std::optional<std::filesystem::path> appGroupContainer);

    // Wall-clock milliseconds since 1970.
    std::int64_t nowMillis() const { return clock->wallMillis(); }
};

}  // namespace orvel::sync_model
