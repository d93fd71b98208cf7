#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/DomainReplacementPhase.hpp"

namespace orvel::sync_model {

// The domain replacement journal in the application's support directory: the
// phase a replacement of the drive domain has reached.
struct DomainReplacementJournal {
    static constexpr std::string_view fileName = ".quillbank-file-provider-domain-replacement.json";
    // The journal holds about 100 bytes; a larger file is no journal.
    static constexpr std::size_t readLimit = 4096;

    DomainReplacementPhase phase = DomainReplacementPhase::prepared;
    std::int64_t recordedAtMs = 0;

    std::string encoded() const;
    // None unless the current generation, a known phase and an integer time.
    // Never throws.
    static std::optional<DomainReplacementJournal> decode(std::string_view bytes);
};

}  // namespace orvel::sync_model
