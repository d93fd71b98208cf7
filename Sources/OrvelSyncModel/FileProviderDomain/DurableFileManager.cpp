/*
 * Forwards the steps of durable file work to an optional checkpoint and an optional replacement
 * for open(2), falling back to doing nothing and to the system call.
 */
#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"

#include <fcntl.h>

#include <utility>

namespace orvel::sync_model {

DurableFileManager::DurableFileManager() : barrier_(trusted_durability::TrustedDurabilityBarrier::system()) {}

DurableFileManager::DurableFileManager(trusted_durability::TrustedDurabilityBarrier barrier, Checkpoint checkpoint,
                                       OpenCall openCall)
    : barrier_(std::move(barrier)), checkpoint_(std::move(checkpoint)), openCall_(std::move(openCall)) {}

// Built on the first call, which C++ makes thread-safe, then shared by reference.
const DurableFileManager& DurableFileManager::standard() {
    static const DurableFileManager manager;
    return manager;
}

void DurableFileManager::checkpoint(DurableFileStep step, DurableStepMoment moment,
                                    const std::filesystem::path& subject) const {
    // Calling an empty std::function would throw std::bad_function_call; whatever a set checkpoint
    // throws passes on to the caller.
    if (checkpoint_) {
        checkpoint_(step, moment, subject);
    }
}

int DurableFileManager::open(const char* path, int flags) const {
    if (openCall_) {
        return openCall_(path, flags);
    }
    return ::open(path, flags);
}

}  // namespace orvel::sync_model
