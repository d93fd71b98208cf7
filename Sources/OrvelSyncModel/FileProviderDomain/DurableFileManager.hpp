#pragma once

#include <filesystem>
#include <functional>

#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"

namespace orvel::sync_model {

// The steps of the durable file operations, each reported before and after it
// runs to the file manager's checkpoint.
enum class DurableFileStep {
    createTemporary,       // the temporary beside the target, created with the final mode
    writeTemporary,        // the new bytes into the temporary
    synchronizeTemporary,  // the barrier on the temporary's descriptor
    replaceTarget,         // rename of the temporary over the target
    remove,                // removal of an item
    createDirectory,       // one directory level
    setPermissions,        // the explicit mode of a created directory
    move,                  // the move of an item to its destination
    synchronize,           // synchronize(at:) of one file or directory
};

enum class DurableStepMoment { before, after };

// What the durable file operations go through: the durability barrier, the
// open call of synchronize(at:) and a checkpoint called around every step.
// Production uses `standard()`; tests record the barrier's calls, make the
// open fail, or throw from a checkpoint to stop an operation at any step.
class DurableFileManager {
public:
    using Checkpoint = std::function<void(DurableFileStep, DurableStepMoment, const std::filesystem::path&)>;
    // Shape of open(2): a descriptor, or -1 with errno set.
    using OpenCall = std::function<int(const char* path, int flags)>;

    DurableFileManager();
    explicit DurableFileManager(trusted_durability::TrustedDurabilityBarrier barrier, Checkpoint checkpoint = {},
                                OpenCall openCall = {});

    // The system barrier, the real open and no checkpoint.
    static const DurableFileManager& standard();

    const trusted_durability::TrustedDurabilityBarrier& barrier() const { return barrier_; }
    void checkpoint(DurableFileStep step, DurableStepMoment moment, const std::filesystem::path& subject) const;
    int open(const char* path, int flags) const;

private:
    trusted_durability::TrustedDurabilityBarrier barrier_;
    Checkpoint checkpoint_;
    OpenCall openCall_;
};

}  // namespace orvel::sync_model
