#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel::sync_model {

// Where the migration-recovery receipt was written, and a warning for each
// location that could not be written (fallback first, then primary).
struct RecoveryReceiptWriteResult {
    std::optional<std::filesystem::path> primaryLocation;
    std::optional<std::filesystem::path> fallbackLocation;
    std::vector<std::string> warnings;

    friend bool operator==(const RecoveryReceiptWriteResult&, const RecoveryReceiptWriteResult&) = default;
};

}  // namespace orvel::sync_model
