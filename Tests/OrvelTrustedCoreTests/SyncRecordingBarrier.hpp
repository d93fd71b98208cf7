#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"

namespace orvel::trusted_core::testing {

// A durability barrier that really syncs and remembers every file and
// directory it synced, by device and inode, so a test can ask afterwards
// whether a given path went through it.
class SyncRecordingBarrier {
public:
    trusted_durability::TrustedDurabilityBarrier barrier() const {
        return trusted_durability::TrustedDurabilityBarrier(
            [synced = synced_](int descriptor) {
                struct stat record {};
                if (::fstat(descriptor, &record) == 0) synced->emplace(record.st_dev, record.st_ino);
                return ::fsync(descriptor);
            },
            [](int descriptor) { return ::fdatasync(descriptor); });
    }
    // Whether the entry at `path` (not followed when a link) was synced.
    bool synced(const std::filesystem::path& path) const {
        struct stat record {};
        if (::lstat(path.c_str(), &record) != 0) return false;
        return synced_->contains({record.st_dev, record.st_ino});
    }
    void clear() const { synced_->clear(); }

private:
    std::shared_ptr<std::set<std::pair<dev_t, ino_t>>> synced_ = std::make_shared<std::set<std::pair<dev_t, ino_t>>>();
};

}  // namespace orvel::trusted_core::testing
