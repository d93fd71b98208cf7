#pragma once

#include "Quillbank/AgentControl.hpp"

namespace orvel::quillbank::DaemonService {

// Makes the bridge and worker agents exist, match this build and run:
// retires the running watchdog, refuses while a legacy agent still owns a
// managed socket, seeds the drive, retires the transitional writer, writes
// both property lists (0644, durably), keeps an exactly wired bridge (and
// its launchd-owned socket) while the worker is reloaded, otherwise loads
// the worker and then the bridge, and arms a new watchdog. Never throws:
// every outcome is a log line, and a refusal keeps what earlier steps did.
// The caller holds agentsLock().
void ensureAgents(const AgentControl& control);

// File mode of the property lists the installer writes.
inline constexpr mode_t installedPlistMode = 0644;

}  // namespace orvel::quillbank::DaemonService
