#pragma once

#include <cstdint>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"

namespace orvel::trusted_core_service {

// What the native backend checks before it serves: the enrolled checkout,
// the published view and the journal head the answer was read at. Never
// encoded by the store.
struct TrustedUnifiedCommitPreflightReceipt {
    std::int64_t schemaVersion = TrustedUnifiedAuthorityFormat::schemaVersion;
    std::string authorityID;
    std::string checkoutID;
    std::string currentViewHash;
    std::int64_t journalSequence = 0;
    std::string journalHeadHash;

    friend bool operator==(const TrustedUnifiedCommitPreflightReceipt&,
                           const TrustedUnifiedCommitPreflightReceipt&) = default;
};

}  // namespace orvel::trusted_core_service
