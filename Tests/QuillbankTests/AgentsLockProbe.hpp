#pragma once

#include <mutex>
#include <thread>

#include "Quillbank/DaemonService.hpp"

namespace orvel::quillbank::agent_testing {

// Whether another thread could take the agents lock now.
inline bool agentsLockHeldElsewhere() {
    bool taken = false;
    std::thread probe([&] {
        std::unique_lock lock(DaemonService::agentsLock(), std::try_to_lock);
        taken = lock.owns_lock();
    });
    probe.join();
    return !taken;
}

}  // namespace orvel::quillbank::agent_testing
