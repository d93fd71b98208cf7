#pragma once

// Crashes of an activation store's update in a forked child: a fault
// injector that ends the process with _exit at one failpoint, which of the
// eight points an update passes on a slotted root and which only on a root
// still in the first schema, what a reopen finds after each, and a
// first-schema root planted for any state the store keeps.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationBootstrapMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationEnvelope.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationFailpoint.hpp"

namespace orvel::activation_forked_crash {

using Failpoint = trusted_core_service::TrustedUnifiedActivationFailpoint;
using trusted_core_service::allTrustedUnifiedActivationFailpoints;

// A fault injector that ends the process at `failpoint` with
// test_support::kCrashedStatus, before anything after that point runs:
// no destructor, no buffered clean-up, as a real crash. Only for a child.
inline trusted_core_service::TrustedUnifiedActivationFaultInjector exitingAt(Failpoint failpoint) {
    return [failpoint](Failpoint reached) {
        if (reached == failpoint) ::_exit(test_support::kCrashedStatus);
    };
}

// Runs `body` with `exitingAt(failpoint)` in a child process; the child's
// status: kCrashedStatus when it reached the point, 0 when the body
// completed without reaching it, 3 when the body threw.
template <typename Body>
int runCrashingAt(Failpoint failpoint, Body&& body) {
    return test_support::runInCrashingChild([&] { body(exitingAt(failpoint)); });
}

// The points of a root's first slotted write (its "SLOTTED" marker) and of
// the removal of a first-schema "STATE". A root the store bootstrapped is
// slotted from its first state on, so an update there passes only the
// other four; an update over a first-schema root passes all eight.
inline bool onlyOverAFirstSchemaRoot(Failpoint failpoint) {
    return failpoint == Failpoint::afterSlottedMarkerFileSynced ||
           failpoint == Failpoint::afterSlottedMarkerDirectorySynced ||
           failpoint == Failpoint::afterLegacyStateUnlinked || failpoint == Failpoint::afterLegacyStateRemovalSynced;
}

// Whether a reopen after a crash at `failpoint` finds the update's state:
// at afterStateFileSynced the synced leaf has no name yet and the reopen
// sweeps it away; from then on the slot was renamed into place or, on a
// first slotted write, "SLOTTED" already binds the leaf and the reopen
// rolls it forward.
inline bool publishedAt(Failpoint failpoint) { return failpoint != Failpoint::afterStateFileSynced; }

// Makes `root` (still missing) a root of the first store schema holding
// `state`: a lone "STATE" envelope of schema 1 without generation and a
// "BOOTSTRAP" marker of `authorityIdentity` naming `genesis` as the initial
// state, with no slot and no "SLOTTED", as a root bootstrapped before
// slotted states were written. The next update over it is the root's first
// slotted write, which also removes "STATE".
template <typename State>
void plantFirstSchemaRoot(const std::filesystem::path& root, const std::string& authorityIdentity,
                          const State& genesis, const State& state) {
    using trusted_core_service::TrustedActivationCanonical;
    std::filesystem::create_directory(root);
    ::chmod(root.c_str(), 0700);
    trusted_core_service::TrustedActivationBootstrapMarker marker;
    marker.authorityIdentity = authorityIdentity;
    marker.initialStateHash = TrustedActivationCanonical::digest(TrustedActivationCanonical::data(genesis));
    test_support::writeFile(root / "BOOTSTRAP", TrustedActivationCanonical::data(marker), 0400);
    trusted_core_service::TrustedActivationEnvelope<State> envelope;
    envelope.schemaVersion = envelope.legacySchemaVersion;
    envelope.state = state;
    envelope.stateHash = TrustedActivationCanonical::digest(TrustedActivationCanonical::data(state));
    test_support::writeFile(root / "STATE", TrustedActivationCanonical::data(envelope), 0600);
}

// The two roots every crash row starts from.
enum class CrashStart {
    slotted,      // bootstrapped by its owner and brought on by real operations
    firstSchema,  // the same state planted as a first-schema root
};

inline const char* text(CrashStart start) {
    return start == CrashStart::slotted ? "slotted root" : "first-schema root";
}

// Whether an update from `start` reaches `failpoint`.
inline bool reachedFrom(CrashStart start, Failpoint failpoint) {
    return start == CrashStart::firstSchema || !onlyOverAFirstSchemaRoot(failpoint);
}

}  // namespace orvel::activation_forked_crash
