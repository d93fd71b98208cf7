#pragma once

#include "Quillbank/AgentControl.hpp"

namespace orvel::quillbank::DaemonService {

// Resumes after a crash in the middle of a drive-domain replacement: retires
// the transitional writer, then adopts the loaded bridge and worker by arming
// a watchdog when they are exactly this build's, and otherwise installs the
// agents afresh. Never throws; takes agentsLock() itself for its whole run
// (the caller must not hold it).
void adoptLoadedAgentsForCrashRecovery(const AgentControl& control);

// Whether the loaded bridge and worker can be used as they are (no
// transitional writer loaded or listed, and both exactly wired); if so arms a
// watchdog for them. Never changes launchd state; refusals are silent. Takes
// agentsLock() itself.
bool admitExactLoadedRouting(const AgentControl& control);

}  // namespace orvel::quillbank::DaemonService
