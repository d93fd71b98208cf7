#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// Where the dirty data of a removed drive domain was preserved. Written into
// the main app-group container and a fallback directory; never read back.
struct MigrationRecoveryReceipt {
    static constexpr std::string_view fileName = ".quillbank-file-provider-migration-recovery.json";

    std::string preservedPath;
    std::int64_t recordedAtMs = 0;

    // Throws JsonError(invalidJson) when the path is not UTF-8 text.
    std::string encoded() const;
};

}  // namespace orvel::sync_model
