#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEvent.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalHead.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// An event with its place in the hash chain: the preimage of a journal
// record's receipt hash, never stored by itself.
//
// JSON: the five field names; decoding requires all five (the integers as
// signed 64-bit integers, "previousReceiptHash" as a string, "event" as an
// event), checks no value and ignores other members.
struct TrustedProtectedJournalBody {
    // The previous receipt hash of the first record: 64 "0".
    static constexpr std::string_view zeroHash = "0000000000000000000000000000000000000000000000000000000000000000";

    std::int64_t schemaVersion = 0;
    std::int64_t protocolFloor = 0;
    std::int64_t sequence = 0;
    std::string previousReceiptHash;
    TrustedProtectedJournalEvent event;

    // The body that commits `event` after `head`: the format's schema version
    // and protocol floor, the head's sequence + 1 and its receipt hash, or
    // sequence 1 and the zero hash for an empty journal. corruptState when
    // the head's sequence is already the largest signed 64-bit value.
    static TrustedProtectedJournalBody following(const std::optional<TrustedProtectedJournalHead>& head,
                                                 TrustedProtectedJournalEvent event);

    // The lower-case SHA-256 hex of the body's canonical JSON, with no domain
    // text, prefix or separator around it. corruptState when the body cannot
    // be written (text that is not UTF-8).
    std::string receiptHash() const;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing member or a wrong type.
    static TrustedProtectedJournalBody fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedJournalBody&, const TrustedProtectedJournalBody&) = default;
};

}  // namespace orvel::trusted_core
