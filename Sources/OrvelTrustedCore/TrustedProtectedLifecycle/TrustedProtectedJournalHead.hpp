#pragma once

#include <cstdint>
#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// The content of the journal's HEAD file: the newest committed record's
// sequence and receipt hash under the format's schema version and protocol
// floor. It carries no previous hash and no event.
//
// JSON: the four field names; decoding requires all four ("schemaVersion",
// "protocolFloor" and "sequence" as signed 64-bit integers, "receiptHash" as
// a string), checks no value and ignores other members.
struct TrustedProtectedJournalHead {
    std::int64_t schemaVersion = 0;
    std::int64_t protocolFloor = 0;
    std::int64_t sequence = 0;
    std::string receiptHash;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing member or a wrong type.
    static TrustedProtectedJournalHead fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedJournalHead&, const TrustedProtectedJournalHead&) = default;
};

}  // namespace orvel::trusted_core
