#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// The legacy control-upgrade receipt in the application's support directory:
// the boot session in which the replacement of a domain of an earlier control
// generation was first attempted.
struct LegacyUpgradeReceipt {
    static constexpr std::string_view fileName = ".quillbank-file-provider-control-upgrade.json";
    // The receipt holds about 150 bytes; a larger file is no receipt.
    static constexpr std::size_t readLimit = 4096;
    // A receipt recorded further ahead of the reader's clock does not count.
    static constexpr std::int64_t maximumFutureSkewMs = 300000;

    std::string generation;
    // Canonical uppercase UUID text.
    std::string firstBootSessionIdentifier;
    std::int64_t recordedAtMs = 0;

    std::string encoded() const;
    // The receipt when it counts at `nowMillis`: it decodes, was recorded at
    // 1 ms or later and at most five minutes ahead of now, and its boot
    // session (trimmed) is a UUID, returned in canonical form. The
    // generation is returned as stored. Never throws.
    static std::optional<LegacyUpgradeReceipt> decode(std::string_view bytes, std::int64_t nowMillis);
};

// The canonical uppercase form of a UUID text (trimmed first), or none.
std::optional<std::string> canonicalBootSessionIdentifier(std::string_view text);

}  // namespace orvel::sync_model
