#pragma once

#include "Quillbank/AgentControl.hpp"

namespace orvel::quillbank::DaemonService {

// File mode of the property lists staged for the next login.
inline constexpr mode_t stagedPlistMode = 0600;
// File mode of the user units staged beside them.
inline constexpr mode_t stagedUnitMode = 0644;

// For a drive domain that may only be retired in a later boot, in this order:
// retires the running watchdog; refuses without a control group or helper
// programs; renders both property lists and the user units made from the
// same definitions (a value a unit cannot hold is refused, before anything
// is changed); creates the folders and seeds the starter files; retires the
// transitional writer and a colliding legacy agent; writes both property
// lists durably (0600) and reads them back; only then writes the units and
// makes them wanted at login; and unloads the bridge and worker that run
// now. Nothing is loaded, enabled or started: the staged agents start at the
// next login. Takes agentsLock() for its whole run. Throws LoadedHelperError
// (incompatible) for every refusal; folder and file-write errors pass
// through unchanged (the bridge's list may then already be written).
// Nothing is rolled back.
void stageAgentsForReboot(const AgentControl& control);

// Before the drive domain is removed and registered again: retires the
// running watchdog, the transitional writer and a colliding legacy agent,
// proves that the loaded bridge is exactly the current one, and unloads the
// worker while the bridge (and its launchd-owned socket) stays. Takes
// agentsLock() for its whole run. Throws LoadedHelperError (incompatible);
// a missing or inexact bridge throws before the worker is touched.
void quiesceWorkerForDomainReplacement(const AgentControl& control);

}  // namespace orvel::quillbank::DaemonService
