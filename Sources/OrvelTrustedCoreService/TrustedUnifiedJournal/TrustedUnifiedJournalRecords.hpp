#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalEvent.hpp"

namespace orvel::trusted_core_service {

// The previous receipt hash of the first record of a journal: 64 "0"s.
inline const std::string& trustedUnifiedGenesisReceiptHash() {
    static const std::string zeros(64, '0');
    return zeros;
}

// The hashed part of one journal record: its place in the chain and its event.
struct TrustedUnifiedJournalBody {
    std::int64_t schemaVersion = TrustedUnifiedAuthorityFormat::schemaVersion;
    std::int64_t protocolFloor = TrustedUnifiedAuthorityFormat::protocolFloor;
    std::int64_t sequence = 0;  // the first record is 1
    std::string previousReceiptHash;
    TrustedUnifiedJournalEvent event;

    // The receipt hash of this body: the digest of its canonical JSON, with
    // no domain text added (the two version fields play that part).
    std::string receiptHash() const;

    static constexpr auto unifiedFields() {
        using B = TrustedUnifiedJournalBody;
        return std::tuple{
            unifiedField("schemaVersion", &B::schemaVersion),
            unifiedField("protocolFloor", &B::protocolFloor),
            unifiedField("sequence", &B::sequence),
            unifiedField("previousReceiptHash", &B::previousReceiptHash),
            unifiedField("event", &B::event),
        };
    }
    friend bool operator==(const TrustedUnifiedJournalBody&, const TrustedUnifiedJournalBody&) = default;
};

// One journal record as stored: the body's fields and the body's receipt hash.
struct TrustedUnifiedJournalEnvelope {
    std::int64_t schemaVersion = TrustedUnifiedAuthorityFormat::schemaVersion;
    std::int64_t protocolFloor = TrustedUnifiedAuthorityFormat::protocolFloor;
    std::int64_t sequence = 0;
    std::string previousReceiptHash;
    TrustedUnifiedJournalEvent event;
    std::string receiptHash;

    // The envelope of `body`, sealed with the body's receipt hash.
    static TrustedUnifiedJournalEnvelope sealing(TrustedUnifiedJournalBody body);
    // The record that follows the one with `previous` = (sequence, receipt
    // hash), or the first record of a journal when there is none: sequence
    // + 1 chained to that hash, or 1 chained to 64 "0"s.
    static TrustedUnifiedJournalEnvelope next(const std::optional<std::pair<std::int64_t, std::string>>& previous,
                                              TrustedUnifiedJournalEvent event);

    TrustedUnifiedJournalBody body() const;

    // The most bytes this record's encoding may take when it is committed:
    // 33,554,432 for a checkpoint, 262,144 for any other event.
    std::int64_t encodedByteLimit() const noexcept {
        return event.kind() == TrustedUnifiedJournalEvent::Kind::checkpoint
                   ? TrustedUnifiedAuthorityFormat::maximumCheckpointBytes
                   : TrustedUnifiedAuthorityFormat::maximumDecisionBytes;
    }

    static constexpr auto unifiedFields() {
        using E = TrustedUnifiedJournalEnvelope;
        return std::tuple{
            unifiedField("schemaVersion", &E::schemaVersion),
            unifiedField("protocolFloor", &E::protocolFloor),
            unifiedField("sequence", &E::sequence),
            unifiedField("previousReceiptHash", &E::previousReceiptHash),
            unifiedField("event", &E::event),
            unifiedField("receiptHash", &E::receiptHash),
        };
    }
    friend bool operator==(const TrustedUnifiedJournalEnvelope&, const TrustedUnifiedJournalEnvelope&) = default;
};

// One record as the journal writes it: its sequence, its receipt hash and
// the canonical bytes of its envelope, exactly those of
// TrustedUnifiedCanonical::data(TrustedUnifiedJournalEnvelope::sealing(body)),
// made with one encoding of the event, whose bytes the body and the
// envelope share.
struct TrustedUnifiedJournalRecordBytes {
    std::int64_t sequence = 0;
    std::string receiptHash;
    std::string bytes;

    // The record of `event` at `sequence`, chained to `previousReceiptHash`.
    static TrustedUnifiedJournalRecordBytes sealing(std::int64_t sequence, const std::string& previousReceiptHash,
                                                    const TrustedUnifiedJournalEvent& event);
};

// The content of "HEAD": the newest record's versions, sequence and receipt hash.
struct TrustedUnifiedJournalHead {
    std::int64_t schemaVersion = TrustedUnifiedAuthorityFormat::schemaVersion;
    std::int64_t protocolFloor = TrustedUnifiedAuthorityFormat::protocolFloor;
    std::int64_t sequence = 0;
    std::string receiptHash;

    static TrustedUnifiedJournalHead of(const TrustedUnifiedJournalEnvelope& newest) {
        return {newest.schemaVersion, newest.protocolFloor, newest.sequence, newest.receiptHash};
    }

    static constexpr auto unifiedFields() {
        using H = TrustedUnifiedJournalHead;
        return std::tuple{
            unifiedField("schemaVersion", &H::schemaVersion),
            unifiedField("protocolFloor", &H::protocolFloor),
            unifiedField("sequence", &H::sequence),
            unifiedField("receiptHash", &H::receiptHash),
        };
    }
    friend bool operator==(const TrustedUnifiedJournalHead&, const TrustedUnifiedJournalHead&) = default;
};

}  // namespace orvel::trusted_core_service
