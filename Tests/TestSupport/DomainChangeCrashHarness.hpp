#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"

namespace orvel::test_support {

// What stands for the application process dying at a point. Deliberately not
// a std::exception, so no handler for errors on the way up catches it.
struct DomainChangeCrash {
    std::string point;
};

// The points of the fake host: the addition (removal) took effect on the
// host, but its completion never reached the application.
inline constexpr std::string_view hostAddCompletionLostPoint = "host.addDomain";
inline constexpr std::string_view hostRemoveCompletionLostPoint = "host.removeDomain";

// What one launch of the application sees: its registrar (new for every
// launch, over the machine's files and the fake host), the drive's
// configuration, its identity environment and the control container.
struct DomainChangeLaunch {
    const sync_model::DomainRegistrar& registrar;
    const sync_model::DomainConfig& config;
    const sync_model::IdentityMigrationEnvironment& identity;
    const std::filesystem::path& control;
    platform::file_provider::FakeFileProviderSystem& host;
};

// A domain change to crash. `prepare` sets the machine up (through a launch
// of its own, whose points count for nothing); `operation` is the first
// launch's change; `signedOut` says the user stays signed out, so every
// later launch removes the drive again instead of registering it.
struct DomainChangeCrashScenario {
    std::string name;
    std::function<void(const DomainChangeLaunch&)> prepare;
    std::function<void(const DomainChangeLaunch&)> operation;
    bool signedOut = false;
    // Whether the host reports where a removal preserved the domain's data
    // (a place of its own for every removal), or reports no place.
    bool hostReportsPreservedLocation = true;
};

// What the application does at a launch after a crash.
using DomainChangeNextLaunch = std::function<void(const DomainChangeLaunch&, bool signedOut)>;

// One crash sequence: the launches run until one completes, each earlier one
// crashed at a chosen point; then the end state is checked.
struct DomainChangeCrashSequence {
    // The crash point index of each crashed launch, in order.
    std::vector<std::size_t> crashIndexes;
    // The points each launch reached, crashed ones up to and including the
    // crash point (registrar failpoints and the two host points).
    std::vector<std::vector<std::string>> points;
    // The crashed points by name, one per crashed launch.
    std::vector<std::string> crashes;
    // Preserved locations the host reported (or would have) but no receipt
    // names, because the launch died between the host's answer and the
    // receipt write.
    std::vector<std::string> lostPreservedLocations;
    // Broken end-state rules and unexpected errors; empty when sound.
    std::vector<std::string> faults;

    // "[crash a.1, crash b.2]" for messages.
    std::string describe() const;
};

// Crashes a domain change at each of its points and the launches after it at
// each of theirs. Every sequence runs on a fresh machine: a temporary folder
// holding the control container, the main app-group container and the
// support directory, and a fake host whose registered domains are the
// system's. A crash throws away the application side (the registrar and its
// probe, the leases, every value in memory); files and the host's domains
// stay, and the clock and the random source go on as a machine's would.
//
// End state of a signed-in sequence: exactly one registered domain, the
// drive, whose user-information epoch is the active control state's runtime
// identity; no journal phase and no upgrade receipt; a healthy callback alias
// store. Signed out: no drive domain, the journal at signedOutDomainAbsent
// and an inactive control state. Always: the lifecycle and transition locks
// free, no addition of a domain that was registered at the time, no removal
// with removeAll, and a migration-recovery receipt for every preserved
// location, except one lost in the window between the host's answer and the
// receipt write (listed in lostPreservedLocations; lost anywhere else it is a
// fault).
class DomainChangeCrashHarness {
public:
    DomainChangeCrashHarness(DomainChangeCrashScenario scenario, DomainChangeNextLaunch nextLaunch);

    // The launch after a crash as the application's lifecycle runs it:
    // signed out, removeOnUninstall again; a journalled phase,
    // resumeReplacement with that phase; else registerOnLaunch.
    static void applicationNextLaunch(const DomainChangeLaunch& launch, bool signedOut);

    // The drive's configuration every launch uses.
    static const sync_model::DomainConfig& driveConfig();

    // Runs one sequence: launch n crashes at point crashIndexes[n]; the
    // launch after the last crash runs to its end.
    DomainChangeCrashSequence run(const std::vector<std::size_t>& crashIndexes) const;

    // Every sequence with at most `depth` crashes: the recording run, a
    // crash at each point of it, and for every crashed sequence shorter than
    // `depth`, a crash at each point of its completing launch.
    std::vector<DomainChangeCrashSequence> explore(std::size_t depth) const;

private:
    DomainChangeCrashScenario scenario_;
    DomainChangeNextLaunch nextLaunch_;
};

}  // namespace orvel::test_support
