#pragma once

#include <filesystem>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableReading.hpp"

namespace orvel::sync_model {

// Reads "<procRoot>/self/mountinfo" whole, never more than the table's byte
// bound and one byte.
class TrustedActivationProcMountTableReader final : public TrustedActivationMountTableReading {
public:
    explicit TrustedActivationProcMountTableReader(std::filesystem::path procRoot = "/proc");

    std::string readMountTable() override;

    const std::filesystem::path& mountInfoPath() const noexcept { return mountInfoPath_; }

private:
    std::filesystem::path mountInfoPath_;
};

}  // namespace orvel::sync_model
