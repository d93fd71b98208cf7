/*
 * Seals journal records into a hash chain, where each record's receipt hash covers its body and
 * the body names the hash of the record before it. There are two routes to the same record: one
 * goes through a body and an envelope held as objects, the other writes the stored bytes directly
 * from an event. Both hash the body first and add that hash only afterwards, so a receipt hash
 * never covers itself.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalRecords.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"

namespace orvel::trusted_core_service {

namespace {

// `encoded` with its placeholder event replaced by `eventBytes`. "event"
// sorts before every other member of a body or an envelope, so the
// canonical form of either begins with it.
std::string withEvent(std::string encoded, std::string_view eventBytes) {
    constexpr std::string_view member = "{\"event\":";
    constexpr std::string_view placeholder = "null";
    // The member text is 9 characters long, so "null" must stand at offsets 9 to 12. A field that
    // sorted before "event" would move it, and this throws instead of splicing into the wrong
    // place.
    if (!encoded.starts_with(member) || encoded.compare(member.size(), placeholder.size(), placeholder) != 0) {
        throw std::logic_error("journal record layout");
    }
    encoded.replace(member.size(), placeholder.size(), eventBytes);
    return encoded;
}

}  // namespace

TrustedUnifiedJournalRecordBytes TrustedUnifiedJournalRecordBytes::sealing(std::int64_t sequence,
                                                                           const std::string& previousReceiptHash,
                                                                           const TrustedUnifiedJournalEvent& event) {
    const std::string eventBytes = TrustedUnifiedCanonical::data(event);
    TrustedUnifiedJournalBody skeleton;
    skeleton.sequence = sequence;
    skeleton.previousReceiptHash = previousReceiptHash;
    Json fields = TrustedUnifiedCoding<TrustedUnifiedJournalBody>::encode(skeleton);
    // Null takes the place of the default event, so the real one is encoded once and its bytes are
    // spliced into both texts.
    fields["event"] = nullptr;
    std::string receiptHash =
        TrustedUnifiedCanonical::hashBytes(withEvent(TrustedUnifiedCanonical::encodeJson(fields), eventBytes));
    // Added only after the body is hashed. The name sorts after "event", so the placeholder is
    // still first for the second splice.
    fields["receiptHash"] = receiptHash;
    std::string bytes = withEvent(TrustedUnifiedCanonical::encodeJson(fields), eventBytes);
    return TrustedUnifiedJournalRecordBytes{sequence, std::move(receiptHash), std::move(bytes)};
}

std::string TrustedUnifiedJournalBody::receiptHash() const { return TrustedUnifiedCanonical::hash(*this); }

TrustedUnifiedJournalEnvelope TrustedUnifiedJournalEnvelope::sealing(TrustedUnifiedJournalBody body) {
    // Hashed before the moves below, which empty the body's strings and event.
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
    // After a record with sequence 7 this gives 8; with no previous record it gives 1.
    body.sequence = previous ? previous->first + 1 : 1;
    body.previousReceiptHash = previous ? previous->second : trustedUnifiedGenesisReceiptHash();
    body.event = std::move(event);
    return sealing(std::move(body));
}

TrustedUnifiedJournalBody TrustedUnifiedJournalEnvelope::body() const {
    return TrustedUnifiedJournalBody{schemaVersion, protocolFloor, sequence, previousReceiptHash, event};
}

}  // namespace orvel::trusted_core_service
