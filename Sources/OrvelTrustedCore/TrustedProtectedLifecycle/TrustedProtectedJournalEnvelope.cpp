/*
 * Seals a journal body into the record that is stored and converts that record to and from JSON. A
 * body enters through sealing, which adds its receipt hash; body() drops the hash again, so
 * body().receiptHash() can be compared with the stored one after decoding. head() and
 * recordFileName() both draw on the envelope's own sequence and hash, which keeps the two in step
 * with the record.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"

#include <utility>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"

namespace orvel::trusted_core {

TrustedProtectedJournalEnvelope TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody body) {
    // The hash is taken first because the return below moves previousReceiptHash and event out of
    // the body; hashing later would cover moved-from fields.
    std::string hash = body.receiptHash();
    return {body.schemaVersion,   body.protocolFloor, body.sequence, std::move(body.previousReceiptHash),
            std::move(body.event), std::move(hash)};
}

TrustedProtectedJournalBody TrustedProtectedJournalEnvelope::body() const {
    return {schemaVersion, protocolFloor, sequence, previousReceiptHash, event};
}

TrustedProtectedJournalHead TrustedProtectedJournalEnvelope::head() const {
    return {schemaVersion, protocolFloor, sequence, receiptHash};
}

std::string TrustedProtectedJournalEnvelope::recordFileName() const {
    return TrustedProtectedFilesystem::journalRecordName(sequence, receiptHash);
}

platform::json::Json TrustedProtectedJournalEnvelope::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["schemaVersion"] = schemaVersion;
    object["protocolFloor"] = protocolFloor;
    object["sequence"] = sequence;
    object["previousReceiptHash"] = previousReceiptHash;
    object["event"] = event.toJson();
    object["receiptHash"] = receiptHash;
    return object;
}

TrustedProtectedJournalEnvelope TrustedProtectedJournalEnvelope::fromJson(const platform::json::JsonView& view) {
    return {view.int64("schemaVersion"),
            view.int64("protocolFloor"),
            view.int64("sequence"),
            view.string("previousReceiptHash"),
            TrustedProtectedJournalEvent::fromJson(view.at("event")),
            view.string("receiptHash")};
}

}  // namespace orvel::trusted_core
