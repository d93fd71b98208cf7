#pragma once

#include <cstdint>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEvent.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalHead.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// The content of one journal record file: the body's five fields and the
// receipt hash of that body. Stored as canonical JSON, so the stored bytes
// without the "receiptHash" member are exactly the hashed preimage.
//
// JSON: the six field names; decoding requires all six, checks no value and
// ignores other members.
struct TrustedProtectedJournalEnvelope {
    std::int64_t schemaVersion = 0;
    std::int64_t protocolFloor = 0;
    std::int64_t sequence = 0;
    std::string previousReceiptHash;
    TrustedProtectedJournalEvent event;
    std::string receiptHash;

    // The body's fields with its receipt hash; throws what
    // `TrustedProtectedJournalBody::receiptHash` throws.
    static TrustedProtectedJournalEnvelope sealing(TrustedProtectedJournalBody body);

    // The first five fields.
    TrustedProtectedJournalBody body() const;
    // The head that names this record.
    TrustedProtectedJournalHead head() const;
    // The record's file name, "%020lld-%@.json" of its sequence and receipt
    // hash; see TrustedProtectedFilesystem::journalRecordName.
    std::string recordFileName() const;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing member or a wrong type.
    static TrustedProtectedJournalEnvelope fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedJournalEnvelope&, const TrustedProtectedJournalEnvelope&) = default;
};

}  // namespace orvel::trusted_core
