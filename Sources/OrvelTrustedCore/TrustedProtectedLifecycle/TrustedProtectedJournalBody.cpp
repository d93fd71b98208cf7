/*
 * Builds the next journal body from the current head, hashes it and converts it to and from JSON.
 * Each new body carries the receipt hash of the head it follows, which links the records into a
 * chain. The receipt hash is computed from the JSON form, so a change to its keys or values
 * changes the hash.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"

#include <limits>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace orvel::trusted_core {

TrustedProtectedJournalBody TrustedProtectedJournalBody::following(
    const std::optional<TrustedProtectedJournalHead>& head, TrustedProtectedJournalEvent event) {
    TrustedProtectedJournalBody body;
    body.schemaVersion = TrustedProtectedStoreFormat::schemaVersion;
    body.protocolFloor = TrustedProtectedStoreFormat::protocolFloor;
    // Without a head the chain starts at sequence 1 with the zero hash as its predecessor. A head
    // at sequence 41 gives 42 and passes on its own receipt hash.
    if (!head) {
        body.sequence = 1;
        body.previousReceiptHash = std::string(zeroHash);
    } else {
        // The largest sequence has no successor, and adding 1 to it would be signed overflow.
        if (head->sequence == std::numeric_limits<std::int64_t>::max()) {
            throw TrustedProtectedStoreError::corruptState();
        }
        body.sequence = head->sequence + 1;
        body.previousReceiptHash = head->receiptHash;
    }
    body.event = std::move(event);
    return body;
}

// Covers all five fields, including the previous hash, but not its own result, which is no part of
// the body.
std::string TrustedProtectedJournalBody::receiptHash() const {
    return trusted_ipc::TrustedIPCSHA256::hex(TrustedProtectedCanonicalText::encode(toJson()));
}

platform::json::Json TrustedProtectedJournalBody::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["schemaVersion"] = schemaVersion;
    object["protocolFloor"] = protocolFloor;
    object["sequence"] = sequence;
    object["previousReceiptHash"] = previousReceiptHash;
    object["event"] = event.toJson();
    return object;
}

// Only decodes: the versions, the sequence and the link to the previous record are not compared
// with anything here.
TrustedProtectedJournalBody TrustedProtectedJournalBody::fromJson(const platform::json::JsonView& view) {
    return {view.int64("schemaVersion"), view.int64("protocolFloor"), view.int64("sequence"),
            view.string("previousReceiptHash"), TrustedProtectedJournalEvent::fromJson(view.at("event"))};
}

}  // namespace orvel::trusted_core
