#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalRecords.hpp"

#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"

namespace orvel::trusted_core_service {

std::string TrustedUnifiedJournalBody::receiptHash() const { return TrustedUnifiedCanonical::hash(*this); }

TrustedUnifiedJournalEnvelope TrustedUnifiedJournalEnvelope::sealing(TrustedUnifiedJournalBody body) {
    std::string hash = body.receiptHash();
    return TrustedUnifiedJournalEnvelope{body.schemaVersion,
                                         body.protocolFloor,
                                         body.sequence,
                                         std::move(body.previousReceiptHash),
                                         std::move(body.event),
                                         std::move(hash)};
}

TrustedUnifiedJournalEnvelope TrustedUnifiedJournalEnvelope::next(
    const std::optional<std::pair<std::int64_t, std::string>>& previous, TrustedUnifiedJournalEvent event) {
    TrustedUnifiedJournalBody body;
    body.sequence = previous ? previous->first + 1 : 1;
    body.previousReceiptHash = previous ? previous->second : trustedUnifiedGenesisReceiptHash();
    body.event = std::move(event);
    return sealing(std::move(body));
}

TrustedUnifiedJournalBody TrustedUnifiedJournalEnvelope::body() const {
    return TrustedUnifiedJournalBody{schemaVersion, protocolFloor, sequence, previousReceiptHash, event};
}

}  // namespace orvel::trusted_core_service
