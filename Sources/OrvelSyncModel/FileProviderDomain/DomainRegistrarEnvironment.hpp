#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "OrvelSyncModel/FileProviderDomain/DomainChangeFailpoints.hpp"
#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "Platform/FileProvider/FileProviderSystem.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::sync_model {

// The registrar's waiting rules. Production keeps the defaults; tests shorten
// the deadline and pause on a manual clock.
struct DomainRegistrarTiming {
    // A listing is tried this often, each attempt with its own deadline,
    // pausing between attempts.
    int listingAttempts = 3;
    double listingDeadlineSeconds = 5.0;
    std::chrono::milliseconds listingPause{250};
    // The admission reads the registered domain at most this often.
    int admissionReads = 20;
    std::chrono::milliseconds admissionPause{100};
};

// Everything the registrar takes from the machine.
struct DomainRegistrarEnvironment {
    static constexpr const char* logSubsystem = "com.vorne.orvel.app";
    static constexpr const char* lifecycleCategory = "file-provider-lifecycle";
    static constexpr const char* signalCategory = "signal";

    // The drive host's domain management.
    std::shared_ptr<platform::file_provider::FileProviderSystem> host;
    // The control app group's container (lock files, control state); none
    // when it does not resolve.
    std::optional<std::filesystem::path> controlContainer;
    // Randomness, clock (which also paces the registrar's pauses), support
    // directory, main app-group container (callback alias store, primary
    // recovery receipt) and durable file manager.
    IdentityMigrationEnvironment identity;
    // The unified log ("com.vorne.orvel.app") and standard error (one plain
    // line per record).
    std::shared_ptr<platform::log::LogSink> log;
    std::shared_ptr<platform::log::LogSink> standardError;
    DomainRegistrarTiming timing;
    // Told of every durable step of a domain change; none in production.
    std::shared_ptr<const DomainChangeFailpoints> failpoints;

    platform::log::Logger lifecycleLogger() const { return {log, logSubsystem, lifecycleCategory}; }
    platform::log::Logger signalLogger() const { return {log, logSubsystem, signalCategory}; }
    std::optional<std::filesystem::path> appGroupContainer() const { return identity.appGroupContainer; }
};

}  // namespace orvel::sync_model
