#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::trusted_core {

// File names of the lifecycle store's journal.
struct TrustedProtectedFilesystem {
    TrustedProtectedFilesystem() = delete;

    // "%020lld-%@.json": the sequence as 20 decimal digits with leading
    // zeros, "-", the 64-digit receipt hash, ".json" (90 characters).
    // corruptState for a sequence below 1 or a receipt hash that is not 64
    // lower-case hexadecimal digits, so every name it gives is canonical.
    static std::string journalRecordName(std::int64_t sequence, std::string_view receiptHash);

    // True exactly for a name `journalRecordName` can give: 90 characters
    // ending in ".json", "-" at position 20, the first 20 characters the
    // "%020lld" form of a sequence of at least 1, then 64 lower-case
    // hexadecimal digits. Never throws.
    static bool isCanonicalJournalRecordName(std::string_view name) noexcept;
};

}  // namespace orvel::trusted_core
