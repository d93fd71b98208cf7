// Feeds arbitrary bytes to the recovery kit readers: RecoveryKitPDF::text and
// RecoveryKitPDF::qrPayload. Neither may throw; a page raster is capped at
// RecoveryQR::maxReadSide per side, so no input allocates more than that.
// Anything escaping (or any sanitizer report) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"

// fontconfig (used by poppler for fonts a PDF does not embed) leaks a few
// blocks once per process while it parses its configuration.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const std::string text = orvel::sync_model::RecoveryKitPDF::text(bytes);
        const std::optional<std::string> payload = orvel::sync_model::RecoveryKitPDF::qrPayload(bytes);
        if (payload && payload->empty()) std::abort(); // a code always carries bytes
        (void)text;
    } catch (...) {
        std::abort();
    }
    return 0;
}
